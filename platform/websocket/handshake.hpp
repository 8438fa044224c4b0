#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "platform/http/handler/request.hpp"
#include "platform/websocket/errors.hpp"
#include "platform/wire/header.hpp"

// The opening handshake of RFC 6455 (section 4.2), server side, version 13. Pure: it looks at a
// request and builds bytes; taking over the connection is Upgrade's (conn.hpp).
namespace platform::websocket {

// The first failed request check of the handshake: the HTTP status to answer with and the error
// (a WebSocketError from kNoUpgradeToken to kMissingKey). status 0 means every check passed.
struct HandshakeFailure {
  int status = 0;
  std::error_code err;
};

// The request checks of the handshake, in this order: "upgrade" in Connection (400), "websocket"
// in Upgrade (400), method GET (405), "13" in Sec-Websocket-Version (400), the same-origin rule
// (403), a non-empty Sec-Websocket-Key (400).
HandshakeFailure CheckHandshake(const http::Request& r);

// Whether one of the values of `name` holds `token`: each value is read as a comma-separated
// list of tokens (spaces, tabs, CR and LF around them skipped), matched under ASCII case folding.
// Reading of a value stops at the first element that is empty or is followed by anything other
// than a comma, so a token that carries parameters after a semicolon never matches.
bool HeaderHoldsToken(const wire::Header& header, std::string_view name, std::string_view token);

// The same-origin rule: no Origin header passes; otherwise the authority of its first value,
// parsed as a URL, must equal host (both as written, no default port) under ASCII case folding.
// An Origin that does not parse fails.
bool SameOrigin(const wire::Header& header, std::string_view host);

// The Sec-WebSocket-Accept value for a key exactly as received: base64 of the SHA-1 of the key
// followed by the protocol's fixed GUID.
std::string AcceptValue(std::string_view key);

// Appends the complete 101 answer for the key: status line, Upgrade, Connection and
// Sec-WebSocket-Accept, and the blank line. Nothing else.
void AppendSwitchingProtocols(std::string& out, std::string_view key);

}  // namespace platform::websocket
