#pragma once

#include <atomic>
#include <thread>

namespace platform {

// A lock for critical sections of a few dozen instructions that many threads take at once.
// Putting a waiter to sleep and waking it again would cost more than the section itself, so a
// waiter spins, and yields its processor only once the holder seems to have been preempted.
class SpinLock {
 public:
  SpinLock() = default;
  SpinLock(const SpinLock&) = delete;
  SpinLock& operator=(const SpinLock&) = delete;

  void lock() noexcept {
    for (;;) {
      if (!held.exchange(true, std::memory_order_acquire)) return;
      for (int spins = 0; held.load(std::memory_order_relaxed); ++spins) {
        if (spins < kSpinsBeforeYield) {
          pause();
        } else {
          std::this_thread::yield();
        }
      }
    }
  }

  void unlock() noexcept { held.store(false, std::memory_order_release); }

 private:
  static constexpr int kSpinsBeforeYield = 128;

  static void pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  std::atomic<bool> held{false};
};

}  // namespace platform
