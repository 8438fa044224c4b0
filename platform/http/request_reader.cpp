// The one source file that sees Beast's parser; it is used as a push parser only.
#include "platform/http/request_reader.hpp"

#include <limits>
#include <optional>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

namespace platform::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

constexpr std::string_view kChunked = "chunked";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes percent escapes only, so "%41" becomes "A" while "+" stays a plus. On false, out holds
// what was decoded up to the faulty escape.
bool unescapePath(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    // An escape needs two more bytes: "%4" at the end of the input is refused here, before the
    // digits are read.
    if (i + 2 >= in.size()) return false;
    int hi = hexValue(in[i + 1]);
    int lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// RFC 3986 authority characters without userinfo: unreserved, pct-encoded, sub-delims, ":",
// "[" and "]".
bool validHost(std::string_view host) {
  // An empty host passes, as the loop finds nothing to refuse.
  for (char ch : host) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    if (std::string_view("-._~%!$&'()*+,;=:[]").find(ch) == std::string_view::npos) return false;
  }
  return true;
}

bool validScheme(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alpha) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    return false;
  }
  return true;
}

// The split comes before the decoding, so an escaped question mark (%3F) stays in the path and
// does not start a query. rawQuery leaves out the "?" itself. When rest starts with "?", the path
// is empty.
bool parsePathAndQuery(std::string_view rest, URL& url) {
  std::size_t q = rest.find('?');
  std::string_view rawPath = rest.substr(0, q);
  if (q != std::string_view::npos) url.rawQuery.assign(rest.substr(q + 1));
  url.rawPath.assign(rawPath);
  return unescapePath(rawPath, url.path);
}

}  // namespace

// kBadBody has no text of its own: Feed sets it only for failures after the head has been
// reported.
std::string_view RequestErrorText(RequestError err) {
  switch (err) {
    case RequestError::kNone: return {};
    case RequestError::kHeaderTooLarge: return "431 Request Header Fields Too Large";
    case RequestError::kBadRequest: return "400 Bad Request";
    case RequestError::kUnsupportedVersion: return "400 Bad Request: unsupported protocol version";
    case RequestError::kMissingHost: return "400 Bad Request: missing required Host header";
    case RequestError::kTooManyHosts: return "400 Bad Request: too many Host headers";
    case RequestError::kMalformedHost: return "400 Bad Request: malformed Host header";
    case RequestError::kInvalidHeaderName: return "400 Bad Request: invalid header name";
    case RequestError::kInvalidHeaderValue: return "400 Bad Request: invalid header value";
    case RequestError::kUnsupportedCoding: return "501 Not Implemented";
    case RequestError::kBadBody: return {};
  }
  return {};
}

bool ParseRequestTarget(std::string_view method, std::string_view target, URL& url) {
  url = URL{};
  if (target.empty()) return false;
  if (target == "*") {
    url.path = "*";
    url.rawPath = "*";
    return true;
  }
  // This test precedes the CONNECT one, so a CONNECT target that starts with a slash is parsed as
  // a path.
  if (target.front() == '/') return parsePathAndQuery(target, url);
  if (method == "CONNECT") {
    // Authority form: host and port, no path.
    if (!validHost(target)) return false;
    url.host.assign(target);
    return true;
  }
  std::size_t sep = target.find("://");
  if (sep == std::string_view::npos || !validScheme(target.substr(0, sep))) return false;
  url.scheme.assign(target.substr(0, sep));
  std::string_view rest = target.substr(sep + 3);
  std::size_t authorityEnd = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authorityEnd);
  // Userinfo is dropped up to the last "@", so it never becomes part of the host that replaces the
  // Host header.
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (!validHost(authority)) return false;
  url.host.assign(authority);
  if (authorityEnd == std::string_view::npos) return true;
  return parsePathAndQuery(rest.substr(authorityEnd), url);
}

// Receives Beast's callbacks and writes the head straight into the Request it refers to, which
// must outlive it. The public members are how the callbacks report back to Feed, which reads them
// after each put.
class Parser final : public bhttp::basic_parser<true> {
 public:
  Parser(Request& req, std::size_t maxBody) : req(req), maxBody(maxBody) {}

