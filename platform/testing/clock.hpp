#pragma once

#include <chrono>
#include <functional>

namespace platform::testing {

// A steady clock that moves only when the test says so.
class FakeClock {
 public:
  using Clock = std::chrono::steady_clock;

  Clock::time_point Now() const { return now; }
  void Advance(Clock::duration d) { now += d; }
  // A function reading this clock, for code that takes its clock as one; the clock must
  // outlive it.
  std::function<Clock::time_point()> Fn() const {
    return [this] { return now; };
  }

 private:
  Clock::time_point now{std::chrono::hours(1000)};
};

}  // namespace platform::testing
