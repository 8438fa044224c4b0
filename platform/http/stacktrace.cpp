// Records the stack of every C++ throw, so that a failing handler's log message can show where it
// failed: by the time the server catches the exception the stack is unwound. The hook lives in
// the same object file as LastThrowStack, so that linking the one always brings the other, also
// where a sanitizer runtime defines __cxa_throw ahead of the static libraries.
#include "platform/http/stacktrace.hpp"

#include <cxxabi.h>
#include <dlfcn.h>

#include <array>
#include <typeinfo>

#define BOOST_STACKTRACE_LINK
#include <boost/stacktrace.hpp>

namespace platform::http {
namespace {

constexpr std::size_t kMaxFrames = 128;

struct ThrowStack {
  std::array<boost::stacktrace::frame::native_frame_ptr_t, kMaxFrames> frames{};
  std::size_t count = 0;
};

thread_local ThrowStack lastThrow;

}  // namespace

namespace detail {

// Kept out of line: the frames it skips are itself and the hook.
[[gnu::noinline]] void RecordThrowStack() noexcept {
  // Skips this function and the throw hook.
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
    if (out.size() + line.size() > maxBytes) break;
    out += line;
  }
  return out;
}

}  // namespace platform::http

namespace {

using ThrowFn = void (*)(void*, std::type_info*, void (*)(void*));

ThrowFn realThrow() {
  static ThrowFn fn = reinterpret_cast<ThrowFn>(dlsym(RTLD_NEXT, "__cxa_throw"));
  return fn;
}

}  // namespace

namespace __cxxabiv1 {

extern "C" void __cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  platform::http::detail::RecordThrowStack();
  realThrow()(object, type, destroy);
  __builtin_unreachable();
}

}  // namespace __cxxabiv1
