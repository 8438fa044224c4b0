#pragma once
// The stack of a failing handler is platform::trace's; this name stays for the files that include it.
#include "platform/trace/throw_stack.hpp"

namespace platform::http {
using trace::LastThrowStack;
}  // namespace platform::http
