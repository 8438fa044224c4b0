/*
 * Feed makes at most one inflate call and reports what it consumed and produced, so callers loop
 * over the rest. The zlib state is made once and reused for later members. inMember lets Finish
 * tell a clean end from data cut short, and failed makes the first error permanent.
 */
#include "platform/wire/inflate.hpp"

#include <zlib.h>

#include "platform/wire/errors.hpp"

namespace platform::wire {
namespace {

constexpr int kGzipWindowBits = 16 + MAX_WBITS;  // 16: expect the gzip wrapper, not zlib's

}  // namespace

struct GzipInflater::State {
  z_stream stream{};
  // Stays false when inflateInit2 fails, so the destructor ends only a stream that was set up.
  bool initialised = false;
  ~State() {
    if (initialised) inflateEnd(&stream);
  }
};

GzipInflater::GzipInflater() = default;
GzipInflater::~GzipInflater() = default;

GzipInflater::Result GzipInflater::Feed(std::string_view in, std::span<char> out) {
  Result r;
  if (failed) {
    r.failed = true;
    return r;
  }
  if (in.empty() || out.empty()) return r;
  if (!state) {
    state = std::make_unique<State>();
    if (inflateInit2(&state->stream, kGzipWindowBits) != Z_OK) {
      failed = r.failed = true;
      error = WireError::kGzipSetup;
      return r;
    }
    state->initialised = true;
  }
  z_stream& z = state->stream;
  // zlib stops at the end of a member; the reset readies it for another header.
  if (!inMember) {
    inflateReset(&z);
    inMember = true;
  }
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  // uInt is usually 32 bits: uncapped, 4 GiB would become 0. consumed tells callers where to
  // resume.
  z.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size(), 1u << 30));
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size(), 1u << 30));
  uInt inBefore = z.avail_in, outBefore = z.avail_out;
  int rc = inflate(&z, Z_NO_FLUSH);
  r.consumed = inBefore - z.avail_in;
  r.produced = outBefore - z.avail_out;
  if (rc == Z_STREAM_END) {
    inMember = false;
  } else if (rc != Z_OK && !(rc == Z_BUF_ERROR && (r.consumed > 0 || r.produced > 0))) {
    failed = r.failed = true;
    error = WireError::kGzipCorrupt;
    if (z.msg) zlibReason = z.msg;
  }
  return r;
}

std::error_code GzipInflater::Finish() {
  if (failed) return error;
  if (inMember) {
    failed = true;
    error = WireError::kGzipCutShort;
    return error;
  }
  return {};
}

}  // namespace platform::wire
