#include "platform/net/loop.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/socket.hpp"
#include "platform/net/task.hpp"
#include "platform/testing/system.hpp"

namespace platform::net {
namespace {

using namespace std::chrono_literals;

Task<int> answer(int x) {
  if (x < 0) throw std::runtime_error("negative");
  co_return x * 2;
}

Task<int> chain(int depth) {
  if (depth == 0) co_return 0;
  int below = co_await chain(depth - 1);
  co_return below + 1;
}

TEST(Task, ValuesAndExceptionsReachTheAwaiter) {
  std::vector<std::string> seen;
  auto body = [&]() -> Task<void> {
    int v = co_await answer(21);
    seen.push_back(std::to_string(v));
    try {
      co_await answer(-1);
    } catch (const std::runtime_error& e) {
      seen.push_back(e.what());
    }
    int depth = co_await chain(1000);
    seen.push_back(std::to_string(depth));
  };
  bool finished = false;
  Spawn(body(), [&](std::exception_ptr e) { finished = !e; });
  EXPECT_TRUE(finished);
  EXPECT_EQ(seen, (std::vector<std::string>{"42", "negative", "1000"}));
}

// Ready at once for an even x, else through a coroutine: the two ways a caller cannot tell apart.
Task<int> halfOrTwice(int x) {
  if (x % 2 == 0) return Task<int>::Ready(x / 2);
  return answer(x);
}

TEST(Task, ReadyTasksHandTheirValueToTheAwaiter) {
  std::vector<int> seen;
  auto body = [&]() -> Task<void> {
    seen.push_back(co_await halfOrTwice(8));
    seen.push_back(co_await halfOrTwice(3));
    Task<int> moved = halfOrTwice(10);
    Task<int> kept = std::move(moved);
    seen.push_back(co_await std::move(kept));
    co_await Task<void>::Ready();
    Task<std::string> text = Task<std::string>::Ready(std::string(100, 'x'));
    seen.push_back(static_cast<int>((co_await std::move(text)).size()));
  };
  bool finished = false;
  Spawn(body(), [&](std::exception_ptr e) { finished = !e; });
  EXPECT_TRUE(finished);
  EXPECT_EQ(seen, (std::vector<int>{4, 6, 5, 100}));
  // One never awaited frees nothing it does not hold; one spawned ends at once.
  { Task<int> dropped = Task<int>::Ready(1); }
  bool spawned = false;
  Spawn(Task<void>::Ready(), [&](std::exception_ptr e) { spawned = !e; });
  EXPECT_TRUE(spawned);
}

// A message loop that finds every message already read awaits one task after another that
// ends at once: the stack must stay flat however many there are.
TEST(Task, ALoopOfAwaitsThatEndAtOnceKeepsAFlatStack) {
  long sum = 0;
  auto body = [&]() -> Task<void> {
    for (int i = 0; i < 1'000'000; ++i) sum += co_await answer(1);
  };
  bool finished = false;
  Spawn(body(), [&](std::exception_ptr e) { finished = !e; });
  EXPECT_TRUE(finished);
  EXPECT_EQ(sum, 2'000'000);
}

TEST(Task, SpawnHandsAnEscapingExceptionToDone) {
  auto body = []() -> Task<void> { co_await answer(-1); };
  std::string what;
  Spawn(body(), [&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = ex.what();
    }
  });
  EXPECT_EQ(what, "negative");
}

TEST(Task, AnUnawaitedTaskIsFreedUnstarted) {
  bool started = false;
  auto body = [&]() -> Task<void> {
    started = true;
    co_return;
  };
  { Task<void> t = body(); }
  EXPECT_FALSE(started);
}

TEST(Timer, FiresInDueOrderAndNotWhenCancelled) {
  Loop loop;
  std::vector<int> fired;
  auto now = Timer::Clock::now();
  Timer a(loop), b(loop), c(loop), d(loop), last(loop);
  // Armed out of order; b is cancelled, d re-armed later than first asked.
  c.Start(now + 30ms, [&] { fired.push_back(3); });
  a.Start(now + 10ms, [&] { fired.push_back(1); });
  b.Start(now + 20ms, [&] { fired.push_back(2); });
  d.Start(now + 5ms, [&] { fired.push_back(4); });
  b.Cancel();
  d.Start(now + 40ms, [&] { fired.push_back(4); });
  last.Start(now + 50ms, [&] { loop.Stop(); });
  loop.Run();
  EXPECT_EQ(fired, (std::vector<int>{1, 3, 4}));
  EXPECT_FALSE(a.Armed());
  EXPECT_GE(Timer::Clock::now() - now, 50ms);
}

TEST(Timer, ACallbackMayDestroyItsTimerAndArmOthers) {
  Loop loop;
  int fired = 0;
  auto owned = std::make_unique<Timer>(loop);
  Timer next(loop);
  owned->Start(Timer::Clock::now(), [&] {
    owned.reset();
    next.Start(Timer::Clock::now() + 1ms, [&] {
      ++fired;
      loop.Stop();
    });
    ++fired;
  });
  loop.Run();
  EXPECT_EQ(fired, 2);
}

// On a clock of the test, timers and sleeps follow the time the test sets and nothing else: an
// hour passes at once, and a timer not yet due stays armed however long the test really takes.
TEST(Timer, OnAClockOfTheTestTimeMovesOnlyWhenTheTestMovesIt) {
  testing::TestSystem clock{testing::TestSystem::ClockByHand{}};
  Loop loop(clock);
  std::vector<std::string> seen;
  Timer hour(loop), later(loop);
  auto body = [&]() -> Task<void> {
    hour.StartAfter(1h, [&] { seen.push_back("hour"); });
    later.StartAfter(2h, [&] { seen.push_back("later"); });
    co_await SleepFor(loop, 30min);
    seen.push_back("slept");
  };
  loop.Post([&] {
    Spawn(body(), nullptr);
    clock.Advance(29min);
    loop.ClockMoved();
    loop.Post([&] {
      EXPECT_TRUE(seen.empty());
      clock.Advance(1min);
      loop.ClockMoved();
      loop.Post([&] {
        EXPECT_EQ(seen, (std::vector<std::string>{"slept"}));
        clock.Advance(30min);
        loop.ClockMoved();
        loop.Post([&] {
          EXPECT_EQ(seen, (std::vector<std::string>{"slept", "hour"}));
          EXPECT_TRUE(later.Armed());
          loop.Stop();
        });
      });
    });
  });
  loop.Run();
  EXPECT_EQ(seen, (std::vector<std::string>{"slept", "hour"}));
}

TEST(Timer, SleepForSuspendsTheCoroutine) {
  Loop loop;
  auto begin = Timer::Clock::now();
  Timer::Clock::duration slept{};
  auto body = [&]() -> Task<void> {
    co_await SleepFor(loop, 20ms);
    slept = Timer::Clock::now() - begin;
    loop.Stop();
  };
  Spawn(body(), nullptr);
  loop.Run();
  EXPECT_GE(slept, 20ms);
}

TEST(Loop, WorkPostedFromOtherThreadsRunsOnTheLoopThread) {
  Loop loop;
  std::thread::id loopThread;
  std::atomic<int> ran{0};
  std::vector<std::thread::id> seen;
  std::vector<std::thread> posters;
  constexpr int kPosters = 4, kEach = 500;
  std::thread runner([&] {
    loopThread = std::this_thread::get_id();
    loop.Run();
  });
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        loop.Post([&] {
          seen.push_back(std::this_thread::get_id());
          if (++ran == kPosters * kEach) loop.Stop();
        });
      }
    });
  }
  for (auto& t : posters) t.join();
  runner.join();
  ASSERT_EQ(ran.load(), kPosters * kEach);
  for (auto id : seen) ASSERT_EQ(id, loopThread);
}

