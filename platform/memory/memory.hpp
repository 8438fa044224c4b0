#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include "platform/base/mutex.hpp"

// The process's memory policy, in one place: the allocator is glibc's, and its free pages go back
// to the system once a load has ended. Linking this package's object into an executable starts
// the policy before main: a thread that wakes once a second, reads the CPU time the process used
// in that second and, at the first quiet second after a busy spell, calls malloc_trim(0). Nothing
// runs per request. Sanitizer builds, whose allocator is their own, start nothing.
//
// Measured against jemalloc and mimalloc (docs/robustness.md, "Memory that follows the bytes"):
// neither kept less after a load of 1,024 connections, and both held more at rest and at peak.
namespace platform::memory {

using namespace std::chrono_literals;

inline constexpr auto kTick = 1s;
// A second in which the process used less CPU time than this is quiet.
inline constexpr std::chrono::nanoseconds kQuiet = 10ms;
// CPU time used since the last trim that makes the next quiet second trim again.
inline constexpr std::chrono::nanoseconds kBusySpell = 100ms;

// Allocations from this size on get pages of their own, given back as soon as they are freed: a
// large head or answer then costs nothing once its request ends. Below it, glibc's own rule.
inline constexpr std::size_t kOwnPagesFrom = 256 * 1024;

// Work to do at the end of a load, just before free pages go back: caches let go of what they
// keep for the next burst. fn runs on the policy's thread, so it only hands the work to the
// thread that owns the cache (a post). Registered for the life of the object; once the
// destructor returns, fn is not running and will not run again.
class QuietHook {
 public:
  explicit QuietHook(std::function<void()> fn) : id(add(std::move(fn))) {}
  ~QuietHook() {
    MutexLock lock(registry().mu);
    std::erase_if(registry().hooks, [&](const auto& h) { return h.first == id; });
  }
  QuietHook(const QuietHook&) = delete;
  QuietHook& operator=(const QuietHook&) = delete;

  // Runs every registered fn; for the policy.
  static void RunAll() {
    MutexLock lock(registry().mu);
    for (auto& h : registry().hooks) h.second();
  }

 private:
  struct Registry {
    Mutex mu;
    std::vector<std::pair<std::size_t, std::function<void()>>> hooks GUARDED_BY(mu);
    std::size_t next GUARDED_BY(mu) = 0;
  };
  // Never destroyed: threads that serve until the process exits hold hooks.
  static Registry& registry() {
    static Registry* r = new Registry;
    return *r;
  }
  static std::size_t add(std::function<void()> fn) {
    MutexLock lock(registry().mu);
    std::size_t id = registry().next++;
    registry().hooks.emplace_back(id, std::move(fn));
    return id;
  }

  std::size_t id;
};

// When to trim, from the CPU time of each tick. Not synchronised.
class TrimAfterLoad {
 public:
  // used: the process's CPU time in the tick that just ended. True when memory is to be given
  // back now: the tick was quiet and the ones since the last trim used at least kBusySpell.
  bool Tick(std::chrono::nanoseconds used);

 private:
  std::chrono::nanoseconds busy{0};
};

}  // namespace platform::memory