  Request& req;
  std::size_t maxBody;
  // A view into the bytes given to the current put, not a copy; Feed clears it before the next
  // one.
  std::string_view piece;
  RequestError err = RequestError::kNone;
  bool headerDone = false;
  // Feed clears this once it has reported the header event, while headerDone stays set for the
  // rest of the message.
  bool headerJustDone = false;
  bool expectContinue = false;
  bool expectOther = false;
  int hosts = 0;
  bool sawTransferEncoding = false;
  std::string transferEncoding;  // every Transfer-Encoding value, joined with ","

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int version,
                       beast::error_code&) override {
    req.method.assign(method.data(), method.size());
    req.requestURI.assign(target.data(), target.size());
    // Beast gives the version as one number: 11 becomes major 1, minor 1.
    req.protoMajor = version / 10;
    req.protoMinor = version % 10;
  }

  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}

  void on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value, beast::error_code&) override {
    if (headerDone) return;  // trailer fields of a chunked body are dropped
    std::string_view v(value.data(), value.size());
    // Host goes to req.host and not into the header map. Only the first value is kept, but all are
    // counted so that checkHeader can refuse a second one.
    if (f == bhttp::field::host) {
      if (hosts++ == 0) req.host.assign(v);
      return;
    }
    // The values are gathered here for checkTransferEncoding, and the field is still added to the
    // header map below.
    if (f == bhttp::field::transfer_encoding) {
      sawTransferEncoding = true;
      if (!transferEncoding.empty()) transferEncoding.push_back(',');
      transferEncoding.append(v);
    }
    req.header.Add(std::string_view(name.data(), name.size()), v);
  }

  void on_header_impl(beast::error_code& ec) override {
    headerDone = true;
    headerJustDone = true;
    // The checks run before anything is derived from the fields, so a refused head leaves
    // contentLength and close as Start set them.
    err = checkHeader();
    if (err != RequestError::kNone) {
      ec = bhttp::error::bad_value;  // stops the parser; err tells the reason
      return;
    }
    std::string_view expect = trim(req.header.Get("Expect"));
    expectContinue = req.header.Has("Expect") && expectIs100Continue(expect);
    expectOther = !expect.empty() && !expectContinue;
    if (chunked()) {
      // -1 marks a length not known in advance; HasBody therefore asks about chunked as well.
      req.contentLength = -1;
    } else {
      auto length = content_length();
      // A length beyond the signed 64-bit range has no value here; it is no length at all.
      if (length && *length > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        err = RequestError::kBadRequest;
        ec = bhttp::error::bad_content_length;
        return;
      }
      req.contentLength = length ? static_cast<std::int64_t>(*length) : 0;
    }
    // An HTTP/1.0 message with Transfer-Encoding has faulty framing (RFC 9112 section 6.1).
    req.close = !keep_alive() || (sawTransferEncoding && req.protoMinor == 0);
  }

  static bool expectIs100Continue(std::string_view v) {
    constexpr std::string_view k100 = "100-continue";
    if (v.size() != k100.size()) return false;
    for (std::size_t i = 0; i < v.size(); ++i) {
      char c = v[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      if (c != k100[i]) return false;
    }
    return true;
  }

  // Runs once all fields are in, as the number of Host fields is known only then. The order
  // decides which error is told when several apply: a bad target comes before any fault of Host or
  // Transfer-Encoding.
  RequestError checkHeader() {
    if (!ParseRequestTarget(req.method, req.requestURI, req.url)) return RequestError::kBadRequest;
    if (hosts > 1) return RequestError::kTooManyHosts;
    // HTTP/1.0 requests may leave Host out, and CONNECT carries the host in its target.
    if (hosts == 0 && req.protoMinor >= 1 && req.method != "CONNECT") return RequestError::kMissingHost;
    if (hosts == 1 && !validHost(req.host)) return RequestError::kMalformedHost;
    // A host in the target wins over the Host field. It replaces the field only after the field
    // itself has been checked.
    if (!req.url.host.empty()) req.host = req.url.host;
    if (sawTransferEncoding) return checkTransferEncoding();
    return RequestError::kNone;
  }

  // The codings in order; the final one must be chunked, and chunked only once (RFC 9112
  // section 6.3). Codings the server does not decode are refused as not implemented.
  RequestError checkTransferEncoding() const {
    // "chunked" alone is accepted. "gzip, chunked" has sound framing but two codings and gives
    // kUnsupportedCoding; "chunked, gzip" does not end in chunked and gives kBadRequest.
    std::string_view rest = transferEncoding;
    int count = 0, chunkedCount = 0;
    bool lastChunked = false;
    while (!rest.empty()) {
      std::size_t comma = rest.find(',');
      std::string_view coding = trim(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      // Empty list elements do not count and leave lastChunked as it was, so "chunked," is
      // accepted.
      if (coding.empty()) continue;
      ++count;
      lastChunked = coding.size() == kChunked.size() && beast::iequals(coding, kChunked);
      if (lastChunked) ++chunkedCount;
    }
    if (!lastChunked || chunkedCount != 1) return RequestError::kBadRequest;
    if (count != 1) return RequestError::kUnsupportedCoding;
    return RequestError::kNone;
  }

  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}

  // Returning less than was offered makes Beast count only that much as consumed; the rest is
  // offered again on a later put. With maxBody 10 and 25 bytes at hand, the pieces are 10, 10 and
  // 5.
  std::size_t takePiece(beast::string_view body) {
    std::size_t n = std::min(body.size(), maxBody);
    piece = std::string_view(body.data(), n);
    return n;
  }

  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override { return takePiece(body); }

  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}

  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
    return takePiece(body);
  }

  void on_finish_impl(beast::error_code&) override {}
};

