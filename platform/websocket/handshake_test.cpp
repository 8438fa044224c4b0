/*
 * Tests the handshake checks and the 101 answer without a connection. Each row of the main table
 * starts from one valid request, changes a few headers and states the expected status and error,
 * so a row shows only what matters to it. The two tests at the end compare the accept value and
 * the complete answer with fixed text.
 */
#include "platform/websocket/handshake.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <system_error>
#include <utility>

namespace platform::websocket {
namespace {

using Fields = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// The names are spelled "Sec-WebSocket-...", while the checks ask for "Sec-Websocket-...", so even
// the "good" row relies on header names matching without regard to case.
const Fields kGood = {{"Connection", "Upgrade"},
                      {"Upgrade", "websocket"},
                      {"Sec-WebSocket-Version", "13"},
                      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};

// The good handshake with `changes` applied: a change replaces every value of its name, a value
// of "-" removes the name, and a name starting with "+" adds one more value.
http::Request request(std::string method, Fields changes, std::string host = "127.0.0.1:4000") {
  http::Request r;
  r.method = std::move(method);
  r.host = std::move(host);
  for (auto [name, value] : kGood) r.header.Add(name, value);
  // Changes apply in the order written: {"Connection", ...} followed by {"+Connection", ...}
  // leaves two values, while the reverse order would replace the added one.
  for (auto [name, value] : changes) {
    // Tested before "-", so a name with a plus sign and the value "-" adds a literal dash instead
    // of removing anything.
    if (name.starts_with("+")) {
      r.header.Add(name.substr(1), value);
    } else if (value == "-") {
      // Removing a name differs from setting it to "": a request without Origin passes the origin
      // rule, one with an empty Origin gets 403.
      r.header.Del(name);
    } else {
      r.header.Set(name, value);
    }
  }
  return r;
}

// Covers each check with passing and failing values. Rows with two faults pin the order: without a
// key and with Origin "null" the answer is 403 and not 400, because the origin is checked first.
TEST(CheckHandshake, Table) {
  struct Case {
    const char* name;
    http::Request r;
    int status;
    // Passing rows expect a default error_code. Equality compares the category as well as the
    // number, so a zero value in another category would not match.
    std::error_code err;
  } cases[] = {
      {"good", request("GET", {}), 0, {}},
      {"no connection", request("GET", {{"Connection", "-"}}), 400, WebSocketError::kNoUpgradeToken},
      {"keep-alive before upgrade", request("GET", {{"Connection", "keep-alive, Upgrade"}}), 0, {}},
      {"tabs and line breaks around tokens", request("GET", {{"Connection", "\tkeep-alive\r\n ,\nupgrade "}}), 0, {}},
      {"upgrade in a second line", request("GET", {{"Connection", "keep-alive"}, {"+Connection", "UPGRADE"}}), 0, {}},
      {"upgrade with parameters", request("GET", {{"Connection", "upgrade;x=1"}}), 400,
       WebSocketError::kNoUpgradeToken},
      {"reading stops at parameters", request("GET", {{"Connection", "close;x, upgrade"}}), 400,
       WebSocketError::kNoUpgradeToken},
      {"reading stops at an empty element", request("GET", {{"Connection", ", upgrade"}}), 400,
       WebSocketError::kNoUpgradeToken},
      {"token only as a prefix", request("GET", {{"Connection", "upgraded"}}), 400, WebSocketError::kNoUpgradeToken},
      {"no upgrade", request("GET", {{"Upgrade", "-"}}), 400, WebSocketError::kNoWebSocketToken},
      {"upgrade in other case", request("GET", {{"Upgrade", "WebSocket"}}), 0, {}},
      {"upgrade to something else", request("GET", {{"Upgrade", "h2c"}}), 400, WebSocketError::kNoWebSocketToken},
      {"post", request("POST", {}), 405, WebSocketError::kNotGet},
      {"lower-case get", request("get", {}), 405, WebSocketError::kNotGet},
      {"post without websocket headers", request("POST", {{"Connection", "-"}, {"Upgrade", "-"}}), 400,
       WebSocketError::kNoUpgradeToken},
      {"version 8", request("GET", {{"Sec-WebSocket-Version", "8"}}), 400, WebSocketError::kUnsupportedVersion},
      {"version list", request("GET", {{"Sec-WebSocket-Version", "8, 13"}}), 0, {}},
      {"no version", request("GET", {{"Sec-WebSocket-Version", "-"}}), 400, WebSocketError::kUnsupportedVersion},
      {"same origin", request("GET", {{"Origin", "http://127.0.0.1:4000"}}), 0, {}},
      {"same origin other case", request("GET", {{"Origin", "HTTP://LocalHost:4000"}}, "localhost:4000"), 0, {}},
      {"origin scheme ignored", request("GET", {{"Origin", "https://127.0.0.1:4000"}}), 0, {}},
      {"origin userinfo ignored", request("GET", {{"Origin", "http://u@127.0.0.1:4000"}}), 0, {}},
      {"first origin value counts",
       request("GET", {{"Origin", "http://127.0.0.1:8081"}, {"+Origin", "http://127.0.0.1:4000"}}), 403,
       WebSocketError::kOriginNotAllowed},
      {"origin other port", request("GET", {{"Origin", "http://127.0.0.1:8081"}}), 403,
       WebSocketError::kOriginNotAllowed},
      {"origin without port", request("GET", {{"Origin", "http://127.0.0.1"}}), 403, WebSocketError::kOriginNotAllowed},
      {"no default port filled in", request("GET", {{"Origin", "http://example.com:80"}}, "example.com"), 403,
       WebSocketError::kOriginNotAllowed},
      {"origin null", request("GET", {{"Origin", "null"}}), 403, WebSocketError::kOriginNotAllowed},
      {"origin empty", request("GET", {{"Origin", ""}}), 403, WebSocketError::kOriginNotAllowed},
      {"origin unparsable", request("GET", {{"Origin", "http://[::1"}}), 403, WebSocketError::kOriginNotAllowed},
      {"no key", request("GET", {{"Sec-WebSocket-Key", "-"}}), 400, WebSocketError::kMissingKey},
      {"blank key", request("GET", {{"Sec-WebSocket-Key", ""}}), 400, WebSocketError::kMissingKey},
      {"any key accepted", request("GET", {{"Sec-WebSocket-Key", "x"}}), 0, {}},
      {"origin checked before key", request("GET", {{"Sec-WebSocket-Key", "-"}, {"Origin", "null"}}), 403,
       WebSocketError::kOriginNotAllowed},
      {"version checked before origin", request("GET", {{"Sec-WebSocket-Version", "-"}, {"Origin", "null"}}), 400,
       WebSocketError::kUnsupportedVersion},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandshakeFailure f = CheckHandshake(c.r);
    EXPECT_EQ(f.status, c.status);
    // The message is added because a bare code says little about which check answered.
    EXPECT_EQ(f.err, c.err) << f.err.message();
  }
}

// The key is hashed as text and not decoded first. The 20 digest bytes leave two over after six
// groups of three, hence 28 characters with a single "=" at the end.
TEST(AcceptValue, RFCExample) {
  // RFC 6455, section 1.3.
  EXPECT_EQ(AcceptValue("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// Compares the whole output, so an extra header or a missing blank line fails. The client reads
// whatever follows the blank line as WebSocket frames, so not one byte may come after it.
TEST(AppendSwitchingProtocols, ExactBytes) {
  std::string out;
  AppendSwitchingProtocols(out, "dGhlIHNhbXBsZSBub25jZQ==");
  EXPECT_EQ(out,
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
}

}  // namespace
}  // namespace platform::websocket
