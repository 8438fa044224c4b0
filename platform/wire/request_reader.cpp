#include "platform/wire/request_reader.hpp"

#include "platform/wire/chunked.hpp"
#include "platform/wire/errors.hpp"
#include "platform/wire/escape.hpp"
#include "platform/wire/head.hpp"

#include <array>
#include <limits>
#include <optional>
#include <string>

namespace platform::wire {
namespace {

constexpr std::string_view kChunked = "chunked";
// The helpers below return this when they found nothing wrong: value 0, the value of no error.
constexpr WireError kNoError{};

// RFC 3986 authority characters without userinfo: unreserved, pct-encoded, sub-delims, ":",
// "[" and "]".
constexpr std::array<bool, 256> kHostChars = AlnumAnd("-._~%!$&'()*+,;=:[]");

bool validHost(std::string_view host) { return AllIn(kHostChars, host); }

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

bool parsePathAndQuery(std::string_view rest, URL& url) {
  std::size_t q = rest.find('?');
  std::string_view rawPath = rest.substr(0, q);
  if (q != std::string_view::npos) url.rawQuery.assign(rest.substr(q + 1));
  url.rawPath.assign(rawPath);
  return UnescapePath(rawPath, url.path);
}

}  // namespace

std::string RequestErrorText(const std::error_code& err) {
  bool answered = err.category() == WireCategory() && err.value() >= static_cast<int>(WireError::kHeaderTooLarge) &&
                  err.value() <= static_cast<int>(WireError::kUnsupportedCoding);
  return answered ? err.message() : std::string();
}

bool ParseRequestTarget(std::string_view method, std::string_view target, URL& url) {
  url.Clear();
  if (target.empty()) return false;
  if (target == "*") {
    // Both are empty here; push_back also keeps g++'s -Wrestrict quiet at -O3.
    url.path.push_back('*');
    url.rawPath.push_back('*');
    return true;
  }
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
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (!validHost(authority)) return false;
  url.host.assign(authority);
  if (authorityEnd == std::string_view::npos) return true;
  return parsePathAndQuery(rest.substr(authorityEnd), url);
}

namespace {

// A chunk-size line, and the trailer section of a chunked body (whose fields are dropped).
constexpr std::size_t kChunkLineLimit = 8192;
constexpr std::size_t kTrailerLimit = 8192;

// Request targets: anything visible, obs-text included; ParseRequestTarget judges the rest.
bool validTargetChars(std::string_view t) {
  for (char ch : t) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool expectIs100Continue(std::string_view v) { return EqualFold(v, "100-continue"); }

// What the head says beyond the request's own fields.
struct HeadFacts {
  int hosts = 0;
  bool sawLength = false;
  std::uint64_t length = 0;
  bool sawTransferEncoding = false;
  std::string transferEncoding;  // every Transfer-Encoding value, joined with ","
  bool connectionClose = false;
  bool connectionKeepAlive = false;
};

// The codings in order; the final one must be chunked, and chunked only once (RFC 9112
// section 6.3). Codings the server does not decode are refused as not implemented.
WireError checkTransferEncoding(std::string_view rest) {
  int count = 0, chunkedCount = 0;
  bool lastChunked = false;
  while (!rest.empty()) {
    std::size_t comma = rest.find(',');
    std::string_view coding = TrimBlanks(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    if (coding.empty()) continue;
    ++count;
    lastChunked = EqualFold(coding, kChunked);
    if (lastChunked) ++chunkedCount;
  }
  if (!lastChunked || chunkedCount != 1) return WireError::kBadRequest;
  if (count != 1) return WireError::kUnsupportedCoding;
  return kNoError;
}

WireError parseRequestLine(std::string_view line, RequestHead& req) {
  std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return WireError::kBadRequest;
  std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return WireError::kBadRequest;
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!IsToken(method) || target.empty() || !validTargetChars(target)) return WireError::kBadRequest;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !digit(version[5]) || version[6] != '.' ||
      !digit(version[7])) {
    return WireError::kBadRequest;
  }
  if (version[5] != '1' || (version[7] != '0' && version[7] != '1')) return WireError::kUnsupportedVersion;
  req.method.assign(method);
  req.requestURI.assign(target);
  req.protoMajor = 1;
  req.protoMinor = version[7] - '0';
  return kNoError;
}

// One field, its value already trimmed and unfolded.
WireError takeField(std::string_view name, std::string_view value, RequestHead& req, HeadFacts& facts) {
  if (EqualFold(name, "Host")) {
    if (facts.hosts++ == 0) req.host.assign(value);
    return kNoError;
  }
  if (EqualFold(name, "Content-Length")) {
    std::uint64_t n = 0;
    if (!ParseLengthValue(value, n)) return WireError::kBadRequest;
    if (facts.sawLength && n != facts.length) return WireError::kBadRequest;
    facts.sawLength = true;
    facts.length = n;
  } else if (EqualFold(name, "Transfer-Encoding")) {
    facts.sawTransferEncoding = true;
    if (!facts.transferEncoding.empty()) facts.transferEncoding.push_back(',');
    facts.transferEncoding.append(value);
  } else if (EqualFold(name, "Connection") || EqualFold(name, "Proxy-Connection")) {
    facts.connectionClose = facts.connectionClose || ListHasToken(value, "close");
    facts.connectionKeepAlive = facts.connectionKeepAlive || ListHasToken(value, "keep-alive");
  }
  req.header.AddToken(name, value);
  return kNoError;
}

// Reads a whole head, up to and including its empty line, into req.
WireError parseHead(std::string_view head, RequestHead& req, HeadFacts& facts) {
  std::string_view line;
  if (!NextHeadLine(head, line) || line.find('\r') != std::string_view::npos) return WireError::kBadRequest;
  if (WireError err = parseRequestLine(line, req); err != kNoError) return err;
  WireError refused = kNoError;
  FieldError err = ReadFields(head, [&](std::string_view name, std::string_view value) {
    refused = takeField(name, value, req, facts);
    return refused == kNoError;
  });
  switch (err) {
    case FieldError::kNone: return kNoError;
    case FieldError::kBadLine: return WireError::kBadRequest;
    case FieldError::kBadName: return WireError::kInvalidHeaderName;
    case FieldError::kBadValue: return WireError::kInvalidHeaderValue;
    case FieldError::kRefused: return refused;
  }
  return WireError::kBadRequest;
}

WireError checkHead(RequestHead& req, const HeadFacts& facts) {
  if (facts.sawLength && facts.sawTransferEncoding) return WireError::kBadRequest;
  if (!ParseRequestTarget(req.method, req.requestURI, req.url)) return WireError::kBadRequest;
  if (facts.hosts > 1) return WireError::kTooManyHosts;
  if (facts.hosts == 0 && req.protoMinor >= 1 && !req.MethodIs("CONNECT")) return WireError::kMissingHost;
  if (facts.hosts == 1 && !validHost(req.host)) return WireError::kMalformedHost;
  if (!req.url.host.empty()) req.host = req.url.host;
  if (facts.sawTransferEncoding) return checkTransferEncoding(facts.transferEncoding);
  // A length beyond the signed 64-bit range has no value here; it is no length at all.
  if (facts.length > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return WireError::kBadRequest;
  }
  return kNoError;
}

}  // namespace

struct RequestReader::Impl {
  std::size_t headerLimit;
  std::size_t scanned = 0;  // bytes of the head searched for its end so far
  bool headerDone = false;
  bool hasBody = false;
  bool expectContinue = false;
  bool expectOther = false;
  // The body: a chunked one is decoded, one of known length counted down.
  std::optional<ChunkedDecoder> chunks;
  std::uint64_t lengthLeft = 0;
  bool contentChunked = false;
  RequestHead* req = nullptr;
  std::error_code err;

