#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "platform/wire/header.hpp"

namespace platform::wire {

// How the body of an answer is delimited on the wire.
enum class BodyFraming {
  kNone,        // no body: HEAD, 1xx, 204, 304
  kLength,      // Content-Length
  kChunked,     // chunked transfer coding (HTTP/1.1)
  kUntilClose,  // the body ends when the connection closes
};

// What the server knows when the header block of an answer is settled.
struct AnswerInfo {
  int status = 200;
  int protoMinor = 1;         // of the request: HTTP/1.0 or HTTP/1.1
  bool head = false;          // the request method is HEAD
  bool finished = false;      // the handler has returned, so body is the whole body
  std::string_view body;      // the body written so far and not yet sent
  bool requestClose = false;  // the client asked to close, or HTTP/1.0 without keep-alive
  bool bodyUnread = false;    // the request body was not read to its end
  std::string_view date;      // the Date value to add when the header has none
  bool lateTrailers = false;  // trailer fields were set after the status: they follow the body
};

struct Framing {
  BodyFraming body = BodyFraming::kNone;
  std::int64_t length = -1;  // for kLength: the number of body bytes the header declares
  bool close = false;        // the connection ends after this answer
  bool trailers = false;     // trailer fields follow the last chunk
};

// A Content-Length value as a number, or -1 when it is not a plain decimal number.
std::int64_t ParseContentLength(std::string_view v);

// Whether an answer with this status may carry a body: not 1xx, 204 or 304.
bool BodyAllowedForStatus(int status);

// Appends "HTTP/1.x NNN Reason\r\n"; a code without a reason phrase gets "NNN status code NNN".
void AppendStatusLine(std::string& out, int protoMinor, int status);

// Appends t in the IMF-fixdate form of RFC 9110 section 5.6.7, "Sun, 06 Nov 1994 08:49:37 GMT".
void AppendHTTPDate(std::string& out, std::time_t t);

// Settles the framing of an answer from the header the handler set and appends the status line
// and header block to out. Added as needed: Date, Content-Type (sniffed from info.body, when the
// status allows a body), Content-Length (when the handler finished and set none),
// Transfer-Encoding: chunked, and Connection: close or keep-alive. A Content-Length of the handler
// is used as given. Header lines go out sorted by name, one per value, CR and LF in values turned
// into blanks; names that are not tokens and names with kTrailerPrefix are left out. Trailers are
// announced by a "Trailer" header or a kTrailerPrefix name and are sent to HTTP/1.1 clients only,
// chunked. Pure.
Framing AppendAnswerHead(std::string& out, const Header& header, const AnswerInfo& info);

// Appends the chunk-size line of a chunk of n bytes (n > 0).
void AppendChunkHeader(std::string& out, std::size_t n);

// Appends the last chunk and the trailer fields: the names announced in the "Trailer" values of
// announced, and every name with kTrailerPrefix in current (without the prefix), with the values
// that current holds for them.
void AppendLastChunk(std::string& out, const Header& announced, const Header& current);

}  // namespace platform::wire
