#include "platform/wire/chunked.hpp"

#include "platform/wire/head.hpp"

#include <algorithm>
#include <array>

namespace platform::wire {
namespace {

constexpr std::string_view kForbidden[] = {
    "Age",
    "Authorization",
    "Cache-Control",
    "Connection",
    "Content-Encoding",
    "Content-Length",
    "Content-Range",
    "Content-Type",
    "Cookie",
    "Date",
    "Expect",
    "Expires",
    "Host",
    "Keep-Alive",
    "Location",
    "Max-Forwards",
    "Pragma",
    "Proxy-Authenticate",
    "Proxy-Authorization",
    "Proxy-Connection",
    "Range",
    "Retry-After",
    "Set-Cookie",
    "Te",
    "Trailer",
    "Transfer-Encoding",
    "Upgrade",
    "Vary",
    "Warning",
    "Www-Authenticate",
};

// The next line of bytes without its CRLF; npos in end while it is not whole. A CR or LF that is
// not part of the CRLF makes bad true.
std::string_view takeLine(std::string_view bytes, std::size_t& end, bool& bad) {
  std::size_t lf = bytes.find('\n');
  if (lf == std::string_view::npos) {
    end = std::string_view::npos;
    return {};
  }
  end = lf + 1;
  std::string_view line;
  bad = !NextHeadLine(bytes, line) || line.find('\r') != std::string_view::npos;
  return line;
}

}  // namespace

ChunkedDecoder::ChunkedDecoder(std::size_t lineLimit, std::size_t trailerLimit)
    : lineLimit(lineLimit), trailerLimit(trailerLimit) {}

void ChunkedDecoder::Reset() {
  state = State::kSize;
  left = 0;
  trailerBytes = 0;
  trailer.Clear();
  error.clear();
}

bool ChunkedDecoder::Forbidden(std::string_view name) {
  return std::any_of(std::begin(kForbidden), std::end(kForbidden),
                     [&](std::string_view f) { return EqualFold(f, name); });
}

ChunkedDecoder::Result ChunkedDecoder::fail(Result r, WireError why) {
  state = State::kError;
  error = why;
  r.event = Event::kError;
  return r;
}

ChunkedDecoder::Result ChunkedDecoder::Feed(std::string_view bytes, std::size_t maxData) {
  Result r;
  for (;;) {
    std::string_view rest = bytes.substr(r.consumed);
    switch (state) {
      case State::kError: r.event = Event::kError; return r;
      case State::kDone: r.event = Event::kDone; return r;
      case State::kSize: {
        std::size_t end = 0;
        bool bad = false;
        std::string_view line = takeLine(rest, end, bad);
        // Whether a line is too long must not depend on how its bytes arrive.
        if (end == std::string_view::npos) {
          if (rest.size() >= lineLimit) return fail(r, WireError::kChunkLineTooLong);
          return r;
        }
        if (end > lineLimit) return fail(r, WireError::kChunkLineTooLong);
        if (bad) return fail(r, WireError::kBadChunkLineEnd);
        std::size_t digits = 0;
        std::uint64_t size = 0;
        for (; digits < line.size() && HexDigitValue(line[digits]) >= 0; ++digits) {
          if (size >> 60) return fail(r, WireError::kChunkSizeTooLarge);
          size = size * 16 + static_cast<std::uint64_t>(HexDigitValue(line[digits]));
        }
        if (digits == 0) return fail(r, WireError::kBadChunkSize);
        std::string_view ext = TrimBlanks(line.substr(digits));
        if (!ext.empty() && ext.front() != ';') return fail(r, WireError::kBadChunkSize);
        if (!ValidFieldValue(ext)) return fail(r, WireError::kBadChunkExtension);
        r.consumed += end;
        left = size;
        state = size == 0 ? State::kTrailer : State::kData;
        break;
      }
      case State::kData: {
        if (rest.empty()) return r;
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({left, rest.size(), maxData}));
        left -= n;
        if (left == 0) state = State::kDataEnd;
        r.consumed += n;
        r.event = Event::kData;
        r.data = rest.substr(0, n);
        return r;
      }
      case State::kDataEnd:
        if (rest.size() < 2) return r;
        if (rest[0] != '\r' || rest[1] != '\n') return fail(r, WireError::kBadChunkDataEnd);
        r.consumed += 2;
        state = State::kSize;
        break;
      case State::kTrailer: {
        std::size_t end = 0;
        bool bad = false;
        std::string_view line = takeLine(rest, end, bad);
        if (end == std::string_view::npos) {
          if (trailerBytes + rest.size() >= trailerLimit) return fail(r, WireError::kTrailerTooLarge);
          return r;
        }
        trailerBytes += end;
        if (trailerBytes > trailerLimit) return fail(r, WireError::kTrailerTooLarge);
        if (bad) return fail(r, WireError::kBadTrailerLineEnd);
        r.consumed += end;
        if (line.empty()) {
          state = State::kDone;
          break;
        }
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) break;  // not a field: dropped
        std::string_view name = line.substr(0, colon);
        std::string_view value = line.substr(colon + 1);
        if (!IsToken(name) || !ValidFieldValue(value) || Forbidden(name)) break;
        trailer.Add(name, TrimBlanks(value));
        break;
      }
    }
  }
}

}  // namespace platform::wire
