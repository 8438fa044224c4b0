// The stack of the last exception thrown on a thread, for the record of a failing handler.
#pragma once

#include <cstddef>
#include <string>

namespace platform::http {

// The stack of the most recent exception thrown on the calling thread, as it was at the throw
// (one frame per line), cut to at most maxBytes. Empty when nothing was thrown on this thread.
std::string LastThrowStack(std::size_t maxBytes);

namespace detail {
// Called on every throw, before unwinding; records the stack for LastThrowStack.
void RecordThrowStack() noexcept;
}  // namespace detail

}  // namespace platform::http
