/*
 * Turns NetError numbers into readable text for the category that MakeErrorCode attaches to its
 * codes.
 */
#include "platform/net/errors.hpp"

#include <string>

#include "platform/base/error.hpp"

namespace platform::net {
namespace {

constexpr char kName[] = "net";

std::string message(int ev) {
  switch (static_cast<NetError>(ev)) {
    case NetError::kEof: return "end of file";
    case NetError::kCanceled: return "operation canceled";
    case NetError::kTimedOut: return "i/o timeout";
  }
  // Reached by numbers outside the enum, which an error_code can still carry: 7 gives "net error
  // 7".
  return "net error " + std::to_string(ev);
}

}  // namespace

const std::error_category& NetCategory() noexcept { return ErrorCategory<kName, message>::Get(); }

}  // namespace platform::net