  WireError readHead(std::string_view head);
};

RequestReader::RequestReader(std::size_t headerLimit) : impl(std::make_unique<Impl>()) {
  impl->headerLimit = headerLimit;
}

RequestReader::~RequestReader() = default;

void RequestReader::Start(RequestHead& req) {
  req.method.clear();
  req.url.Clear();
  req.requestURI.clear();
  req.protoMajor = 1;
  req.protoMinor = 1;
  req.header.Clear();
  req.host.clear();
  req.contentLength = 0;
  req.close = false;
  impl->req = &req;
  impl->scanned = 0;
  impl->headerDone = impl->hasBody = impl->expectContinue = impl->expectOther = false;
  impl->err.clear();
  impl->lengthLeft = 0;
  impl->contentChunked = false;
  if (impl->chunks) impl->chunks->Reset();
}

WireError RequestReader::Impl::readHead(std::string_view head) {
  RequestHead& r = *req;
  HeadFacts facts;
  // The fields take no more room than their lines; growing step by step would leave the steps
  // behind in the allocator.
  r.header.Reserve(head.size());
  if (WireError e = parseHead(head, r, facts); e != kNoError) return e;
  if (WireError e = checkHead(r, facts); e != kNoError) return e;
  // A head of many fields keeps only what its fields hold for as long as the request lives.
  constexpr std::size_t kSpareRoom = 64 * 1024;
  if (r.header.Capacity() - r.header.StoredBytes() > kSpareRoom) r.header.Compact();
  std::string_view expect = TrimBlanks(r.header.Get("Expect"));
  expectContinue = r.header.Has("Expect") && expectIs100Continue(expect);
  expectOther = !expect.empty() && !expectContinue;
  bool chunked = facts.sawTransferEncoding;
  r.contentLength = chunked ? -1 : static_cast<std::int64_t>(facts.length);
  bool keepAlive = r.protoMinor >= 1 ? !facts.connectionClose : facts.connectionKeepAlive && !facts.connectionClose;
  // An HTTP/1.0 message with Transfer-Encoding has faulty framing (RFC 9112 section 6.1).
  r.close = !keepAlive || (chunked && r.protoMinor == 0);
  hasBody = chunked || r.contentLength > 0;
  if (!hasBody) return kNoError;
  contentChunked = chunked;
  if (chunked) {
    if (!chunks) chunks.emplace(kChunkLineLimit, kTrailerLimit);
  } else {
    lengthLeft = facts.length;
  }
  return kNoError;
}

RequestReader::Result RequestReader::Feed(std::string_view bytes, std::size_t maxBody) {
  Result r;
  if (impl->err) {
    r.event = Event::kError;
    return r;
  }
  if (!impl->headerDone) {
    if (impl->scanned == 0) {
      // Empty lines before a request line are ignored (RFC 9112 section 2.2).
      while (r.consumed < bytes.size() && (bytes[r.consumed] == '\r' || bytes[r.consumed] == '\n')) ++r.consumed;
    }
    // The head is read only once it is whole: then what is wrong with it (or that it is too
    // large) does not depend on how the bytes were split. The limit counts the request line and
    // the fields together.
    std::string_view rest = bytes.substr(r.consumed);
    std::size_t limit = impl->headerLimit;
    std::string_view window = rest.substr(0, limit);
    std::size_t end = FindHeadEnd(window, impl->scanned >= 2 ? impl->scanned - 2 : 0);
    if (end == std::string_view::npos) {
      impl->scanned = window.size();
      if (rest.size() >= limit) {
        impl->err = WireError::kHeaderTooLarge;
        r.event = Event::kError;
      }
      return r;
    }
    if (WireError e = impl->readHead(window.substr(0, end)); e != kNoError) {
      impl->err = e;
      r.event = Event::kError;
      return r;
    }
    impl->headerDone = true;
    r.consumed += end;
    r.event = Event::kHeader;
    return r;
  }
  if (Done()) return r;
  std::size_t cap = maxBody == 0 ? 1 : maxBody;
  std::string_view rest = bytes.substr(r.consumed);
  if (!impl->hasBody || rest.empty()) return r;
  if (impl->lengthLeft > 0) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({impl->lengthLeft, rest.size(), cap}));
    impl->lengthLeft -= n;
    r.consumed += n;
    r.event = Event::kBody;
    r.body = rest.substr(0, n);
    return r;
  }
  ChunkedDecoder::Result c = impl->chunks->Feed(rest, cap);
  r.consumed += c.consumed;
  if (c.event == ChunkedDecoder::Event::kError) {
    impl->err = impl->chunks->Error();
    r.event = Event::kError;
  } else if (c.event == ChunkedDecoder::Event::kData) {
    r.event = Event::kBody;
    r.body = c.data;
  }
  // A trailer section's fields are not kept.
  if (c.event == ChunkedDecoder::Event::kDone) impl->chunks->Trailer().Clear();
  return r;
}

bool RequestReader::Done() const {
  if (!impl->headerDone) return false;
  if (!impl->hasBody) return true;
  return impl->contentChunked ? impl->chunks->Done() : impl->lengthLeft == 0;
}
std::error_code RequestReader::Error() const { return impl->err; }
bool RequestReader::HasBody() const { return impl->hasBody; }
bool RequestReader::ExpectContinue() const { return impl->expectContinue; }
bool RequestReader::ExpectOther() const { return impl->expectOther; }

}  // namespace platform::wire
