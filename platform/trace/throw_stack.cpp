/*
 * Keeps the latest throw's stack per thread as raw addresses, and turns them into text only when
 * LastThrowStack is called.
 */
#include "platform/trace/throw_stack.hpp"

#include <array>

#define BOOST_STACKTRACE_LINK
#include <boost/stacktrace.hpp>

namespace platform::trace {
namespace {

constexpr std::size_t kMaxFrames = 128;

struct ThrowStack {
  std::array<boost::stacktrace::frame::native_frame_ptr_t, kMaxFrames> frames{};
  std::size_t count = 0;
};

// Each throw on the thread overwrites it, so a later throw, even one caught inside a cleanup,
// replaces the earlier stack.
thread_local ThrowStack lastThrow;

}  // namespace

namespace detail {

// Kept out of line: the frames it skips are itself and the hook.
[[gnu::noinline]] void RecordThrowStack() noexcept {
  std::size_t n = boost::stacktrace::safe_dump_to(2, lastThrow.frames.data(), sizeof(lastThrow.frames));
  lastThrow.count = n;
}

}  // namespace detail

std::string LastThrowStack(std::size_t maxBytes) {
  std::string out;
  for (std::size_t i = 0; i < lastThrow.count; ++i) {
    boost::stacktrace::frame f(lastThrow.frames[i]);
    std::string line = std::to_string(i) + "# " + f.name();
    std::string file = f.source_file();
    if (!file.empty()) line += " at " + file + ":" + std::to_string(f.source_line());
    line.push_back('\n');
    // Only whole lines are kept: with maxBytes 100 and 80 bytes written, a 30-byte line ends the
    // text at 80.
    if (out.size() + line.size() > maxBytes) break;
    out += line;
  }
  return out;
}

}  // namespace platform::trace
