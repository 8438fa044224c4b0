// The reverse proxy: the handler that relays each request to the upstream and its answer back.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/client/client.hpp"
#include "platform/http/handler/request.hpp"
#include "platform/http/handler/response.hpp"
#include "platform/net/task.hpp"
#include "platform/wire/escape.hpp"
#include "platform/wire/head.hpp"
#include "platform/wire/header.hpp"

namespace platform::http {

// Header names that belong to one connection and are never relayed.
inline constexpr std::array<std::string_view, 9> kHopHeaders = wire::kHopByHop;

// What WriteUpstreamHead decided about the upstream request.
struct UpstreamHead {
  bool askedGzip = false;       // "Accept-Encoding: gzip" was added by us
  bool expectContinue = false;  // the request carries a body and "Expect: 100-continue"
};

// Writes into out (cleared first) the head of the request that goes to target for r: the
// request line (method, the joined and escaped path, the query, "HTTP/1.1"); Host (r.host, else
// the target's host); the request's headers without those listed in its "Connection" header and
// without the hop-by-hop names whose first value is not empty, "X-Forwarded-For" extended by the
// client's address and folded into one line, no User-Agent line for an empty User-Agent; the
// framing header of the body (Content-Length when known, else chunked; any framing headers of
// the request are never copied); "Accept-Encoding: gzip" when the request has neither
// Accept-Encoding nor Range and is not HEAD; and the blank line. r is left untouched.
UpstreamHead WriteUpstreamHead(std::string& out, const Request& r, const wire::URL& target);

// Appends to out every field of an answer's header in that is end to end: neither named in its
// "Connection" header nor hop-by-hop, whatever its value. Returns the trailer names that the
// hop-by-hop "Trailer" header announced, in canonical form.
std::vector<std::string> AppendEndToEnd(wire::Header& out, const wire::Header& in);
// The same, taking in's fields over without a copy when out is empty; in is left unspecified.
std::vector<std::string> MoveEndToEnd(wire::Header& out, wire::Header&& in);

// The same for an answer whose reader kept the hop-by-hop fields apart (in holds none of them):
// connection is the first "Connection" value, trailer the "Trailer" values joined with ",".
std::vector<std::string> MoveRelayed(wire::Header& out, wire::Header&& in, std::string_view connection,
                                     std::string_view trailer);

// The forwarding handler: relays each request to the target and its answer back, streaming
// both bodies. One instance serves the whole process from every thread at once; it holds no
// mutable state of its own, and its client's pool is synchronised inside the client.
class ReverseProxy {
 public:
  explicit ReverseProxy(wire::URL target, ClientSettings settings = {});

  // Serves one request. Sets the status exactly once: the upstream's, or 502 with an empty body
  // when the exchange fails before an answer (logged as "http: proxy error: ...").
  net::Task<void> ServeHTTP(ResponseWriter& w, Request& r);

 private:
  wire::URL target;
  Client client;
};

}  // namespace platform::http
