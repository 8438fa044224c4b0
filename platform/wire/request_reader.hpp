#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/wire/errors.hpp"
#include "platform/wire/request_head.hpp"

namespace platform::wire {

// The status text of the server's own answer to a request that could not be read, err's message
// (a WireError from kHeaderTooLarge to kUnsupportedCoding), such as "400 Bad Request: missing
// required Host header". Empty for no error and for an error of the chunked body, which gets
// no answer.
std::string RequestErrorText(const std::error_code& err);

// Fills url from a request target and method: origin form ("/a%20b?x=1"), absolute form
// ("http://host/a"), authority form for CONNECT ("host:443") and "*". Returns false when the
// target is none of these or holds a bad percent-escape.
bool ParseRequestTarget(std::string_view method, std::string_view target, URL& url);

// Reads HTTP/1.0 and HTTP/1.1 requests from bytes, one after another: the request line and
// header block (bounded by headerLimit bytes together), then the body, streamed in pieces
// (Content-Length or chunked; trailer fields of a chunked body are read and dropped). Framing
// follows RFC 9112 section 6: Transfer-Encoding together with Content-Length, differing
// Content-Length values, and a Transfer-Encoding whose final coding is not chunked are errors.
// Holds parse state only; not synchronised.
class RequestReader {
 public:
  enum class Event {
    kNeedMore,  // all of the input up to consumed is taken; feed more bytes
    kHeader,    // the request line and header are read into the request given to Start
    kBody,      // body holds a piece of the body (a view into the input)
    kError,     // Error() tells why; the reader is done
  };
  struct Result {
    std::size_t consumed = 0;
    Event event = Event::kNeedMore;
    std::string_view body;
  };

  explicit RequestReader(std::size_t headerLimit);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Begins a new request whose fields are written into req (method, url, requestURI, version,
  // header without Host, host, contentLength, close). req must outlive the reading of it.
  void Start(RequestHead& req);

  // Takes bytes; the caller keeps what was not consumed and feeds it again with more appended.
  // A body piece is at most maxBody bytes long.
  Result Feed(std::string_view bytes, std::size_t maxBody = static_cast<std::size_t>(-1));

  // The request, body included, has been read to its end.
  bool Done() const;
  // After kError: why. Every error ends the connection: a WireError of the head (kHeaderTooLarge
  // to kUnsupportedCoding), or one of the chunked body (kChunkLineTooLong to kBadTrailerLineEnd).
  std::error_code Error() const;
  // After kHeader: the request has a body to read (Content-Length above 0, or chunked).
  bool HasBody() const;
  // After kHeader: "Expect: 100-continue", or another non-empty Expect.
  bool ExpectContinue() const;
  bool ExpectOther() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace platform::wire
