// The server's own error codes, and the text of an exception that ends a task.
#pragma once

#include <exception>
#include <string>
#include <system_error>

namespace platform::http {

// Errors of the HTTP package's own making, the server's and the outbound client's, as error codes
// of one category.
enum class ServerError {
  kBodyNotAllowed = 1,  // a Write on an answer whose status carries no body (1xx, 204, 304)
  kContentLength,       // a Write beyond the Content-Length that the handler set
  kHijacked,            // the connection has been taken over
  kAborted,             // the answer has been aborted and the connection closed
  kCanceled,            // the request's cancellation signal fired
  kUnexpectedEOF,       // the client closed the connection inside the request body
  kBadBody,             // the request body's chunked framing is malformed

  // The outbound client.
  kUpstreamSwitched,       // a 101 answer to a request that asked for no upgrade
  kInterimTooLarge,        // the record names the limit: "upstream interim answers exceed <n> bytes"
  kUpstreamClosed,         // a read after the answer's connection has gone
  kAnswerElementTooLarge,  // a piece of the answer does not fit the read buffer
  kRequestCancelled,       // the request's context is done without an error of its own

  // Addresses to dial or to listen on; the record names the address.
  kMissingPort,           // dialing "host" without ":port"
  kMissingPortInAddress,  // listening on an address without ":port"
  kInvalidPort,
  kNotNumericAddress,  // a host to dial that is a name: names are not looked up
  kInvalidAddress,     // a host to listen on that is no IP address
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
