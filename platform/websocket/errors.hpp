#pragma once

#include <system_error>

namespace platform::websocket {

// Errors of the WebSocket layer, as error codes of one category. The message of each is the
// text that a record shows for it; where that text has a part from the peer (a close frame's
// status and reason, the reason of a protocol error), the connection writes the text, and the
// message reads without it. Failures of the socket come back as the socket's own codes.
enum class WebSocketError {
  // The handshake's request checks (CheckHandshake), in their order.
  kNoUpgradeToken = 1,  // no "upgrade" in Connection
  kNoWebSocketToken,    // no "websocket" in Upgrade
  kNotGet,
  kUnsupportedVersion,  // no "13" in Sec-Websocket-Version
  kOriginNotAllowed,
  kMissingKey,
  // The steps of Upgrade after the checks.
  kNoHijack,             // the writer cannot hand over its connection
  kDataBeforeHandshake,  // client bytes already buffered beyond the upgrading request

  // A connection.
  kCloseSent,        // a send after the close frame went out
  kControlDeadline,  // a control frame could not go out within its deadline
  kUnexpectedEOF,    // the stream ended without a close frame: the close text of 1006
  kClosed,           // the peer's close frame; the record shows CloseErrorText
  kProtocolError,    // the record shows "websocket: " and the reader's ErrorReason
};

const std::error_category& WebSocketCategory() noexcept;
inline std::error_code MakeErrorCode(WebSocketError e) noexcept { return {static_cast<int>(e), WebSocketCategory()}; }

}  // namespace platform::websocket

template <>
struct std::is_error_code_enum<platform::websocket::WebSocketError> : std::true_type {};

namespace platform::websocket {
inline std::error_code make_error_code(WebSocketError e) noexcept { return MakeErrorCode(e); }
}  // namespace platform::websocket
