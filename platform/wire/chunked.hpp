#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <system_error>

#include "platform/wire/errors.hpp"
#include "platform/wire/header.hpp"

namespace platform::wire {

// Decodes a chunked body (RFC 9112 section 7.1) from bytes pushed into it; no I/O. The caller
// keeps what was not consumed and offers it again with more appended. Chunk extensions are
// skipped. Trailer fields that may not be merged into a header (RFC 9110 section 6.5.1: framing,
// routing, authentication, controls and the like) or that are not well formed are dropped, and
// the rest are collected; the framing itself (sizes, CRLFs) is checked strictly.
class ChunkedDecoder {
 public:
  enum class Event {
    kNeedMore,
    kData,   // data holds a piece of a chunk (a view into the bytes fed)
    kDone,   // the last chunk and the trailer section are read
    kError,  // malformed; Error() says why (a chunked WireError)
  };
  struct Result {
    std::size_t consumed = 0;
    Event event = Event::kNeedMore;
    std::string_view data;
  };

  // lineLimit bounds one chunk-size line; trailerLimit the trailer section.
  ChunkedDecoder(std::size_t lineLimit, std::size_t trailerLimit);

  void Reset();
  // A piece of data is at most maxData bytes long.
  Result Feed(std::string_view bytes, std::size_t maxData = static_cast<std::size_t>(-1));
  bool Done() const { return state == State::kDone; }
  wire::Header& Trailer() { return trailer; }
  const std::error_code& Error() const { return error; }

  // Whether a trailer field of this name is dropped.
  static bool Forbidden(std::string_view name);

 private:
  enum class State { kSize, kData, kDataEnd, kTrailer, kDone, kError };
  Result fail(Result r, WireError why);

  std::size_t lineLimit, trailerLimit;
  State state = State::kSize;
  std::uint64_t left = 0;  // of the current chunk
  std::size_t trailerBytes = 0;
  wire::Header trailer;
  std::error_code error;
};

}  // namespace platform::wire
