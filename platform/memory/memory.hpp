#pragma once

#include <chrono>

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
