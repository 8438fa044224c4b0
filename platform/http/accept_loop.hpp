// Accepting connections: every loop accepts from the one listener, and after a temporary accept
// error the loops wait out one shared back-off.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include "platform/base/error.hpp"
#include "platform/base/mutex.hpp"
#include "platform/http/worker.hpp"
#include "platform/net/socket.hpp"
#include "platform/net/task.hpp"

namespace platform::http {

// The back-off after a temporary accept error, shared by the loops that accept from one
// listener: the loop that finds the error first logs it and sets the pause, and the others that
// fail meanwhile wait out the same pause without a record of their own. So the records show one
// ladder of delays (5 ms doubling up to 1 s), as of one accepting loop. Thread-safe.
class AcceptPause {
 public:
  using Clock = std::chrono::steady_clock;
  // How long the failing loop waits, and whether it is the one to log that delay.
  struct Wait {
    std::chrono::milliseconds delay;
    bool log;
  };
  Wait Failed(Clock::time_point now);
  // The time to note before an accept is tried: a success reports it (Succeeded) so that the
  // ladder is reset only by an accept that began after the last failure. Loops that accept side by
  // side may report out of order; a time taken at the report would let an earlier success undo a
  // later failure.
  Clock::time_point Attempt() const {
    return failing.load(std::memory_order_relaxed) ? Clock::now() : Clock::time_point{};
  }
  void Succeeded(Clock::time_point started) {
    if (!failing.load(std::memory_order_relaxed)) return;
    succeededSlow(started);
  }

 private:
  void succeededSlow(Clock::time_point started);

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
