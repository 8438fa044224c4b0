#pragma once

#include <chrono>
#include <functional>

#include "platform/net/loop.hpp"

namespace platform::testing {

// A steady clock that moves only when the test says so. A loop made on it fires its timers when
// told that the clock moved (Loop::ClockMoved).
class FakeClock final : public net::Clock {
 public:
  using Clock = std::chrono::steady_clock;

  Clock::time_point Now() const override { return now; }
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
