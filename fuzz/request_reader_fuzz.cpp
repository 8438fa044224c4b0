// The server's request reader fed raw client bytes: pipelined requests, bodies by length and
// chunked, anything at all. Properties:
// - the requests read, their bodies and the final error are the same for any split of the bytes
//   and any bound on body pieces;
// - an accepted request is framed soundly: Transfer-Encoding only as chunked and never beside
//   Content-Length, a body by length as long as it says, no CR, LF or NUL in any header value;
// - an accepted request, written out again the way the server sends it upstream (its own
//   framing, hop-by-hop fields dropped), reads back as exactly one request with the same method,
//   target, header and body: the upstream frames it as the server did; in the g++ replay the same
//   holds for the head that the forwarding handler itself writes.
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz/check.hpp"
#include "platform/testing/fields.hpp"
#include "platform/wire/escape.hpp"
#include "platform/wire/request_reader.hpp"
#include "platform/wire/url.hpp"
#ifdef FUZZ_UPSTREAM_HEAD
#include "platform/http/handler/reverse_proxy.hpp"
#endif

namespace {

using platform::wire::RequestHead;
using platform::wire::RequestReader;

constexpr std::string_view kHopByHop[] = {
    "Connection", "Proxy-Connection",  "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "Te",
    "Trailer",    "Transfer-Encoding", "Upgrade"};

struct Seen {
  std::string method, requestURI, path, rawPath, rawQuery, host;
  int protoMajor = 0, protoMinor = 0;
  platform::testing::OwnedFields fields;
  std::int64_t contentLength = 0;
  bool close = false;
  std::string body;
  bool complete = false;
  std::size_t headBytes = 0;  // request line and header block, empty lines before excluded

  bool operator==(const Seen& o) const {
    if (fields.size() != o.fields.size()) return false;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name != o.fields[i].name || fields[i].value != o.fields[i].value) return false;
    }
    return method == o.method && requestURI == o.requestURI && path == o.path && rawPath == o.rawPath &&
           rawQuery == o.rawQuery && host == o.host && protoMajor == o.protoMajor && protoMinor == o.protoMinor &&
           contentLength == o.contentLength && close == o.close && body == o.body && complete == o.complete;
  }
};

struct Outcome {
  std::vector<Seen> requests;
  std::error_code err;
  std::size_t consumed = 0;
};

// The requests, bodies and error must not depend on how the bytes arrived.
void checkSameOutcome(const Outcome& a, const Outcome& b) {
  FUZZ_CHECK(a.err == b.err);
  FUZZ_CHECK(a.requests == b.requests);
}

Seen snapshot(const RequestHead& r) {
  Seen s;
  s.method = r.method;
  s.requestURI = r.requestURI;
  s.path = r.url.path;
  s.rawPath = r.url.rawPath;
  s.rawQuery = r.url.rawQuery;
  s.host = r.host;
  s.protoMajor = r.protoMajor;
  s.protoMinor = r.protoMinor;
  s.fields = platform::testing::Owned(r.header);
  s.contentLength = r.contentLength;
  s.close = r.close;
  return s;
}

// Reads every request of input the way the server's connection loop does: keep what was not
// consumed, append what arrives, start the next request once one is done. splits == nullptr
// gives the whole input in one piece.
Outcome readAll(std::string_view input, std::size_t headerLimit, fuzz::Splits* splits, std::size_t maxBody) {
  Outcome out;
  RequestReader reader(headerLimit);
  RequestHead req;
  reader.Start(req);
  std::string buf;
  std::size_t fed = 0;
  bool inRequest = false;
  Seen cur;
  std::size_t begin = 0;  // where the request in progress starts in input
  // Each step consumes a byte, ends a request or feeds more; this bounds them all.
  std::size_t steps = 4 * input.size() + 64;
  for (; steps > 0; --steps) {
    RequestReader::Result r = reader.Feed(buf, maxBody);
    out.consumed += r.consumed;
    if (r.event == RequestReader::Event::kError) {
      out.err = reader.Error();
      FUZZ_CHECK(out.err);
      break;
    }
    if (r.event == RequestReader::Event::kHeader) {
      FUZZ_CHECK(!inRequest);
      cur = snapshot(req);
      inRequest = true;
      while (begin < input.size() && (input[begin] == '\r' || input[begin] == '\n')) ++begin;
      cur.headBytes = out.consumed - begin;
    } else if (r.event == RequestReader::Event::kBody) {
      FUZZ_CHECK(inRequest);
      FUZZ_CHECK(!r.body.empty() && r.body.size() <= maxBody);
      cur.body.append(r.body);
    }
    buf.erase(0, r.consumed);
    if (inRequest && reader.Done()) {
      cur.complete = true;
      out.requests.push_back(std::move(cur));
      cur = Seen{};
      inRequest = false;
      begin = out.consumed;
      reader.Start(req);
      continue;
    }
    if (r.event == RequestReader::Event::kNeedMore) {
      if (fed == input.size()) break;
      std::size_t n = splits ? splits->Next(input.size() - fed) : input.size() - fed;
      buf.append(input.substr(fed, n));
      fed += n;
    }
  }
  FUZZ_CHECK(steps > 0);
  if (inRequest) out.requests.push_back(std::move(cur));
  return out;
}