struct RequestReader::Impl {
  std::size_t headerLimit;
  std::size_t scanned = 0;  // bytes of the head searched for its end so far
  std::optional<Parser> parser;
  Request* req = nullptr;
  RequestError err = RequestError::kNone;
};

RequestReader::RequestReader(std::size_t headerLimit) : impl(std::make_unique<Impl>()) {
  impl->headerLimit = headerLimit;
}

RequestReader::~RequestReader() = default;

// Must be called before Feed and again for each further request, since a Beast parser handles one
// message only. The reader keeps a pointer to req, so req has to stay in place until the request
// has been read.
void RequestReader::Start(Request& req) {
  req.method.clear();
  req.url = URL{};
  req.requestURI.clear();
  req.protoMajor = 1;
  req.protoMinor = 1;
  req.header.Clear();
  req.host.clear();
  req.contentLength = 0;
  req.close = false;
  impl->req = &req;
  impl->scanned = 0;
  impl->err = RequestError::kNone;
  impl->parser.emplace(req, static_cast<std::size_t>(-1));
  // Without eager parsing put returns after the header, so Feed can report it before any body byte
  // is taken.
  impl->parser->eager(false);
  // No limit on the whole body is kept here; maxBody in Feed bounds a single piece only.
  impl->parser->body_limit(boost::none);
}

namespace {

// Whether the version of a request line that the parser refused is a well-formed "HTTP/x.y"
// other than 1.0 and 1.1. The version starts after the second blank: method and target hold none.
bool unsupportedVersion(std::string_view head) {
  // For "GET / HTTP/2.0" the ten bytes after the second blank are "HTTP/2.0" and the line end, so
  // the result is true. A longer version such as "HTTP/1.10" fails the line end test and counts as
  // malformed.
  std::size_t first = head.find(' ');
  std::size_t second = first == std::string_view::npos ? first : head.find(' ', first + 1);
  if (second == std::string_view::npos) return false;
  std::string_view v = head.substr(second + 1, 10);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (v.size() < 10 || v.substr(0, 5) != "HTTP/" || !digit(v[5]) || v[6] != '.' || !digit(v[7])) return false;
  if (v.substr(8, 2) != "\r\n") return false;
  return !(v[5] == '1' && (v[7] == '0' || v[7] == '1'));
}

RequestError mapHeadError(const beast::error_code& ec, std::string_view head) {
  if (ec == bhttp::error::header_limit) return RequestError::kHeaderTooLarge;
  if (ec == bhttp::error::bad_version) {
    return unsupportedVersion(head) ? RequestError::kUnsupportedVersion : RequestError::kBadRequest;
  }
  if (ec == bhttp::error::bad_field) return RequestError::kInvalidHeaderName;
  if (ec == bhttp::error::bad_value) return RequestError::kInvalidHeaderValue;
  return RequestError::kBadRequest;
}

}  // namespace

