#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/base/spin_lock.hpp"
#include "platform/base/thread_annotations.hpp"

namespace platform {

// The lock of the tree: std::mutex as a capability the thread-safety analysis checks. Members it
// guards say so with GUARDED_BY; functions that need it held say REQUIRES. Hold it with
// MutexLock. A waiter first tries again for about as long as a section of a few hundred
// instructions lasts, and sleeps only after that: where every loop wants the lock at once,
// waking a sleeper costs the holder a system call and the sleeper two switches, several times
// the section itself. The spin lock (platform/base/spin_lock.hpp) is for the places where a
// measurement showed that even that costs more than the section.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() {
    if (mu.try_lock()) return;
    for (int i = 0; i < kTries; ++i) {
      for (int j = 0; j < kPausesPerTry; ++j) CpuPause();
      if (mu.try_lock()) return;
    }
    mu.lock();
  }
  void unlock() RELEASE() { mu.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu.try_lock(); }

 private:
  friend class CondVar;
  static constexpr int kTries = 16;
  static constexpr int kPausesPerTry = 8;

  std::mutex mu;
};

// Holds a Mutex for its scope.
using MutexLock = ScopedLock<Mutex>;

// A condition variable over a held Mutex. The waits take no predicate, so that the condition is
// read in the caller's scope, where the analysis knows the lock is held: `while (!ready)
// cv.Wait(mu);`. A wait may return without a notification.
class CondVar {
 public:
  // Releases mu while it sleeps; mu is held again when it returns.
  void Wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock held(mu.mu, std::adopt_lock);
    cv.wait(held);
    held.release();
  }
  // As Wait, but returns false once deadline has passed.
  template <typename Clock, typename Duration>
  bool WaitUntil(Mutex& mu, std::chrono::time_point<Clock, Duration> deadline) REQUIRES(mu) {
    std::unique_lock held(mu.mu, std::adopt_lock);
    bool notified = cv.wait_until(held, deadline) == std::cv_status::no_timeout;
    held.release();
    return notified;
  }
  void NotifyOne() noexcept { cv.notify_one(); }
  void NotifyAll() noexcept { cv.notify_all(); }

 private:
  std::condition_variable cv;
};

}  // namespace platform
