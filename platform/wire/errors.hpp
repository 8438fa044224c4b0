#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>

namespace platform::wire {

// Errors of the wire readers, as error codes of one category. The message of each is the text
// that an answer or a record shows for it; where that text has a variable part (a limit), the
// caller that knows the part writes the text, and the message reads without it.
enum class WireError {
  // A request that cannot be read. The message is the status line text of the server's answer.
  kHeaderTooLarge = 1,  // the request line and header block exceed the limit
  kBadRequest,          // malformed, no reason of its own
  kUnsupportedVersion,  // a well-formed version other than HTTP/1.0 and HTTP/1.1
  kMissingHost,         // HTTP/1.1 without Host
  kTooManyHosts,
  kMalformedHost,
  kInvalidHeaderName,
  kInvalidHeaderValue,
  kUnsupportedCoding,  // a transfer coding other than chunked before the final chunked

  // Chunked framing (ChunkedDecoder), of a request's body or an answer's: the reader that
  // reports one tells the side, and the record of an answer's reads as AnswerErrorText.
  kChunkLineTooLong,
  kBadChunkLineEnd,
  kChunkSizeTooLarge,
  kBadChunkSize,
  kBadChunkExtension,
  kBadChunkDataEnd,
  kTrailerTooLarge,
  kBadTrailerLineEnd,

  // An upstream answer (ResponseReader).
  kAnswerHeaderTooLarge,  // the record names the limit: see AnswerHeaderTooLargeText
  kBadStatusLine,
  kBadLineEnding,
  kBadField,
  kBadFieldValue,
  kBadContentLength,
  kLengthWithCoding,    // Content-Length together with Transfer-Encoding
  kClosedBeforeAnswer,  // the connection ended before a byte of the answer
  kClosedInsideHeader,  // the connection ended inside the header block
  kAnswerCutShort,      // the connection ended inside a body framed by length or chunks

  // Gzip decoding (GzipInflater).
  kGzipSetup,    // zlib could not set up its decoder
  kGzipCorrupt,  // the record names zlib's reason where zlib gives one: see GzipErrorText
  kGzipCutShort,

  // An absolute URL (ParseURL); the record names the URL: "parse \"<url>\": " and the message.
  kMissingScheme,
  kMissingURLHost,
  kInvalidHostCharacter,
  kInvalidURLEscape,
};

const std::error_category& WireCategory() noexcept;
inline std::error_code MakeErrorCode(WireError e) noexcept { return {static_cast<int>(e), WireCategory()}; }

// The record's text of an error of an answer reader (ResponseReader): a chunked framing error
// reads as a malformed answer, "malformed upstream answer: " and its message; any other error as
// its message (kAnswerHeaderTooLarge without its limit: see AnswerHeaderTooLargeText).
std::string AnswerErrorText(const std::error_code& err);

// The record's text of kAnswerHeaderTooLarge: "upstream answer header exceeds <limit> bytes".
std::string AnswerHeaderTooLargeText(std::size_t limit);

// The record's text of a gzip error: for kGzipCorrupt with zlib's reason, "gzip: " and the
// reason; else the message.
std::string GzipErrorText(const std::error_code& err, std::string_view zlibReason);

}  // namespace platform::wire

template <>
struct std::is_error_code_enum<platform::wire::WireError> : std::true_type {};

namespace platform::wire {
inline std::error_code make_error_code(WireError e) noexcept { return MakeErrorCode(e); }
}  // namespace platform::wire
