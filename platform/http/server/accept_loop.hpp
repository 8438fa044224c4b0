// Accepting connections: every loop accepts from the one listener, and after a temporary accept
// error the loops wait out one shared back-off.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/base/mutex.hpp"
#include "platform/http/server/worker.hpp"
#include "platform/net/socket.hpp"
#include "platform/net/task.hpp"

namespace platform::http {

// The back-off after a temporary accept error, shared by the loops that accept from one
// listener: the loop that finds the error first logs it and sets the pause, and the others that
// fail meanwhile wait out the same pause without a record of their own. So the records show one
// ladder of delays (5 ms doubling up to 1 s), as of one accepting loop. Its time is the clock of
// the loops' system, which must outlive it. Thread-safe.
class AcceptPause {
 public:
  using Clock = net::System::Clock;
  explicit AcceptPause(const net::System& sys) : sys(sys) {}

  // A failure of an accept that ended at `at`, whose text is text: returns how long the failing loop
  // waits. The loop that starts a pause logs it, under the pause's lock, so that the records come
  // in the order of the ladder.
  std::chrono::milliseconds Failed(Clock::time_point at, std::string_view text);
  // A success whose call began at `at` resets the ladder, unless a failure ended after that:
  // loops that accept side by side may report out of order, and a success that may have come
  // first must not undo a later failure.
  void Succeeded(Clock::time_point at) {
    if (!failing.load(std::memory_order_relaxed)) return;
    succeededSlow(at);
  }

 private:
  void succeededSlow(Clock::time_point at);

  const net::System& sys;
  Mutex mu;
  std::chrono::milliseconds delay GUARDED_BY(mu){0};
  Clock::time_point until GUARDED_BY(mu){};
  Clock::time_point lastFailure GUARDED_BY(mu){};
  std::atomic<bool> failing{false};  // a delay is set: the first success takes the lock
};

// Accepts on the worker's own loop and serves what it accepts there. Every loop accepts from the
// one listener, so a loop that is busy takes no connection from the others. Ends when the
// acceptor is closed, or sets result (the text names local) when accepting fails for good.
net::Task<void> AcceptLoop(Worker& own, net::Acceptor& acceptor, const std::string& local, AcceptPause& pause,
                           Error& result);

}  // namespace platform::http
