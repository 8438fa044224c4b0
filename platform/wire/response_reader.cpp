#include "platform/wire/response_reader.hpp"

#include <algorithm>
#include <limits>

#include "platform/wire/head.hpp"

namespace platform::wire {
namespace {

constexpr std::size_t kChunkLineLimit = 64 * 1024;

bool digit(char c) { return c >= '0' && c <= '9'; }

// "HTTP/1.x NNN reason": the version as 10 * 1 + x and the code; false when malformed. The
// reason may be missing, with or without the blank before it.
bool parseStatusLine(std::string_view line, int& version, int& status) {
  if (line.size() < 12 || line.substr(0, 5) != "HTTP/" || !digit(line[5]) || line[6] != '.' || !digit(line[7]) ||
      line[8] != ' ' || !digit(line[9]) || !digit(line[10]) || !digit(line[11])) {
    return false;
  }
  std::string_view reason = line.substr(12);
  if (!reason.empty() && reason.front() != ' ') return false;
  if (!ValidFieldValue(reason)) return false;
  // HTTP/1.0 and HTTP/1.1 only: no other version frames its messages this way.
  if (line[5] != '1' || (line[7] != '0' && line[7] != '1')) return false;
  version = (line[5] - '0') * 10 + (line[7] - '0');
  status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
  // Three digits from 000 to 099 are no status code (RFC 9110 section 15).
  return status >= 100;
}

// The codings in order: whether the final one is chunked.
bool finalCodingChunked(std::string_view codings) {
  bool last = false;
  while (!codings.empty()) {
    std::size_t comma = codings.find(',');
    std::string_view coding = TrimBlanks(codings.substr(0, comma));
    if (!coding.empty()) last = EqualFold(coding, "chunked");
    if (comma == std::string_view::npos) break;
    codings.remove_prefix(comma + 1);
  }
  return last;
}

}  // namespace

ResponseReader::ResponseReader(std::size_t headerLimit) : headerLimit(headerLimit) { Reset(false); }

ResponseReader::~ResponseReader() = default;

void ResponseReader::Reset(bool noBodyAnswer) {
  noBody = noBodyAnswer;
  headerDone = done = failed = gotSome = false;
  scanned = 0;
  status = version = 0;
  framing = Framing::kNone;
  length = -1;
  left = 0;
  keepAlive = false;
  clearFields();
  if (chunks) chunks->Reset();
  error.clear();
}

void ResponseReader::clearFields() {
  header.Clear();
  gzipEncoded = false;
  hopConnection.clear();
  hopTrailer.clear();
}

void ResponseReader::fail(std::error_code why) {
  failed = true;
  error = why;
}

ResponseReader::Result ResponseReader::failWith(std::error_code why) {
  fail(why);
  Result r;
  r.event = Event::kError;
  return r;
}

bool ResponseReader::over(Result& r) const {
  if (!failed && !done) return false;
  r.event = failed ? Event::kError : Event::kDone;
  return true;
}

ResponseReader::Result ResponseReader::Feed(std::string_view bytes) {
  Result r;
  if (over(r)) return r;
  if (bytes.empty()) return r;
  gotSome = true;
  if (!headerDone) return readHead(bytes);
  switch (framing) {
    case Framing::kChunked: return feedChunks(bytes);
    case Framing::kLength: {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, bytes.size()));
      left -= n;
      if (left == 0) done = true;
      r.consumed = n;
      r.event = Event::kBody;
      r.body = bytes.substr(0, n);
      return r;
    }
    case Framing::kUntilClose:
      r.consumed = bytes.size();
      r.event = Event::kBody;
      r.body = bytes;
      return r;
    case Framing::kNone: break;
  }
  done = true;
  r.event = Event::kDone;
  return r;
}

// The head is judged only once it is whole and within the limit, the status line and the fields
// together: then what is wrong with it does not depend on how its bytes arrived. Most heads come
// whole with the first bytes, and one pass reads them; only when it fails is the head's end looked
// for first and the head read again, which gives the same answer for the same whole head.
ResponseReader::Result ResponseReader::readHead(std::string_view bytes) {
  std::string_view window = bytes.substr(0, headerLimit);
  HeadFacts facts;
  if (scanned == 0) {
    std::string_view rest = window;
    if (!parseHead(rest, facts)) return headRead(window.size() - rest.size(), facts);
    clearFields();
    facts = HeadFacts();
  }
  std::size_t end = FindHeadEnd(window, scanned >= 2 ? scanned - 2 : 0);
  if (end == std::string_view::npos) {
    scanned = window.size();
    if (bytes.size() >= headerLimit) {
      return failWith(WireError::kAnswerHeaderTooLarge);
    }
    return Result();
  }
  std::string_view head = window.substr(0, end);
  header.Reserve(end);
  if (std::error_code why = parseHead(head, facts)) return failWith(why);
  return headRead(end, facts);
}

