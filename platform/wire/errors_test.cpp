#include "platform/wire/errors.hpp"

#include <string>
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
      {WireError::kAnswerChunkLineTooLong, "malformed upstream answer: chunk size line too long"},
      {WireError::kAnswerBadChunkLineEnd, "malformed upstream answer: bad chunk line end"},
      {WireError::kAnswerChunkSizeTooLarge, "malformed upstream answer: chunk size too large"},
      {WireError::kAnswerBadChunkSize, "malformed upstream answer: bad chunk size"},
      {WireError::kAnswerBadChunkExtension, "malformed upstream answer: bad chunk extension"},
      {WireError::kAnswerBadChunkDataEnd, "malformed upstream answer: bad chunk data end"},
      {WireError::kAnswerTrailerTooLarge, "malformed upstream answer: trailer section too large"},
      {WireError::kAnswerBadTrailerLineEnd, "malformed upstream answer: bad trailer line end"},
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

TEST(WireCategory, AnswerChunkErrorKeepsTheReason) {
  const std::pair<WireError, WireError> cases[] = {
      {WireError::kChunkLineTooLong, WireError::kAnswerChunkLineTooLong},
      {WireError::kBadChunkSize, WireError::kAnswerBadChunkSize},
      {WireError::kBadTrailerLineEnd, WireError::kAnswerBadTrailerLineEnd},
  };
  for (const auto& [chunk, answer] : cases) EXPECT_EQ(AnswerChunkError(chunk), answer);
}

TEST(WireCategory, EdgeTextsWithTheirVariablePart) {
  EXPECT_EQ(AnswerHeaderTooLargeText(128), "upstream answer header exceeds 128 bytes");
  EXPECT_EQ(GzipErrorText(WireError::kGzipCorrupt, "incorrect header check"), "gzip: incorrect header check");
  EXPECT_EQ(GzipErrorText(WireError::kGzipCorrupt, ""), "gzip: invalid compressed data");
  EXPECT_EQ(GzipErrorText(WireError::kGzipCutShort, "ignored"), "gzip: unexpected end of compressed data");
}

}  // namespace
}  // namespace platform::wire
