/*
 * Decides whether a request may become a WebSocket connection and builds the bytes that accept it.
 * The checks run in a fixed order and end at the first failure; a default result means that all
 * passed. The answer is built from the key alone without looking at the request, so the checks
 * have to come first.
 */
#include "platform/websocket/handshake.hpp"

// The one-shot SHA1 of OpenSSL 3 goes through its provider machinery, which pages in about 2 MiB
// of library code; the direct digest functions, deprecated but kept, need a small part of that.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <boost/url/parse.hpp>

namespace platform::websocket {
namespace {

// Clients compute the same hash, so one changed character makes them refuse the connection.
constexpr std::string_view kAcceptGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::string_view kSwitchingHead =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool valueHoldsToken(std::string_view s, std::string_view token) {
  std::size_t i = 0;
  for (;;) {
    while (i < s.size() && isSpace(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && wire::IsTokenChar(s[i])) ++i;
    std::string_view element = s.substr(start, i - start);
    // Also ends a value with a trailing comma: after "close," nothing is left to read.
    if (element.empty()) return false;
    while (i < s.size() && isSpace(s[i])) ++i;
    // Tested before the match, so that "upgrade;x=1" is refused although its token fits.
    if (i < s.size() && s[i] != ',') return false;
    if (wire::EqualFold(element, token)) return true;
    if (i == s.size()) return false;
    ++i;  // the comma
  }
}

}  // namespace

bool HeaderHoldsToken(const wire::Header& header, std::string_view name, std::string_view token) {
  for (std::string_view v : header.Values(name)) {
    if (valueHoldsToken(v, token)) return true;
  }
  return false;
}

bool SameOrigin(const wire::Header& header, std::string_view host) {
  // An Origin that is present but empty does not pass here; it goes on to the comparison.
  if (!header.Has("Origin")) return true;
  auto url = boost::urls::parse_uri_reference(header.Get("Origin"));
  if (!url) return false;
  // Scheme and user info are not part of this string, so they have no influence.
  return wire::EqualFold(url->encoded_host_and_port(), host);
}

HandshakeFailure CheckHandshake(const http::Request& r) {
  // The order picks the answer when several checks fail: a plain POST gets 400, not 405.
  if (!HeaderHoldsToken(r.header, "Connection", "upgrade")) return {400, WebSocketError::kNoUpgradeToken};
  if (!HeaderHoldsToken(r.header, "Upgrade", "websocket")) return {400, WebSocketError::kNoWebSocketToken};
  if (!r.MethodIs("GET")) return {405, WebSocketError::kNotGet};
  if (!HeaderHoldsToken(r.header, "Sec-Websocket-Version", "13")) return {400, WebSocketError::kUnsupportedVersion};
  if (!SameOrigin(r.header, r.host)) return {403, WebSocketError::kOriginNotAllowed};
  if (r.header.Get("Sec-Websocket-Key").empty()) return {400, WebSocketError::kMissingKey};
  return {};
}

std::string AcceptValue(std::string_view key) {
  std::string input(key);
  input += kAcceptGUID;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA_CTX ctx;
  SHA1_Init(&ctx);
  SHA1_Update(&ctx, input.data(), input.size());
  SHA1_Final(digest, &ctx);
  // Base64 of 20 bytes is 28 characters; EVP_EncodeBlock adds a terminating NUL.
  char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  // n leaves out the terminating NUL: 28 of the 29 bytes.
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), digest, SHA_DIGEST_LENGTH);
  return std::string(out, static_cast<std::size_t>(n));
}

void AppendSwitchingProtocols(std::string& out, std::string_view key) {
  out += kSwitchingHead;
  out += AcceptValue(key);
  out += "\r\n\r\n";
}

}  // namespace platform::websocket
