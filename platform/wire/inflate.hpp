#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace platform::wire {

// Streaming gzip decoder (RFC 1952) over zlib; no I/O. Members that follow one another are
// decoded one after the other, as one stream. Memory is zlib's state and window (about 40 KiB),
// taken at the first Feed, whatever the size of the data. Not synchronised.
class GzipInflater {
 public:
  struct Result {
    std::size_t consumed = 0;  // bytes of in used
    std::size_t produced = 0;  // bytes written to the front of out
    bool failed = false;       // corrupt data; Error says why. Nothing more can be fed. The
                               // bytes produced before the fault are still valid output.
  };

  GzipInflater();
  ~GzipInflater();
  GzipInflater(const GzipInflater&) = delete;
  GzipInflater& operator=(const GzipInflater&) = delete;

  // Decodes from in into out. Progress is made whenever in and out are not empty, unless the
  // data is corrupt; call again with the rest of in.
  Result Feed(std::string_view in, std::span<char> out);
  // Marks the end of the compressed data. Returns no error when it ended between members (or
  // no byte was ever fed), else the error of data cut short.
  std::error_code Finish();
  // A WireError from kGzipSetup to kGzipCutShort; for kGzipCorrupt, ZlibReason holds zlib's own
  // reason when it gave one (the record shows it: see GzipErrorText).
  const std::error_code& Error() const { return error; }
  const std::string& ZlibReason() const { return zlibReason; }

 private:
  struct State;
  std::unique_ptr<State> state;
  bool inMember = false;
  bool failed = false;
  std::error_code error;
  std::string zlibReason;
};

}  // namespace platform::wire
