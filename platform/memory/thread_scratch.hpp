// A per-thread buffer that a read fills and its reader mostly consumes at once.
#pragma once

#include <cstddef>
#include <memory>

#include "platform/memory/thread_cache.hpp"

namespace platform::memory {

// One buffer of kSize bytes per thread and per Owner type, allocated when first used, shared by
// every Owner on that thread. An Owner that leaves bytes it still needs in the buffer makes
// itself the holder; one that reads into the buffer while another holds it first has that one
// move its bytes out, so an Owner copies leftover bytes only when it has to give the buffer up.
// The end of a load (ShedThreadCaches) lets the buffer go unless it has a holder. Buffer and
// holder are the calling thread's; an Owner clears the holder before it is destroyed.
template <class Owner, std::size_t kSize>
class ThreadScratch {
 public:
  static constexpr std::size_t kBytes = kSize;

  // The calling thread's buffer, allocated now when it is not.
  static char* Data() {
    Cache& c = cache();
    if (!c.data) c.data.reset(new char[kSize]);
    return c.data.get();
  }
  // Whether the calling thread's buffer is allocated.
  static bool Allocated() { return cache().data != nullptr; }
  // The Owner whose bytes are in the buffer, or null.
  static Owner*& Holder() {
    thread_local Owner* holder = nullptr;
    return holder;
  }

 private:
  struct Cache final : ThreadCache {
    std::unique_ptr<char[]> data;
    void Shed() noexcept override {
      if (!Holder()) data.reset();
    }
  };
  static Cache& cache() {
    thread_local Cache c;
    return c;
  }
};

}  // namespace platform::memory
