#include "platform/net/errors.hpp"

#include <string>

namespace platform::net {
namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "net"; }
  std::string message(int ev) const override {
    switch (static_cast<NetError>(ev)) {
      case NetError::kEof: return "end of file";
      case NetError::kCanceled: return "operation canceled";
      case NetError::kTimedOut: return "i/o timeout";
    }
    return "net error " + std::to_string(ev);
  }
};

}  // namespace

const std::error_category& NetCategory() noexcept {
  static const Category category;
  return category;
}

}  // namespace platform::net
