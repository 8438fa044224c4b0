#pragma once

#include <cstddef>
#include <string>

// The stack of a failing handler, as it was where the exception was thrown: by the time the
// server catches it, the stack is unwound. The capture is a hook on every C++ throw, in the
// object library orvant::throw_hook, which the final executable links; without it nothing is
// recorded and LastThrowStack is empty.
namespace platform::trace {

// The stack of the most recent exception thrown on the calling thread, as it was at the throw
// (one frame per line), cut to at most maxBytes. Empty when nothing was thrown on this thread.
std::string LastThrowStack(std::size_t maxBytes);

namespace detail {
// Called by the hook on every throw, before unwinding; records the stack for LastThrowStack.
void RecordThrowStack() noexcept;
}  // namespace detail

}  // namespace platform::trace
