#pragma once

#include <chrono>
#include <exception>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/base/mutex.hpp"

#include "platform/net/loop.hpp"
#include "platform/net/task.hpp"

namespace platform::testing {

// How long RunOn lets a task run by default: a task that never ends fails its test instead of
// hanging it.
inline constexpr std::chrono::milliseconds kRunLimit{60'000};

// Runs task to completion on loop, which runs until then; an exception that escapes it is
// rethrown here. A task still running after limit (real time, whatever clock the loop keeps) is
// reported as a std::runtime_error; the loop destroys it when the loop goes.
inline void RunOn(net::Loop& loop, net::Task<void> task, std::chrono::milliseconds limit = kRunLimit) {
  std::exception_ptr failure;
  bool finished = false;
  Mutex mu;
  CondVar changed;
  bool ended = false;
  std::thread guard([&] {
    MutexLock lock(mu);
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ended) {
      if (!changed.WaitUntil(mu, deadline)) {
        loop.Stop();
        return;
      }
    }
  });
  loop.Post([&] {
    net::Spawn(std::move(task), [&](std::exception_ptr e) {
      failure = e;
      finished = true;
      loop.Stop();
    });
  });
  loop.Run();
  {
    MutexLock lock(mu);
    ended = true;
  }
  changed.NotifyOne();
  guard.join();
  if (!finished) throw std::runtime_error("the task did not end within the run limit");
  if (failure) std::rethrow_exception(failure);
}

// Runs task to completion on a fresh loop.
inline void Run(net::Task<void> task) {
  net::Loop loop;
  RunOn(loop, std::move(task));
}

}  // namespace platform::testing
