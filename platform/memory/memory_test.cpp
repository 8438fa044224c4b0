/*
 * Feeds the trim policy made-up CPU times, so its cases neither sleep nor depend on the machine's
 * load. A second test counts, on two threads, which caches ShedThreadCaches reaches.
 */
#include "platform/memory/memory.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/memory/thread_cache.hpp"

namespace platform::memory {
namespace {

TEST(TrimAfterLoad, TrimsOnceAtTheFirstQuietTickAfterABusySpell) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    std::vector<milliseconds> ticks;
    std::vector<bool> trims;
  };
  // Quiet ticks neither add to the busy sum nor reset it. 40 + 40 + 40 = 120 ms passes the 100 ms
  // spell, so the 1 ms tick trims; 40 + 40 = 80 ms does not. A tick of exactly 10 ms counts as
  // busy, so the trim waits for the next one.
  const Case cases[] = {
      {"idle from the start", {0ms, 0ms, 9ms, 0ms}, {false, false, false, false}},
      {"a load, then quiet", {300ms, 900ms, 0ms, 0ms, 0ms}, {false, false, true, false, false}},
      {"busy ticks add up to a spell", {40ms, 40ms, 40ms, 1ms}, {false, false, false, true}},
      {"too little to be a spell", {40ms, 40ms, 1ms, 0ms}, {false, false, false, false}},
      {"a second load trims again", {500ms, 0ms, 500ms, 0ms}, {false, true, false, true}},
      {"a steady load never trims", {200ms, 200ms, 200ms, 200ms}, {false, false, false, false}},
      {"a quiet tick at exactly the limit is busy", {100ms, 10ms, 0ms}, {false, false, true}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TrimAfterLoad policy;
    std::vector<bool> got;
    for (milliseconds t : tc.ticks) got.push_back(policy.Tick(t));
    EXPECT_EQ(got, tc.trims);
  }
}

}  // namespace
}  // namespace platform::memory

namespace platform::memory {
namespace {

struct Counting final : ThreadCache {
  int shed = 0;
  void Shed() noexcept override { ++shed; }
};

// Shedding reaches every cache of the calling thread, and no other thread's; a cache that is
// gone is not called.
TEST(ThreadCache, ShedReachesTheCachesOfTheCallingThreadOnly) {
  Counting mine;
  // Starts at -1, so a thread that never stored its result differs from one that shed nothing.
  int otherShed = -1;
  std::thread other([&] {
    Counting theirs;
    { Counting gone; }
    ShedThreadCaches();
    otherShed = theirs.shed;
  });
  // The join makes the other thread's write to otherShed visible before it is read.
  other.join();
  EXPECT_EQ(otherShed, 1);
  EXPECT_EQ(mine.shed, 0);
  ShedThreadCaches();
  EXPECT_EQ(mine.shed, 1);
}

}  // namespace
}  // namespace platform::memory
