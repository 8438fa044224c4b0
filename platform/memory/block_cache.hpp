#pragma once

#include <cstddef>
#include <new>

#include "platform/memory/thread_cache.hpp"

namespace platform::memory {

// Small blocks of one thread, kept for reuse by size: a request makes and ends a dozen coroutine
// frames and a few objects of its own, and the same sizes come back with the next one. Blocks up
// to 2 KiB are kept, at most kDepth of each size class; they are one of the thread's caches, shed
// with the others once a load has ended. A block may be released on a thread other than the one
// it came from.
class BlockCache {
 public:
  static void* Allocate(std::size_t n) {
    std::size_t c = sizeClass(n);
    if (c < kClasses) {
      Free& f = lists()[c];
      if (f.count > 0) return f.blocks[--f.count];
      return ::operator new(classSize(c));
    }
    return ::operator new(n);
  }
  static void Release(void* p, std::size_t n) noexcept {
    std::size_t c = sizeClass(n);
    if (c < kClasses) {
      Free& f = lists()[c];
      if (f.count < kDepth) {
        f.blocks[f.count++] = p;
        return;
      }
      ::operator delete(p);
      return;
    }
    ::operator delete(p);
  }

 private:
  static constexpr std::size_t kGranule = 64;
  static constexpr std::size_t kClasses = 32;  // up to 2 KiB
  static constexpr std::size_t kDepth = 32;
  struct Free {
    void* blocks[kDepth];
    std::size_t count = 0;
  };
  static std::size_t sizeClass(std::size_t n) { return (n + kGranule - 1) / kGranule - 1; }
  static std::size_t classSize(std::size_t c) { return (c + 1) * kGranule; }
  static void shed(Free* free) noexcept {
    for (std::size_t c = 0; c < kClasses; ++c) {
      while (free[c].count > 0) ::operator delete(free[c].blocks[--free[c].count]);
    }
  }
  struct Lists final : ThreadCache {
    Free free[kClasses];
    void Shed() noexcept override { shed(free); }
    ~Lists() override { shed(free); }
  };
  static Free* lists() {
    thread_local Lists all;
    return all.free;
  }
};

}  // namespace platform::memory
