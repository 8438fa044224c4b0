/*
 * Compresses data with zlib in memory, decodes it through GzipInflater in chosen input and output
 * step sizes, and compares the result. inflateAll drives the Feed loop and ends with Finish, so
 * its error covers both corrupt and cut-short data. The cases vary the splits, chain members, feed
 * nothing and damage the input.
 */
#include "platform/wire/inflate.hpp"

#include <zlib.h>

#include <random>

#include "platform/wire/errors.hpp"

#include <gtest/gtest.h>

namespace platform::wire {
namespace {

std::string gzip(const std::string& data) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // A single Z_FINISH call must complete the stream, so out was sized from deflateBound
  // beforehand.
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Decodes in input pieces of inStep bytes into an output window of outStep bytes.
std::string inflateAll(GzipInflater& g, const std::string& in, std::size_t inStep, std::size_t outStep,
                       std::error_code& error) {
  std::string out;
  std::vector<char> window(outStep);
  for (std::size_t pos = 0; pos < in.size();) {
    // substr shortens the last piece when fewer than inStep bytes remain.
    std::string_view piece = std::string_view(in).substr(pos, inStep);
    for (int guard = 0; !piece.empty() && guard < 1'000'000; ++guard) {
      auto r = g.Feed(piece, window);
      if (r.failed) {
        error = g.Error();
        return out;
      }
      out.append(window.data(), r.produced);
      // Feed may stop early, at a full window or a member's end; the rest of the piece is fed
      // again.
      piece.remove_prefix(r.consumed);
      pos += r.consumed;
    }
  }
  error = g.Finish();
  return out;
}

std::string sample(std::size_t n) {
  // The fixed seed gives the same text on every run.
  std::mt19937 rng(3);
  std::string s(n, '\0');
  for (char& c : s) c = "abcdefgh \n"[rng() % 10];
  return s;
}

TEST(GzipInflater, DecodesWhateverTheSplitOfInputAndOutput) {
  std::string data = sample(100'000);
  std::string packed = gzip(data);
  // One-byte input splits the gzip header and trailer at every position; {7, 1} needs many Feed
  // calls per piece, as each can write only one byte.
  for (auto [inStep, outStep] :
       std::vector<std::pair<std::size_t, std::size_t>>{{packed.size(), 32768}, {1, 32768}, {7, 1}, {4096, 100}}) {
    SCOPED_TRACE(std::to_string(inStep) + "/" + std::to_string(outStep));
    GzipInflater g;
    std::error_code error;
    EXPECT_EQ(inflateAll(g, packed, inStep, outStep, error), data);
    EXPECT_FALSE(error) << error.message();
  }
}

TEST(GzipInflater, DecodesMembersOneAfterTheOther) {
  GzipInflater g;
  std::error_code error;
  // The empty middle member yields no output but must still be consumed. Pieces of 5 bytes ignore
  // member boundaries.
  EXPECT_EQ(inflateAll(g, gzip("first,") + gzip("") + gzip("second"), 5, 64, error), "first,second");
  EXPECT_FALSE(error) << error.message();
}

TEST(GzipInflater, EmptyInputIsAnEmptyBody) {
  GzipInflater g;
  EXPECT_FALSE(g.Finish());
}

TEST(GzipInflater, ReportsCorruptAndTruncatedData) {
  std::string packed = gzip(sample(5000));
  std::string corrupt = packed;
  // The gzip header written here takes bytes 0 to 9, so 12 and 13 lie in the compressed data: the
  // header check passes and decoding fails later.
  corrupt[12] = static_cast<char>(corrupt[12] ^ 0x55);
  corrupt[13] = static_cast<char>(corrupt[13] ^ 0x55);
  struct Case {
    std::string name, input;
    WireError want;
    std::string text;  // of the record; empty: zlib's reason, whichever it is
  };
  // Bytes after a complete member are read as another member's header, so "xyz" fails with the
  // same reason as plain text.
  const Case cases[] = {
      {"not gzip", "plain text, not compressed", WireError::kGzipCorrupt, "gzip: incorrect header check"},
      {"corrupt", corrupt, WireError::kGzipCorrupt, ""},
      {"truncated", packed.substr(0, packed.size() / 2), WireError::kGzipCutShort,
       "gzip: unexpected end of compressed data"},
      {"garbage after a member", packed + "xyz", WireError::kGzipCorrupt, "gzip: incorrect header check"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GzipInflater g;
    std::error_code error;
    inflateAll(g, c.input, 64, 1024, error);
    EXPECT_EQ(error, c.want) << error.message();
    std::string text = GzipErrorText(error, g.ZlibReason());
    if (c.text.empty()) {
      EXPECT_FALSE(g.ZlibReason().empty());
      EXPECT_EQ(text, "gzip: " + g.ZlibReason());
    } else {
      EXPECT_EQ(text, c.text);
    }
  }
}

}  // namespace
}  // namespace platform::wire
