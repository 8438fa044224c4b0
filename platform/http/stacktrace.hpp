// The stack of the last exception thrown on a thread, for the record of a failing handler.
#pragma once
// The stack of a failing handler is platform::trace's; this name stays for the files that include it.
#include "platform/trace/throw_stack.hpp"

namespace platform::http {
using trace::LastThrowStack;
}  // namespace platform::http