bool hopByHop(std::string_view name) {
  for (std::string_view h : kHopByHop) {
    if (platform::wire::EqualFold(name, h)) return true;
  }
  return false;
}

bool framingField(std::string_view name) { return hopByHop(name) || platform::wire::EqualFold(name, "Content-Length"); }

platform::testing::OwnedFields endToEnd(const platform::testing::OwnedFields& fields) {
  platform::testing::OwnedFields out;
  for (const auto& f : fields) {
    if (!framingField(f.name)) out.push_back(f);
  }
  return out;
}

// A decimal that fits a signed 64-bit integer, leading zeros allowed.
bool decimal(std::string_view s, std::int64_t& out) {
  if (s.empty()) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    if (out > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

void checkFraming(const Seen& s) {
  bool hasTE = false, hasCL = false;
  for (const auto& f : s.fields) {
    for (char c : f.value) FUZZ_CHECK(c != '\r' && c != '\n' && c != '\0');
    FUZZ_CHECK(!f.name.empty());
    if (platform::wire::EqualFold(f.name, "Transfer-Encoding")) hasTE = true;
    if (platform::wire::EqualFold(f.name, "Content-Length")) {
      hasCL = true;
      // Each element of each value names the one length the body is read by.
      std::string_view rest = f.value;
      for (int guard = 0; guard < 1024 && !rest.empty(); ++guard) {
        std::size_t comma = rest.find(',');
        std::int64_t n = -1;
        FUZZ_CHECK(decimal(trimOWS(rest.substr(0, comma)), n));
        FUZZ_CHECK(n == s.contentLength);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
    }
  }
  FUZZ_CHECK(!(hasTE && hasCL));
  if (s.contentLength == -1) {
    FUZZ_CHECK(hasTE);
  } else {
    FUZZ_CHECK(!hasTE);
    FUZZ_CHECK(s.contentLength >= 0);
    if (s.complete) FUZZ_CHECK(static_cast<std::int64_t>(s.body.size()) == s.contentLength);
    if (!s.complete) FUZZ_CHECK(static_cast<std::int64_t>(s.body.size()) < s.contentLength);
  }
  if (hasTE && s.protoMinor == 0) FUZZ_CHECK(s.close);
  FUZZ_CHECK(s.protoMajor == 1 && (s.protoMinor == 0 || s.protoMinor == 1));
}

// The request as the server writes it upstream: an HTTP/1.1 request line with the forwarded
// target, Host, the end-to-end fields, and the body framed by the server alone.
std::string reframe(const Seen& s, bool chunked) {
  platform::wire::URL url;
  url.path = s.path;
  url.rawPath = s.rawPath;
  url.rawQuery = s.rawQuery;
  std::string out = s.method + " ";
  platform::wire::AppendForwardTarget(out, platform::wire::URL{}, url);
  out += " HTTP/1.1\r\nHost: ";
  out += s.host.empty() ? "127.0.0.1:8081" : s.host;
  out += "\r\n";
  for (const auto& f : endToEnd(s.fields)) {
    out += f.name;
    out += ": ";
    out += f.value;
    out += "\r\n";
  }
  if (chunked) {
    out += "Transfer-Encoding: chunked\r\n\r\n";
    if (!s.body.empty()) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", s.body.size());
      out += size;
      out += s.body;
      out += "\r\n";
    }
    out += "0\r\n\r\n";
  } else if (!s.body.empty()) {
    out += "Content-Length: " + std::to_string(s.body.size()) + "\r\n\r\n";
    out += s.body;
  } else {
    out += "\r\n";
  }
  return out;
}

void checkReframed(const Seen& s) {
  // The route table answers "*" and CONNECT itself; they never go upstream.
  if (s.method == "CONNECT" || s.requestURI == "*") return;
  for (bool chunked : {false, true}) {
    std::string wire = reframe(s, chunked);
    Outcome back = readAll(wire, wire.size() + 1, nullptr, static_cast<std::size_t>(-1));
    FUZZ_CHECK(!back.err);
    FUZZ_CHECK(back.requests.size() == 1);
    FUZZ_CHECK(back.consumed == wire.size());
    const Seen& t = back.requests[0];
    FUZZ_CHECK(t.complete);
    FUZZ_CHECK(t.method == s.method);
    FUZZ_CHECK(t.path == (s.path.empty() ? "/" : s.path));  // an absolute URL may have no path
    FUZZ_CHECK(t.rawQuery == s.rawQuery);
    FUZZ_CHECK(t.body == s.body);
    FUZZ_CHECK(t.host == (s.host.empty() ? "127.0.0.1:8081" : s.host));
    auto a = endToEnd(s.fields), b = endToEnd(t.fields);
    FUZZ_CHECK(a.size() == b.size());
    for (std::size_t i = 0; i < a.size(); ++i) FUZZ_CHECK(a[i].name == b[i].name && a[i].value == b[i].value);
  }
}

// The head the forwarding handler itself writes (WriteUpstreamHead), with the body framed as the
// outbound client sends it, must read back as exactly one request with the same method, path,
// query and body. That code needs the logger, so this runs in the g++ replay only.
void checkUpstreamHead(const Seen& s) {
#ifdef FUZZ_UPSTREAM_HEAD
  if (s.method == "CONNECT" || s.requestURI == "*") return;
  platform::http::Request r;
  r.method = s.method;
  r.url.path = s.path;
  r.url.rawPath = s.rawPath;
  r.url.rawQuery = s.rawQuery;
  r.host = s.host;
  r.remoteAddr = "192.0.2.5:4711";
  for (const auto& f : s.fields) r.header.Add(f.name, f.value);
  r.contentLength = s.contentLength;
  platform::wire::URL target;
  target.scheme = "http";
  target.host = "127.0.0.1:8081";
  std::string wire;
  platform::http::WriteUpstreamHead(wire, r, target);
  if (s.contentLength > 0) {
    wire += s.body;
  } else if (s.contentLength < 0) {
    if (!s.body.empty()) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", s.body.size());
      wire += size + s.body + "\r\n";
    }
    wire += "0\r\n\r\n";
  }
  Outcome back = readAll(wire, wire.size() + 1, nullptr, static_cast<std::size_t>(-1));
  FUZZ_CHECK(!back.err);
  FUZZ_CHECK(back.requests.size() == 1 && back.requests[0].complete);
  FUZZ_CHECK(back.consumed == wire.size());
  const Seen& t = back.requests[0];
  checkFraming(t);
  FUZZ_CHECK(t.method == s.method);
  FUZZ_CHECK(t.path == (s.path.empty() ? "/" : s.path));
  FUZZ_CHECK(t.rawQuery == s.rawQuery);
  FUZZ_CHECK(t.body == s.body);
#else
  (void)s;
#endif
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  std::size_t headerLimit = 64 + in.Short() % 8192;
  std::uint8_t seed = in.Byte();
  std::size_t maxBody = 1 + in.Byte() % 64;
  std::string_view bytes = in.Rest();

  Outcome whole = readAll(bytes, headerLimit, nullptr, static_cast<std::size_t>(-1));
  for (const Seen& s : whole.requests) FUZZ_CHECK(s.headBytes <= headerLimit);
  fuzz::Splits splits(seed);
  Outcome pieces = readAll(bytes, headerLimit, &splits, maxBody);
  checkSameOutcome(whole, pieces);

  for (const Seen& s : whole.requests) {
    checkFraming(s);
    if (s.complete) checkReframed(s);
    if (s.complete) checkUpstreamHead(s);
  }
  return 0;
}
