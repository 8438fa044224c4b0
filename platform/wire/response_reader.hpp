#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/wire/chunked.hpp"
#include "platform/wire/errors.hpp"
#include "platform/wire/header.hpp"

namespace platform::wire {

// Reads one HTTP/1.x answer from bytes pushed into it; no I/O. The caller keeps the bytes that
// were not consumed and offers them again, with more appended, on the next Feed. The header
// block must arrive whole before it is parsed, so the caller's buffer must be able to hold it
// (up to the limit). Body pieces point into the bytes given to Feed and stay valid only as long
// as those bytes do. Trailer fields of a chunked answer are collected apart from the header.
// Not synchronised; one answer at a time (Reset starts the next).
class ResponseReader {
 public:
  enum class Event {
    kNeedMore,  // feed more bytes (or Finish when the connection ended)
    kHeader,    // the header block is complete: Status, Header, KeepAlive are set
    kBody,      // one piece of the body in Result::body
    kDone,      // the answer is complete, trailers included
    kError,     // malformed or too large; Error says why. Nothing more can be fed.
  };
  struct Result {
    std::size_t consumed = 0;
    Event event = Event::kNeedMore;
    std::string_view body;
  };

  // headerLimit bounds the status line and header block together.
  explicit ResponseReader(std::size_t headerLimit);
  ~ResponseReader();
  ResponseReader(const ResponseReader&) = delete;
  ResponseReader& operator=(const ResponseReader&) = delete;

  // Prepares for a new answer. noBody marks the answer to a HEAD request, which has no body
  // whatever its header says.
  void Reset(bool noBody);
  // From the next head on, fields with a hop-by-hop name (kHopByHop) stay out of Header: of
  // them, only the first "Connection" value and the "Trailer" values are kept, for a relay of
  // the answer.
  void KeepHopByHopApart(bool on) { hopApart = on; }

  // Parses from the start of bytes. Each call reports at most one event.
  Result Feed(std::string_view bytes);
  // Marks the end of the connection: completes an answer delimited by the close, else an error.
  Result Finish();

  int Status() const { return status; }
  int Version() const { return version; }  // 10 or 11
  wire::Header& Header() { return header; }
  wire::Header& Trailer() { return chunks ? chunks->Trailer() : noTrailer; }
  bool HeaderDone() const { return headerDone; }
  bool IsDone() const { return done; }
  // Valid once the header is done: whether the connection may carry another request after this
  // answer (HTTP/1.1 without "close", or HTTP/1.0 with "keep-alive"; never for a body that ends
  // with the connection).
  bool KeepAlive() const;
  // With KeepHopByHopApart, once the header is done: the first "Connection" value ("" when
  // there is none), and every "Trailer" value joined with ",".
  std::string_view HopConnection() const { return hopConnection; }
  std::string_view HopTrailer() const { return hopTrailer; }
  // Once the header is done: whether its first "Content-Encoding" value is "gzip", in any
  // letter case.
  bool GzipEncoded() const { return gzipEncoded; }
  // The declared body length, or -1 when the header gives none.
  std::int64_t ContentLength() const;
  bool Chunked() const;
  // Of a body by length whose header is done: the bytes still to come; 0 for any other framing.
  std::uint64_t LengthLeft() const { return headerDone && framing == Framing::kLength ? left : 0; }
  // Counts n of those bytes (at most LengthLeft) as taken without passing through Feed, for a
  // body moved on unread; the answer is done once none is left.
  void SkipBody(std::uint64_t n);
  // After kError: a WireError of an answer (kAnswerHeaderTooLarge to kAnswerCutShort) or of its
  // chunked framing (kChunkLineTooLong to kBadTrailerLineEnd); its record reads as AnswerErrorText.
  const std::error_code& Error() const { return error; }

 private:
  enum class Framing { kNone, kLength, kChunked, kUntilClose };
  // Sets the event of a reader that has failed or finished already; false when it has not.
  bool over(Result& r) const;
  void fail(std::error_code why);
  Result failWith(std::error_code why);
  // What the fields of a head say about its framing.
  struct HeadFacts {
    bool sawLength = false;
    bool sawCoding = false;
    bool chunked = false;
    bool close = false;
    bool keepAliveToken = false;
    bool sawConnection = false;
    bool sawEncoding = false;
    std::uint64_t declared = 0;
  };
  Result readHead(std::string_view bytes);
  void clearFields();
  std::error_code parseHead(std::string_view& head, HeadFacts& facts);
  Result headRead(std::size_t end, const HeadFacts& facts);
  Result feedChunks(std::string_view bytes);

  std::size_t headerLimit;
  std::size_t scanned = 0;  // bytes searched for the head's end so far
  bool noBody = false;
  bool headerDone = false;
  bool done = false;
  bool failed = false;
  bool gotSome = false;
  bool keepAlive = false;
  bool hopApart = false;
  bool gzipEncoded = false;
  int status = 0;
  int version = 0;
  Framing framing = Framing::kNone;
  std::int64_t length = -1;  // declared
  std::uint64_t left = 0;    // of a body by length
  wire::Header header;
  std::string hopConnection;
  std::string hopTrailer;
  // Trailer fields that may not be merged are dropped instead of failing a complete answer.
  // Made for the first chunked answer only.
  std::optional<ChunkedDecoder> chunks;
  wire::Header noTrailer;  // the trailer of an answer that is not chunked: always empty
  std::error_code error;
};

}  // namespace platform::wire
