#include "platform/wire/errors.hpp"

#include <string>

#include "platform/base/error.hpp"

namespace platform::wire {
namespace {

constexpr std::string_view kMalformedAnswer = "malformed upstream answer: ";
constexpr std::string_view kGzipPrefix = "gzip: ";

std::string chunkText(WireError e) {
  switch (e) {
    case WireError::kChunkLineTooLong: return "chunk size line too long";
    case WireError::kBadChunkLineEnd: return "bad chunk line end";
    case WireError::kChunkSizeTooLarge: return "chunk size too large";
    case WireError::kBadChunkSize: return "bad chunk size";
    case WireError::kBadChunkExtension: return "bad chunk extension";
    case WireError::kBadChunkDataEnd: return "bad chunk data end";
    case WireError::kTrailerTooLarge: return "trailer section too large";
    case WireError::kBadTrailerLineEnd: return "bad trailer line end";
    default: return {};
  }
}

std::string malformed(std::string_view why) { return std::string(kMalformedAnswer) + std::string(why); }

constexpr char kName[] = "wire";

std::string message(int ev) {
  auto e = static_cast<WireError>(ev);
  switch (e) {
    case WireError::kHeaderTooLarge: return "431 Request Header Fields Too Large";
    case WireError::kBadRequest: return "400 Bad Request";
    case WireError::kUnsupportedVersion: return "400 Bad Request: unsupported protocol version";
    case WireError::kMissingHost: return "400 Bad Request: missing required Host header";
    case WireError::kTooManyHosts: return "400 Bad Request: too many Host headers";
    case WireError::kMalformedHost: return "400 Bad Request: malformed Host header";
    case WireError::kInvalidHeaderName: return "400 Bad Request: invalid header name";
    case WireError::kInvalidHeaderValue: return "400 Bad Request: invalid header value";
    case WireError::kUnsupportedCoding: return "501 Not Implemented";

    case WireError::kChunkLineTooLong:
    case WireError::kBadChunkLineEnd:
    case WireError::kChunkSizeTooLarge:
    case WireError::kBadChunkSize:
    case WireError::kBadChunkExtension:
    case WireError::kBadChunkDataEnd:
    case WireError::kTrailerTooLarge:
    case WireError::kBadTrailerLineEnd: return chunkText(e);

    case WireError::kAnswerHeaderTooLarge: return "upstream answer header exceeds the limit";
    case WireError::kBadStatusLine: return malformed("bad status line");
    case WireError::kBadLineEnding: return malformed("bad line ending");
    case WireError::kBadField: return malformed("bad field");
    case WireError::kBadFieldValue: return malformed("bad field value");
    case WireError::kBadContentLength: return malformed("bad Content-Length");
    case WireError::kLengthWithCoding: return malformed("Content-Length with Transfer-Encoding");
    case WireError::kClosedBeforeAnswer: return "upstream closed the connection before answering";
    case WireError::kClosedInsideHeader: return malformed("the connection closed inside the header");
    case WireError::kAnswerCutShort: return "upstream answer body cut short: partial message";

    case WireError::kGzipSetup: return std::string(kGzipPrefix) + "cannot set up the decoder";
    case WireError::kGzipCorrupt: return std::string(kGzipPrefix) + "invalid compressed data";
    case WireError::kGzipCutShort: return std::string(kGzipPrefix) + "unexpected end of compressed data";

    case WireError::kMissingScheme: return "missing or malformed scheme";
    case WireError::kMissingURLHost: return "missing host";
    case WireError::kInvalidHostCharacter: return "invalid character in host";
    case WireError::kInvalidURLEscape: return "invalid URL escape";
  }
  return "wire error " + std::to_string(ev);
}

}  // namespace

const std::error_category& WireCategory() noexcept { return ErrorCategory<kName, message>::Get(); }

std::string AnswerErrorText(const std::error_code& err) {
  if (err.category() == WireCategory()) {
    std::string chunk = chunkText(static_cast<WireError>(err.value()));
    if (!chunk.empty()) return malformed(chunk);
  }
  return err.message();
}

std::string AnswerHeaderTooLargeText(std::size_t limit) {
  return "upstream answer header exceeds " + std::to_string(limit) + " bytes";
}

std::string GzipErrorText(const std::error_code& err, std::string_view zlibReason) {
  if (err == WireError::kGzipCorrupt && !zlibReason.empty()) return std::string(kGzipPrefix) + std::string(zlibReason);
  return err.message();
}

}  // namespace platform::wire
