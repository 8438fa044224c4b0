#pragma once

#include <chrono>
#include <exception>
#include <stdexcept>
#include <utility>

#include "platform/net/loop.hpp"
#include "platform/net/task.hpp"

namespace platform::testing {

// How long RunOn lets a task run by default: a task that never ends fails its test instead of
// hanging it.
inline constexpr std::chrono::milliseconds kRunLimit{60'000};

// Runs task to completion on loop, which runs until then; an exception that escapes it is
// rethrown here. A task still running after limit is abandoned unfinished, its frame left
// alone, and reported as a std::runtime_error.
inline void RunOn(net::Loop& loop, net::Task<void> task, std::chrono::milliseconds limit = kRunLimit) {
  std::exception_ptr failure;
  bool timedOut = false;
  net::Timer deadline(loop);
  loop.Post([&] {
    deadline.Start(net::Timer::Clock::now() + limit, [&] {
      timedOut = true;
      loop.Stop();
    });
    net::Spawn(std::move(task), [&](std::exception_ptr e) {
      failure = e;
      deadline.Cancel();
      loop.Stop();
    });
  });
  loop.Run();
  if (timedOut) throw std::runtime_error("the task did not end within the run limit");
  if (failure) std::rethrow_exception(failure);
}

// Runs task to completion on a fresh loop.
inline void Run(net::Task<void> task) {
  net::Loop loop;
  RunOn(loop, std::move(task));
}

}  // namespace platform::testing
