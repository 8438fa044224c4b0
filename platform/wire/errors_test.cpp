#include "platform/wire/errors.hpp"

#include <string>
#include <system_error>
#include <utility>

#include <gtest/gtest.h>

namespace platform::wire {
namespace {

// The messages are the texts that answers and records show: every one spelled out.
TEST(WireCategory, MessagesAreTheTextsOfAnswersAndRecords) {
  const std::pair<WireError, std::string> cases[] = {
      {WireError::kHeaderTooLarge, "431 Request Header Fields Too Large"},
      {WireError::kBadRequest, "400 Bad Request"},
      {WireError::kUnsupportedVersion, "400 Bad Request: unsupported protocol version"},
      {WireError::kMissingHost, "400 Bad Request: missing required Host header"},
      {WireError::kTooManyHosts, "400 Bad Request: too many Host headers"},
      {WireError::kMalformedHost, "400 Bad Request: malformed Host header"},
      {WireError::kInvalidHeaderName, "400 Bad Request: invalid header name"},
      {WireError::kInvalidHeaderValue, "400 Bad Request: invalid header value"},
      {WireError::kUnsupportedCoding, "501 Not Implemented"},
      {WireError::kChunkLineTooLong, "chunk size line too long"},
      {WireError::kBadChunkLineEnd, "bad chunk line end"},
      {WireError::kChunkSizeTooLarge, "chunk size too large"},
      {WireError::kBadChunkSize, "bad chunk size"},
      {WireError::kBadChunkExtension, "bad chunk extension"},
      {WireError::kBadChunkDataEnd, "bad chunk data end"},
      {WireError::kTrailerTooLarge, "trailer section too large"},
      {WireError::kBadTrailerLineEnd, "bad trailer line end"},
      {WireError::kBadStatusLine, "malformed upstream answer: bad status line"},
      {WireError::kBadLineEnding, "malformed upstream answer: bad line ending"},
      {WireError::kBadField, "malformed upstream answer: bad field"},
      {WireError::kBadFieldValue, "malformed upstream answer: bad field value"},
      {WireError::kBadContentLength, "malformed upstream answer: bad Content-Length"},
      {WireError::kLengthWithCoding, "malformed upstream answer: Content-Length with Transfer-Encoding"},
      {WireError::kClosedBeforeAnswer, "upstream closed the connection before answering"},
      {WireError::kClosedInsideHeader, "malformed upstream answer: the connection closed inside the header"},
      {WireError::kAnswerCutShort, "upstream answer body cut short: partial message"},
      {WireError::kGzipSetup, "gzip: cannot set up the decoder"},
      {WireError::kGzipCorrupt, "gzip: invalid compressed data"},
      {WireError::kGzipCutShort, "gzip: unexpected end of compressed data"},
      {WireError::kMissingScheme, "missing or malformed scheme"},
      {WireError::kMissingURLHost, "missing host"},
      {WireError::kInvalidHostCharacter, "invalid character in host"},
      {WireError::kInvalidURLEscape, "invalid URL escape"},
  };
  for (const auto& [code, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(std::error_code(code).message(), text);
  }
}

// An answer's chunked framing error reads as a malformed answer; its other errors as they are.
TEST(WireCategory, AnswerErrorTexts) {
  const std::pair<std::error_code, std::string> cases[] = {
      {WireError::kChunkLineTooLong, "malformed upstream answer: chunk size line too long"},
      {WireError::kBadChunkLineEnd, "malformed upstream answer: bad chunk line end"},
      {WireError::kChunkSizeTooLarge, "malformed upstream answer: chunk size too large"},
      {WireError::kBadChunkSize, "malformed upstream answer: bad chunk size"},
      {WireError::kBadChunkExtension, "malformed upstream answer: bad chunk extension"},
      {WireError::kBadChunkDataEnd, "malformed upstream answer: bad chunk data end"},
      {WireError::kTrailerTooLarge, "malformed upstream answer: trailer section too large"},
      {WireError::kBadTrailerLineEnd, "malformed upstream answer: bad trailer line end"},
      {WireError::kBadStatusLine, "malformed upstream answer: bad status line"},
      {WireError::kClosedBeforeAnswer, "upstream closed the connection before answering"},
      {WireError::kAnswerCutShort, "upstream answer body cut short: partial message"},
      // Another category whose value is that of a chunked error.
      {std::error_code(static_cast<int>(WireError::kBadChunkSize), std::generic_category()),
       std::generic_category().message(static_cast<int>(WireError::kBadChunkSize))},
  };
  for (const auto& [code, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(AnswerErrorText(code), text);
  }
}

TEST(WireCategory, EdgeTextsWithTheirVariablePart) {
  EXPECT_EQ(AnswerHeaderTooLargeText(128), "upstream answer header exceeds 128 bytes");
  EXPECT_EQ(GzipErrorText(WireError::kGzipCorrupt, "incorrect header check"), "gzip: incorrect header check");
  EXPECT_EQ(GzipErrorText(WireError::kGzipCorrupt, ""), "gzip: invalid compressed data");
  EXPECT_EQ(GzipErrorText(WireError::kGzipCutShort, "ignored"), "gzip: unexpected end of compressed data");
}

}  // namespace
}  // namespace platform::wire
