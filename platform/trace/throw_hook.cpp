// Replaces the process's __cxa_throw: records the stack, then throws through the next
// definition (the C++ runtime's, or a sanitizer's interceptor). An object library, so that an
// executable that links it always has the hook, also where a sanitizer runtime defines
// __cxa_throw ahead of the static libraries.
#include <cxxabi.h>  // the declaration the hook must match
#include <dlfcn.h>

#include <typeinfo>

#include "platform/trace/throw_stack.hpp"

namespace {

using ThrowFn = void (*)(void*, std::type_info*, void (*)(void*));

ThrowFn realThrow() {
  static ThrowFn fn = reinterpret_cast<ThrowFn>(dlsym(RTLD_NEXT, "__cxa_throw"));
  return fn;
}

}  // namespace

namespace __cxxabiv1 {

extern "C" void __cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  platform::trace::detail::RecordThrowStack();
  realThrow()(object, type, destroy);
  __builtin_unreachable();
}

}  // namespace __cxxabiv1