// Lazily posted work runs on the loop's thread once the loop wakes for its own reasons: with a
// Post's wake-up, in posting order, or after a timer's, with no Post at all.
TEST(Loop, LazilyPostedWorkRunsWhenTheLoopNextWakes) {
  Loop loop;
  std::thread::id loopThread;
  std::vector<std::string> order;
  Timer first(loop), second(loop);
  std::thread runner([&] {
    loopThread = std::this_thread::get_id();
    loop.Run();
  });
  auto lazily = [&](std::string what) {
    std::thread([&, what] {
      loop.PostLazily([&, what] {
        EXPECT_EQ(std::this_thread::get_id(), loopThread);
        order.push_back(what);
      });
    }).join();
  };
  lazily("with a post");
  loop.Post([&] {
    order.push_back("post");
    first.Start(Timer::Clock::now() + 10ms, [&] {
      order.push_back("timer");
      lazily("after a timer");
      second.Start(Timer::Clock::now() + 200ms, [&] {
        order.push_back("stop");
        loop.Stop();
      });
    });
  });
  runner.join();
  EXPECT_EQ(order, (std::vector<std::string>{"with a post", "post", "timer", "after a timer", "stop"}));
}

// Work for the end of a turn runs after everything the turn's wake-up brought: here two posts
// that arrive with one wake-up. What it arranges for the end of a turn runs in the next turn, and
// the loop does not wait for an event first.
TEST(Loop, TurnEndWorkRunsAfterTheTurnAndAgainWithoutAWait) {
  Loop loop;
  std::vector<std::string> order;
  Timer guard(loop);
  // Posted before the loop runs: both come with its first wake-up.
  loop.Post([&] {
    order.push_back("first post");
    guard.StartAfter(5s, [&] {
      order.push_back("timed out");
      loop.Stop();
    });
    loop.AtTurnEnd([&] {
      order.push_back("turn end");
      loop.AtTurnEnd([&] {
        order.push_back("next turn end");
        guard.Cancel();
        loop.Stop();
      });
    });
  });
  loop.Post([&] { order.push_back("second post"); });
  std::thread runner([&] { loop.Run(); });
  runner.join();
  EXPECT_EQ(order, (std::vector<std::string>{"first post", "second post", "turn end", "next turn end"}));
}

}  // namespace
}  // namespace platform::net

