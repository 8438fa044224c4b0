// Records the stack of every C++ throw, so that a failing handler's log message can show where it
// failed: by the time the server catches the exception the stack is unwound.
#include <cxxabi.h>
#include <dlfcn.h>

#include <typeinfo>

#include "platform/http/stacktrace.hpp"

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
