#pragma once

#include <atomic>
#include <thread>

#include "platform/base/thread_annotations.hpp"

namespace platform {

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
          pause();
        } else {
          std::this_thread::yield();
        }
      }
    }
  }

  void unlock() noexcept RELEASE() { held.store(false, std::memory_order_release); }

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

// Holds a SpinLock for its scope; the analysis sees what std::lock_guard would hide from it.
class SCOPED_CAPABILITY SpinGuard {
 public:
  explicit SpinGuard(SpinLock& lock) ACQUIRE(lock) : lock(lock) { lock.lock(); }
  ~SpinGuard() RELEASE() { lock.unlock(); }
  SpinGuard(const SpinGuard&) = delete;
  SpinGuard& operator=(const SpinGuard&) = delete;

 private:
  SpinLock& lock;
};

}  // namespace platform
