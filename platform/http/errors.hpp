// The server's own error codes, and the text of an exception that ends a task.
#pragma once

#include <exception>
#include <string>
#include <system_error>

namespace platform::http {

// Errors of the HTTP server's own making, as error codes of one category.
enum class ServerError {
  kBodyNotAllowed = 1,  // a Write on an answer whose status carries no body (1xx, 204, 304)
  kContentLength,       // a Write beyond the Content-Length that the handler set
  kHijacked,            // the connection has been taken over
  kAborted,             // the answer has been aborted and the connection closed
  kCanceled,            // the request's cancellation signal fired
  kUnexpectedEOF,       // the client closed the connection inside the request body
  kBadBody,             // the request body's chunked framing is malformed
};

const std::error_category& ServerCategory() noexcept;
inline std::error_code MakeErrorCode(ServerError e) noexcept { return {static_cast<int>(e), ServerCategory()}; }

// The what() of the exception in e, "unknown exception" for one of another type.
std::string ExceptionText(const std::exception_ptr& e);

}  // namespace platform::http

template <>
struct std::is_error_code_enum<platform::http::ServerError> : std::true_type {};

namespace platform::http {
inline std::error_code make_error_code(ServerError e) noexcept { return MakeErrorCode(e); }
}  // namespace platform::http
