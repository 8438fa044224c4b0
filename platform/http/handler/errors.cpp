// The texts of the server's error codes and of exceptions.
#include "platform/http/handler/errors.hpp"

#include <string>

#include "platform/base/error.hpp"

namespace platform::http {
namespace {

// A named array, since a string literal cannot itself be a template argument.
constexpr char kName[] = "http";

// The switch has no default, so a compiler that checks enum switches can point out an enumerator
// without a text. A number outside the enum, such as 0, falls through to the last return.
std::string message(int ev) {
  switch (static_cast<ServerError>(ev)) {
    case ServerError::kBodyNotAllowed: return "http: request method or response status code does not allow body";
    case ServerError::kContentLength: return "http: wrote more than the declared Content-Length";
    case ServerError::kHijacked: return "http: connection has been hijacked";
    case ServerError::kAborted: return "http: answer has been aborted";
    case ServerError::kCanceled: return "context canceled";
    case ServerError::kUnexpectedEOF: return "unexpected EOF";
    case ServerError::kBadBody: return "http: malformed chunked encoding";
    case ServerError::kUpstreamSwitched: return "upstream switched protocols without being asked to";
    case ServerError::kInterimTooLarge: return "upstream interim answers exceed the limit";
    case ServerError::kUpstreamClosed: return "upstream connection closed";
    case ServerError::kAnswerElementTooLarge: return "upstream answer element too large";
    case ServerError::kRequestCancelled: return "request cancelled";
    case ServerError::kMissingPort: return "missing port";
    case ServerError::kMissingPortInAddress: return "missing port in address";
    case ServerError::kInvalidPort: return "invalid port";
    case ServerError::kNotNumericAddress: return "lookup: not a numeric address";
    case ServerError::kInvalidAddress: return "invalid IP address";
  }
  return "http: unknown error";
}

}  // namespace

// Error codes compare their categories by address, so codes from separate calls are equal only
// while this yields the same object.
const std::error_category& ServerCategory() noexcept { return ErrorCategory<kName, message>::Get(); }

// Rethrowing gives access to the type behind the pointer. e must not be null, which
// std::rethrow_exception does not allow. The text is copied into the returned string, so it does
// not depend on the exception staying alive.
std::string ExceptionText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace platform::http