// Reports at most one event a call. The caller drops r.consumed bytes and passes the remainder
// again together with what arrives later; the bytes of an incomplete head stay unconsumed, and
// impl->scanned counts from their start. After an error each call returns kError until Start.
RequestReader::Result RequestReader::Feed(std::string_view bytes, std::size_t maxBody) {
  Result r;
  if (impl->err != RequestError::kNone) {
    r.event = Event::kError;
    return r;
  }
  Parser& p = *impl->parser;
  if (!p.got_some()) {
    // Empty lines before a request line are ignored (RFC 9112 section 2.2).
    while (r.consumed < bytes.size() && (bytes[r.consumed] == '\r' || bytes[r.consumed] == '\n')) ++r.consumed;
  }
  // A limit of zero would let the parser take no body bytes and never advance, so one byte is the
  // least.
  p.maxBody = maxBody == 0 ? 1 : maxBody;
  for (;;) {
    // Bytes after the end of the message stay unconsumed, as they belong to the next request. Done
    // tells this case from a real need for input.
    if (p.is_done()) {
      r.event = Event::kNeedMore;
      return r;
    }
    std::string_view rest = bytes.substr(r.consumed);
    bool inHead = !p.headerDone;
    if (inHead) {
      // The head goes to the parser only once it is whole: then what is wrong with it (or that it
      // is too large) does not depend on how the bytes were split. The input is cut at the limit,
      // which counts the request line and the fields together.
      std::size_t limit = impl->headerLimit;
      std::string_view window = rest.substr(0, limit);
      // The blank line may be split between two calls, so the search steps back three bytes. With
      // 100 bytes scanned it resumes at 97, where the first three bytes of the end mark may
      // already lie.
      std::size_t from = impl->scanned >= 3 ? impl->scanned - 3 : 0;
      std::size_t end = window.find("\r\n\r\n", from);
      if (end == std::string_view::npos) {
        impl->scanned = window.size();
        // A head that ends exactly at the limit is found above and passes; one byte more and its
        // end lies outside the window.
        if (rest.size() >= limit) {
          impl->err = RequestError::kHeaderTooLarge;
          r.event = Event::kError;
        }
        return r;
      }
      // Only the head: the parser must not lean on the bytes after it to judge the request line.
      rest = window.substr(0, end + 4);
      p.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limit, UINT32_MAX)));
    }
    p.piece = {};
    beast::error_code ec;
    std::size_t n = p.put(boost::asio::const_buffer(rest.data(), rest.size()), ec);
    r.consumed += n;
    if (p.err != RequestError::kNone || (ec && ec != bhttp::error::need_more)) {
      // The parser's own reason goes first: on_header_impl stops Beast with bad_value, which would
      // otherwise be mapped to an invalid header value.
      if (p.err != RequestError::kNone) {
        impl->err = p.err;
      } else {
        impl->err = inHead ? mapHeadError(ec, rest) : RequestError::kBadBody;
      }
      r.event = Event::kError;
      return r;
    }
    if (p.headerJustDone) {
      p.headerJustDone = false;
      r.event = Event::kHeader;
      return r;
    }
    if (!p.piece.empty()) {
      r.event = Event::kBody;
      // The piece points into the caller's bytes and is valid only as long as they are.
      r.body = p.piece;
      return r;
    }
    if (inHead && !p.headerDone && ec == bhttp::error::need_more && n == 0) {
      // The whole head is there and the parser still wants more: a request line cut short, such
      // as one whose version is missing.
      impl->err = RequestError::kBadRequest;
      r.event = Event::kError;
      return r;
    }
    // A pass that consumed bytes without an event, such as a chunk header, goes round again; one
    // that consumed nothing cannot get further without input.
    if (n == 0) {
      r.event = Event::kNeedMore;
      return r;
    }
  }
}

bool RequestReader::Done() const { return impl->parser && impl->parser->is_done(); }
RequestError RequestReader::Error() const { return impl->err; }
bool RequestReader::HasBody() const { return impl->parser->chunked() || impl->req->contentLength > 0; }
bool RequestReader::ExpectContinue() const { return impl->parser->expectContinue; }
bool RequestReader::ExpectOther() const { return impl->parser->expectOther; }

}  // namespace platform::http
