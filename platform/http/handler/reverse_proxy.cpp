// The upstream request head, the hop-by-hop headers, and relaying an answer with its trailer.
#include "platform/http/handler/reverse_proxy.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/http/handler/logf.hpp"
#include "platform/log/log.hpp"
#include "platform/memory/buffer_pool.hpp"
#include "platform/wire/head.hpp"

namespace platform::http {
namespace {

constexpr std::string_view kProxyError = "http: proxy error: {}";
constexpr std::string_view kBodyCopyError = "http: proxy: reading the upstream body failed during the copy: {}";
constexpr std::string_view kForwardedFor = "X-Forwarded-For";
constexpr std::string_view kHttp11 = " HTTP/1.1\r\n";
// A body by length with at least this much still to come is relayed inside the kernel.
constexpr std::uint64_t kRawRelayFrom = 256 * 1024;
constexpr std::size_t kRawPipeRoom = 1024 * 1024;
// A head above this size is given back once it has gone out upstream.
constexpr std::size_t kLargeHead = 64 * 1024;

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether name is one of the comma-separated tokens of list.
bool listedIn(std::string_view list, std::string_view name) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view token = trimSpace(list.substr(0, comma));
    if (!token.empty() && wire::EqualFold(token, name)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// The tokens of a Connection value, split once for the many names matched against it.
class TokenList {
 public:
  explicit TokenList(std::string_view list) : list(list) {
    while (!list.empty()) {
      std::size_t comma = list.find(',');
      std::string_view token = trimSpace(list.substr(0, comma));
      if (!token.empty()) {
        if (n == tokens.size()) {
          overflow = true;
          return;
        }
        tokens[n++] = token;
      }
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }

  // Whether every token names a hop-by-hop field: then none names a field that is relayed.
  bool OnlyHopByHop() const {
    if (overflow) return false;
    for (std::size_t i = 0; i < n; ++i) {
      if (!wire::IsHopByHop(tokens[i])) return false;
    }
    return true;
  }

  bool Has(std::string_view name) const {
    if (overflow) return listedIn(list, name);
    for (std::size_t i = 0; i < n; ++i) {
      if (wire::EqualFold(tokens[i], name)) return true;
    }
    return false;
  }

 private:
  std::string_view list;
  std::array<std::string_view, 8> tokens;
  std::size_t n = 0;
  bool overflow = false;
};

// The names a "Trailer" value announces, in canonical form.
void addAnnounced(std::string_view v, std::vector<std::string>& names) {
  while (!v.empty()) {
    std::size_t comma = v.find(',');
    std::string_view name = trimSpace(v.substr(0, comma));
    if (!name.empty()) names.push_back(wire::CanonicalHeaderKey(name));
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
}

// The host part of "host:port" or "[v6]:port"; false when addr is not of that form.
bool splitRemoteHost(std::string_view addr, std::string_view& host) {
  if (!addr.empty() && addr.front() == '[') {
    std::size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return false;
    if (addr.find(':', close + 2) != std::string_view::npos) return false;
    host = addr.substr(1, close - 1);
    return true;
  }
  std::size_t colon = addr.find(':');
  if (colon == std::string_view::npos || addr.find(':', colon + 1) != std::string_view::npos) return false;
  host = addr.substr(0, colon);
  return true;
}

void appendField(std::string& out, std::string_view name, std::string_view value, bool check = true) {
  // Measured first and copied into room made once.
  std::size_t at = out.size();
  out.resize(at + name.size() + value.size() + 4);
  char* p = out.data() + at;
  std::memcpy(p, name.data(), name.size());
  p += name.size();
  *p++ = ':';
  *p++ = ' ';
  if (!value.empty()) std::memcpy(p, value.data(), value.size());
  // A line break inside a value would start a header line of its own upstream; a valid value
  // holds none, and a map can know that all of its values are.
  if (check && !wire::ValidFieldValue(value)) {
    std::replace_if(
        p, p + value.size(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; }, ' ');
  }
  p += value.size();
  *p++ = '\r';
  *p = '\n';
}

bool bodyMethod(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

bool replayableMethod(std::string_view m) { return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE"; }

}  // namespace

UpstreamHead WriteUpstreamHead(std::string& out, const Request& r, const wire::URL& target) {
  UpstreamHead info;
  const wire::Header& h = r.header;
  out.clear();
  // A field goes out as its name, ": ", its value and CRLF, at most two bytes more than it takes
  // in the map; the path may be escaped anew.
  out.reserve(256 + 3 * r.requestURI.size() + r.host.size() + h.StoredBytes() + 2 * h.Size());
  out.append(r.method);
  out.push_back(' ');
  wire::AppendForwardTarget(out, target, r.url);
  out.append(kHttp11);
  appendField(out, "Host", r.host.empty() ? std::string_view(target.host) : std::string_view(r.host));

  // Which hop-by-hop names go: those whose first value is not empty.
  std::array<bool, kHopHeaders.size()> hopSeen{}, hopDrop{};
  std::string_view connection;
  for (const auto& f : h.Fields()) {
    for (std::size_t i = 0; i < kHopHeaders.size(); ++i) {
      if (!hopSeen[i] && wire::EqualFold(f.name, kHopHeaders[i])) {
        hopSeen[i] = true;
        hopDrop[i] = !f.value.empty();
        if (i == 0) connection = f.value;
      }
    }
  }
  TokenList listed(connection);
  auto dropped = [&](std::string_view name) {
    for (std::size_t i = 0; i < kHopHeaders.size(); ++i) {
      if (hopDrop[i] && wire::EqualFold(name, kHopHeaders[i])) return true;
    }
    return listed.Has(name);
  };

  std::string_view clientIP;
  bool extendForwarded = splitRemoteHost(r.remoteAddr, clientIP);
  std::string forwarded;
  bool hasAcceptEncoding = false, hasRange = false;
  for (const auto& f : h.Fields()) {
    std::string_view name = f.name;
    // The framing is ours alone: the upstream sees exactly one well-framed request.
    if (wire::EqualFold(name, "Content-Length") || wire::EqualFold(name, "Transfer-Encoding") ||
        wire::EqualFold(name, "Host")) {
      continue;
    }
    if (dropped(name)) continue;
    if (extendForwarded && wire::EqualFold(name, kForwardedFor)) {
      // Every earlier value counts, an empty one too.
      forwarded.append(f.value);
      forwarded.append(", ");
      continue;
    }
    if (wire::EqualFold(name, "User-Agent") && f.value.empty()) continue;
    if (wire::EqualFold(name, "Accept-Encoding")) hasAcceptEncoding = true;
    if (wire::EqualFold(name, "Range")) hasRange = true;
    if (wire::EqualFold(name, "Expect") && wire::EqualFold(f.value, "100-continue"))
      info.expectContinue = r.contentLength != 0;
    appendField(out, name, f.value, !h.AllValuesValid());
  }
  if (extendForwarded) {
    forwarded.append(clientIP);
    appendField(out, kForwardedFor, forwarded);
  }
  if (r.contentLength > 0) {
    char digits[24];
    int n = std::snprintf(digits, sizeof digits, "%lld", static_cast<long long>(r.contentLength));
    appendField(out, "Content-Length", std::string_view(digits, static_cast<std::size_t>(n)));
  } else if (r.contentLength < 0) {
    out.append("Transfer-Encoding: chunked\r\n");
  } else if (bodyMethod(r.method)) {
    out.append("Content-Length: 0\r\n");
  }
  if (!hasAcceptEncoding && !hasRange && !r.MethodIs("HEAD")) {
    out.append("Accept-Encoding: gzip\r\n");
    info.askedGzip = true;
  }
  out.append("\r\n");
  return info;
}

std::vector<std::string> AppendEndToEnd(wire::Header& out, const wire::Header& in) {
  // One walk: the announced trailer names are taken on the way, and the kept fields are copied
  // as they stand.
  std::vector<std::string> announced;
  TokenList listed(in.Get("Connection"));
  out.AppendIf(in, [&](const wire::Header::Field& f) {
    if (f.name == "Trailer") addAnnounced(f.value, announced);
    return !wire::IsHopByHop(f.name) && !listed.Has(f.name);
  });
  return announced;
}

std::vector<std::string> MoveEndToEnd(wire::Header& out, wire::Header&& in) {
  if (!out.Empty()) return AppendEndToEnd(out, in);
  // The same walk as AppendEndToEnd, with the fields that go removed in place: the map then
  // becomes out as it stands, without a copy.
  std::vector<std::string> announced;
  TokenList listed(in.Get("Connection"));
  in.EraseIf([&](const wire::Header::Field& f) {
    if (f.name == "Trailer") addAnnounced(f.value, announced);
    return wire::IsHopByHop(f.name) || listed.Has(f.name);
  });
  out = std::move(in);
  return announced;
}

std::vector<std::string> MoveRelayed(wire::Header& out, wire::Header&& in, std::string_view connection,
                                     std::string_view trailer) {
  std::vector<std::string> announced;
  addAnnounced(trailer, announced);
  TokenList listed(connection);
  // Most answers list only hop-by-hop names ("keep-alive", say), which are gone already.
  if (!listed.OnlyHopByHop()) in.EraseIf([&](const wire::Header::Field& f) { return listed.Has(f.name); });
  if (out.Empty()) {
    out = std::move(in);
  } else {
    out.Append(in);
  }
  return announced;
}

ReverseProxy::ReverseProxy(wire::URL target, ClientSettings settings) : target(std::move(target)), client(settings) {}

net::Task<void> ReverseProxy::ServeHTTP(ResponseWriter& w, Request& r) {
  // Most heads fit the room of a pooled buffer: no allocation of their own.
  std::string head = memory::BufferPool::Take(memory::BufferPool::kPooledMinimum);
  struct GiveBack {
    std::string& buffer;
    ~GiveBack() { memory::BufferPool::Give(buffer); }
  } giveBack{head};
  UpstreamHead info = WriteUpstreamHead(head, r, target);
  ClientRequest req;
  req.hostPort = target.host;
  if (head.size() > kLargeHead) {
    // The head made here goes out first; a second attempt makes it anew.
    req.writeHead = [&, first = true](std::string& into) mutable {
      if (first) {
        first = false;
        into = std::move(head);
        return;
      }
      WriteUpstreamHead(into, r, target);
    };
  } else {
    req.head = head;
  }
  req.body = r.body;
  req.contentLength = r.contentLength;
  req.expectContinue = info.expectContinue;
  req.headRequest = r.MethodIs("HEAD");
  req.replayable = r.contentLength == 0 && replayableMethod(r.method);
  req.decodeGzip = info.askedGzip;
  req.hopByHopApart = true;
  req.ctx = r.ctx;

  ClientResponse resp;
  Error err = co_await client.Do(req, resp);
  if (err) {
    Logf(kProxyError, err.Text());
    w.WriteHeader(502);
    co_return;
  }

  wire::Header& out = w.Header();
  std::vector<std::string> announcedNames =
      MoveRelayed(out, std::move(resp.header), resp.connection, resp.trailerNames);
  if (!announcedNames.empty()) {
    std::string announced;
    for (const auto& n : announcedNames) {
      if (!announced.empty()) announced.append(", ");
      announced.append(n);
    }
    out.Add("Trailer", announced);
  }
  w.WriteHeader(resp.status);

  bool cutShort = false;
  for (;;) {
    ClientResponse::ReadResult piece;
    if (std::uint64_t raw = resp.RawLeft(); raw >= kRawRelayFrom) {
      // The rest of a large body by length goes on inside the kernel, once the head is out.
      net::Pipe pipe;
      net::Socket* to = nullptr;
      if (!pipe.Open(net::Loop::Current()->Sys(), kRawPipeRoom)) to = co_await w.BeginRaw(raw);
      if (to) {
        ClientResponse::RawResult moved = co_await resp.RelayRaw(*to, pipe);
        w.EndRaw(moved.written, moved.writeErr);
        if (moved.writeErr) break;
        piece.err = std::move(moved.err);
      }
    }
    if (!piece.err) piece = co_await resp.Read();
    if (!piece.data.empty()) {
      auto written = co_await w.Write(piece.data);
      if (written.err || written.n < piece.data.size()) break;
    }
    if (piece.err) {
      if (!(r.ctx && r.ctx->Done())) {
        Logf(kBodyCopyError, piece.err.Text());
        cutShort = true;
      }
      break;
    }
    if (piece.end) {
      for (const auto& f : resp.trailer.Fields()) {
        bool wasAnnounced = std::find(announcedNames.begin(), announcedNames.end(), f.name) != announcedNames.end();
        if (wasAnnounced) {
          out.Add(f.name, f.value);
        } else {
          out.Add(std::string(wire::kTrailerPrefix).append(f.name), f.value);
        }
      }
      break;
    }
  }
  co_await resp.Close();
  if (cutShort && !out.Has("Content-Length")) {
    // The server would end an answer it frames itself as if complete (a last chunk, or a length
    // counted from what was written); the client must see it end short.
    co_await w.Abort();
  }
}

}  // namespace platform::http
