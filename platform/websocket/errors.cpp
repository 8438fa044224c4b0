#include "platform/websocket/errors.hpp"

#include <string>

#include "platform/base/error.hpp"

namespace platform::websocket {
namespace {

constexpr char kName[] = "websocket";

std::string message(int ev) {
  switch (static_cast<WebSocketError>(ev)) {
    case WebSocketError::kNoUpgradeToken:
      return "websocket: the client is not using the websocket protocol: 'upgrade' token not found in 'Connection' "
             "header";
    case WebSocketError::kNoWebSocketToken:
      return "websocket: the client is not using the websocket protocol: 'websocket' token not found in 'Upgrade' "
             "header";
    case WebSocketError::kNotGet:
      return "websocket: the client is not using the websocket protocol: request method is not GET";
    case WebSocketError::kUnsupportedVersion:
      return "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header";
    case WebSocketError::kOriginNotAllowed: return "websocket: 'Origin' header value not allowed";
    case WebSocketError::kMissingKey:
      return "websocket: not a websocket handshake: `Sec-Websocket-Key' header is missing or blank";
    case WebSocketError::kNoHijack: return "websocket: the response writer does not support taking over the connection";
    case WebSocketError::kDataBeforeHandshake: return "websocket: client sent data before handshake is complete";
    case WebSocketError::kCloseSent: return "websocket: close sent";
    // The text of the system's ETIMEDOUT, which the deadline's records have always shown.
    case WebSocketError::kControlDeadline: return "Connection timed out";
    case WebSocketError::kUnexpectedEOF: return "websocket: close 1006 (abnormal closure): unexpected EOF";
    case WebSocketError::kClosed: return "websocket: close";
    case WebSocketError::kProtocolError: return "websocket: protocol error";
  }
  return "websocket: error " + std::to_string(ev);
}

}  // namespace

const std::error_category& WebSocketCategory() noexcept { return ErrorCategory<kName, message>::Get(); }

}  // namespace platform::websocket
