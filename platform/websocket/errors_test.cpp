#include "platform/websocket/errors.hpp"

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "platform/websocket/frame.hpp"

namespace platform::websocket {
namespace {

// The messages are the texts that records show: every one spelled out.
TEST(WebSocketCategory, MessagesAreTheTextsOfRecords) {
  const std::pair<WebSocketError, std::string> cases[] = {
      {WebSocketError::kNoUpgradeToken,
       "websocket: the client is not using the websocket protocol: 'upgrade' token not found in 'Connection' header"},
      {WebSocketError::kNoWebSocketToken,
       "websocket: the client is not using the websocket protocol: 'websocket' token not found in 'Upgrade' header"},
      {WebSocketError::kNotGet, "websocket: the client is not using the websocket protocol: request method is not GET"},
      {WebSocketError::kUnsupportedVersion,
       "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"},
      {WebSocketError::kOriginNotAllowed, "websocket: 'Origin' header value not allowed"},
      {WebSocketError::kMissingKey,
       "websocket: not a websocket handshake: `Sec-Websocket-Key' header is missing or blank"},
      {WebSocketError::kNoHijack, "websocket: the response writer does not support taking over the connection"},
      {WebSocketError::kDataBeforeHandshake, "websocket: client sent data before handshake is complete"},
      {WebSocketError::kCloseSent, "websocket: close sent"},
      {WebSocketError::kControlDeadline, "Connection timed out"},
      {WebSocketError::kUnexpectedEOF, "websocket: close 1006 (abnormal closure): unexpected EOF"},
  };
  for (const auto& [code, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(std::error_code(code).message(), text);
  }
  // The end of the stream reads as the close that the peer never sent.
  EXPECT_EQ(std::error_code(WebSocketError::kUnexpectedEOF).message(),
            CloseErrorText(kCloseAbnormal, "unexpected EOF"));
}

}  // namespace
}  // namespace platform::websocket