// Reads the status line and the fields from the start of head, up to and with the empty line
// that ends them; head keeps what follows.
std::error_code ResponseReader::parseHead(std::string_view& head, HeadFacts& facts) {
  std::string_view line;
  if (!NextHeadLine(head, line) || !parseStatusLine(line, version, status)) return WireError::kBadStatusLine;
  std::error_code why;
  FieldError err = ReadFieldsFrom(head, [&](std::string_view name, std::string_view value) {
    if (EqualFold(name, "Content-Length")) {
      std::uint64_t n = 0;
      if (!ParseLengthValue(value, n) || (facts.sawLength && n != facts.declared) ||
          n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        why = WireError::kBadContentLength;
        return false;
      }
      facts.sawLength = true;
      facts.declared = n;
    } else if (EqualFold(name, "Transfer-Encoding")) {
      facts.sawCoding = true;
      facts.chunked = finalCodingChunked(value);
    } else if (EqualFold(name, "Connection") || EqualFold(name, "Proxy-Connection")) {
      facts.close = facts.close || ListHasToken(value, "close");
      facts.keepAliveToken = facts.keepAliveToken || ListHasToken(value, "keep-alive");
    } else if (!facts.sawEncoding && EqualFold(name, "Content-Encoding")) {
      facts.sawEncoding = true;
      gzipEncoded = EqualFold(value, "gzip");
    }
    if (hopApart && IsHopByHop(name)) {
      if (EqualFold(name, "Connection")) {
        if (!facts.sawConnection) hopConnection.assign(value);
        facts.sawConnection = true;
      } else if (EqualFold(name, "Trailer")) {
        if (!hopTrailer.empty()) hopTrailer.push_back(',');
        hopTrailer.append(value);
      }
      return true;
    }
    header.AddToken(name, value);
    return true;
  });
  switch (err) {
    case FieldError::kNone: break;
    case FieldError::kBadLine: return WireError::kBadLineEnding;
    case FieldError::kBadName: return WireError::kBadField;
    case FieldError::kBadValue: return WireError::kBadFieldValue;
    case FieldError::kRefused: return why;
  }
  // Both framings at once could be read two ways (RFC 9112 section 6.3).
  if (facts.sawLength && facts.sawCoding) return WireError::kLengthWithCoding;
  return {};
}

ResponseReader::Result ResponseReader::headRead(std::size_t end, const HeadFacts& facts) {
  constexpr std::size_t kSpareRoom = 64 * 1024;
  if (header.Capacity() - header.StoredBytes() > kSpareRoom) header.Compact();

  Result r;
  headerDone = true;
  r.consumed = end;
  r.event = Event::kHeader;
  bool bodyless = noBody || status < 200 || status == 204 || status == 304;
  if (facts.sawLength) length = static_cast<std::int64_t>(facts.declared);
  if (bodyless) {
    framing = Framing::kNone;
  } else if (facts.sawCoding) {
    framing = facts.chunked ? Framing::kChunked : Framing::kUntilClose;
    if (facts.chunked && !chunks) chunks.emplace(kChunkLineLimit, headerLimit);
  } else if (facts.sawLength) {
    framing = Framing::kLength;
    left = facts.declared;
  } else {
    framing = Framing::kUntilClose;
  }
  if (framing == Framing::kNone || (framing == Framing::kLength && left == 0)) done = true;
  bool persistent = version >= 11 ? !facts.close : facts.keepAliveToken && !facts.close;
  keepAlive = persistent && framing != Framing::kUntilClose;
  return r;
}

ResponseReader::Result ResponseReader::feedChunks(std::string_view bytes) {
  ChunkedDecoder::Result c = chunks->Feed(bytes);
  Result r;
  r.consumed = c.consumed;
  switch (c.event) {
    case ChunkedDecoder::Event::kNeedMore: break;
    case ChunkedDecoder::Event::kData:
      r.event = Event::kBody;
      r.body = c.data;
      break;
    case ChunkedDecoder::Event::kDone:
      done = true;
      r.event = Event::kDone;
      break;
    case ChunkedDecoder::Event::kError:
      fail(chunks->Error());
      r.event = Event::kError;
      break;
  }
  return r;
}

ResponseReader::Result ResponseReader::Finish() {
  Result r;
  if (over(r)) return r;
  if (!gotSome) return failWith(WireError::kClosedBeforeAnswer);
  if (!headerDone) return failWith(WireError::kClosedInsideHeader);
  if (framing != Framing::kUntilClose) return failWith(WireError::kAnswerCutShort);
  done = true;
  r.event = Event::kDone;
  return r;
}

void ResponseReader::SkipBody(std::uint64_t n) {
  n = std::min(n, LengthLeft());
  left -= n;
  if (headerDone && framing == Framing::kLength && left == 0) done = true;
}

bool ResponseReader::KeepAlive() const { return headerDone && keepAlive; }

std::int64_t ResponseReader::ContentLength() const { return headerDone ? length : -1; }

bool ResponseReader::Chunked() const { return headerDone && framing == Framing::kChunked; }

}  // namespace platform::wire
