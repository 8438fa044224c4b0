#pragma once

#include <atomic>
#include <thread>

#include "platform/base/thread_annotations.hpp"

namespace platform {

// Tells the processor that this thread spins on a lock, so that it spends less on the wait.
inline void CpuPause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// A lock for critical sections of a few dozen instructions that many threads take at once.
// Putting a waiter to sleep and waking it again would cost more than the section itself, so a
// waiter spins, and yields its processor only once the holder seems to have been preempted.
class CAPABILITY("mutex") SpinLock {
 public:
  SpinLock() = default;
  SpinLock(const SpinLock&) = delete;
  SpinLock& operator=(const SpinLock&) = delete;

  void lock() noexcept ACQUIRE() {
    for (;;) {
      if (!held.exchange(true, std::memory_order_acquire)) return;
      for (int spins = 0; held.load(std::memory_order_relaxed); ++spins) {
        if (spins < kSpinsBeforeYield) {
          CpuPause();
        } else {
          std::this_thread::yield();
        }
      }
    }
  }

  void unlock() noexcept RELEASE() { held.store(false, std::memory_order_release); }

 private:
  static constexpr int kSpinsBeforeYield = 128;

  std::atomic<bool> held{false};
};

// Holds a SpinLock for its scope.
using SpinGuard = ScopedLock<SpinLock>;

}  // namespace platform
