#pragma once

#include <boost/system/error_code.hpp>

namespace platform::http {

// Errors of the HTTP server's own making, as error codes of one category.
enum class ServerError {
  kBodyNotAllowed = 1,  // a Write on an answer whose status carries no body (1xx, 204, 304)
  kContentLength,       // a Write beyond the Content-Length that the handler set
  kHijacked,            // the connection has been taken over
  kCanceled,            // the request's cancellation signal fired
  kUnexpectedEOF,       // the client closed the connection inside the request body
  kBadBody,             // the request body's chunked framing is malformed
};

const boost::system::error_category& ServerCategory();
boost::system::error_code MakeErrorCode(ServerError e);

}  // namespace platform::http