namespace platform::net {
namespace {

// Counts its destruction, to see a frame freed.
struct Held {
  explicit Held(int& gone) : gone(gone) {}
  ~Held() { ++gone; }
  int& gone;
};

// A loop owns what was spawned on it: destroyed while its tasks wait on a socket, a timer or a
// task beneath, it destroys them where they wait, closes their sockets and calls no done. The
// leak check of the sanitizer build sees whether every frame went.
TEST(Loop, DestroyingALoopEndsTheTasksSpawnedOnIt) {
  int gone = 0, doneCalled = 0;
  int fds[2];
  {
    Loop loop;
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    auto reads = [&](int fd) -> Task<void> {
      Held h(gone);
      std::error_code err;
      Socket s(loop, fd, err);
      char c;
      co_await s.Read({&c, 1});  // nothing ever comes
    };
    auto sleeps = [&]() -> Task<void> {
      Held h(gone);
      co_await SleepFor(loop, 1h);
    };
    auto beneath = [&]() -> Task<void> {
      Held h(gone);
      co_await sleeps();
    };
    loop.Post([&] {
      auto done = [&](std::exception_ptr) { ++doneCalled; };
      Spawn(reads(fds[0]), done);
      Spawn(sleeps(), done);
      Spawn(beneath(), done);
      loop.Stop();
    });
    loop.Run();
    EXPECT_EQ(loop.Tasks(), 3u);
    EXPECT_EQ(loop.Registered(), 1u);
  }
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);  // the reader's socket is closed
  ::close(fds[1]);
  EXPECT_EQ(gone, 4);  // beneath holds one in each of its two frames
  EXPECT_EQ(doneCalled, 0);
}

}  // namespace
}  // namespace platform::net
