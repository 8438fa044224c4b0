#include "platform/base/mutex.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace platform {
namespace {

bool heldElsewhere(Mutex& mu) {
  bool taken = false;
  std::thread other([&] {
    if (mu.try_lock()) {
      taken = true;
      mu.unlock();
    }
  });
  other.join();
  return !taken;
}

// A wait gives the lock back while it sleeps and holds it again when it returns, also when the
// deadline is what ends it.
TEST(CondVar, WaitThatTimesOutReturnsWithTheLockHeld) {
  Mutex mu;
  CondVar cv;
  MutexLock lock(mu);
  EXPECT_FALSE(cv.WaitUntil(mu, std::chrono::steady_clock::now() - std::chrono::seconds(1)));
  EXPECT_TRUE(heldElsewhere(mu));
}

TEST(CondVar, WaiterSeesWhatTheNotifierWroteUnderTheLock) {
  Mutex mu;
  CondVar cv;
  int value = 0;
  std::thread writer([&] {
    MutexLock lock(mu);
    value = 42;
    cv.NotifyOne();
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  {
    MutexLock lock(mu);
    while (value == 0 && cv.WaitUntil(mu, deadline)) {
    }
    EXPECT_EQ(value, 42);
    EXPECT_TRUE(heldElsewhere(mu));
  }
  writer.join();
  EXPECT_FALSE(heldElsewhere(mu));
}

}  // namespace
}  // namespace platform
