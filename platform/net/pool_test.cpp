#include "platform/net/pool.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::net {
namespace {

using namespace std::chrono_literals;

struct FakeConn {
  FakeConn(std::string key, int thread) : key(std::move(key)), thread(thread) {}
  std::string key;
  int thread;
};
using Pool = IdlePool<FakeConn>;
using Ptr = std::shared_ptr<FakeConn>;

Ptr conn(const std::string& key, int thread = 0) { return std::make_shared<FakeConn>(key, thread); }

const auto kAny = [](const FakeConn&) { return true; };
const Pool::TimePoint kStart = std::chrono::steady_clock::time_point(std::chrono::hours(1000));

// Connections come back whatever the room, and wait for the cut: it takes out, oldest first,
// those of the cutting thread only, past the limits per host and in all, counting its own and
// the ones other threads have settled in their own cuts.
TEST(IdlePool, TrimCutsTheCallersOwnBackToTheLimitsOldestFirst) {
  Pool pool(PoolSettings{2, 3, 90s});
  auto onThread = [](int t) { return [t](const FakeConn& c) { return c.thread == t; }; };
  Ptr a1 = conn("a", 1), a0 = conn("a", 0), a2 = conn("a", 1), a3 = conn("a", 1), b1 = conn("b", 1), c1 = conn("c", 1),
      a4 = conn("a", 1), a5 = conn("a", 1);
  for (const Ptr& c : {a1, a0, a2, a3}) EXPECT_EQ(pool.Add(c, kStart), nullptr);
  EXPECT_EQ(pool.Count(), 4u);
  // Thread 0's connection came back in a turn still running there: thread 1 does not count it.
  EXPECT_EQ(pool.Trim(onThread(1)), (std::vector<Ptr>{a1}));
  EXPECT_EQ(pool.Claim(a1.get()), nullptr);
  EXPECT_EQ(pool.Count(), 3u);
  EXPECT_EQ(pool.Trim(onThread(1)), std::vector<Ptr>{});
  // Thread 1 settled two of host a: thread 0 has no room for its own.
  EXPECT_EQ(pool.Trim(onThread(0)), (std::vector<Ptr>{a0}));
  EXPECT_EQ(pool.Count(), 2u);
  // Past the limit in all: the oldest go, of any host.
  pool.Add(b1, kStart);
  pool.Add(c1, kStart);
  EXPECT_EQ(pool.Trim(onThread(1)), (std::vector<Ptr>{a2}));
  // Spare room for takes waiting elsewhere keeps more, until the next cut without it.
  pool.Add(a4, kStart);
  pool.Add(a5, kStart);
  EXPECT_EQ(pool.Trim(onThread(1), 2), std::vector<Ptr>{});
  EXPECT_EQ(pool.Count(), 5u);
  EXPECT_EQ(pool.Trim(onThread(1)), (std::vector<Ptr>{a3, b1}));
  EXPECT_EQ(pool.CountHint(), 3u);
  std::vector<Ptr> all = pool.Clear();
  EXPECT_EQ(all, (std::vector<Ptr>{a5, a4, c1}));
  EXPECT_EQ(pool.Count(), 0u);
  EXPECT_EQ(pool.CountHint(), 0u);
  // A pool that keeps nothing gives each connection back at once.
  Pool none(PoolSettings{0, 3, 90s});
  EXPECT_EQ(none.Add(a1, kStart), a1);
  EXPECT_EQ(none.Count(), 0u);
}

TEST(IdlePool, TakesTheNewestOfItsHostAndOfTheCallersThreadOnly) {
  Pool pool(PoolSettings{4, 10, 90s});
  Ptr old0 = conn("a", 0), old1 = conn("a", 1), new1 = conn("a", 1), new2 = conn("a", 2), other = conn("b", 1);
  for (const Ptr& c : {old0, old1, new1, new2, other}) pool.Add(c, kStart);
  auto onThread = [](int t) { return [t](const FakeConn& c) { return c.thread == t; }; };
  struct Step {
    std::string key;
    int thread;
    Ptr want;
  };
  const Step steps[] = {
      {"a", 1, new1},
      // Thread 7 has none: those of other threads are never handed to it.
      {"a", 7, nullptr},
      {"a", 1, old1},
      {"a", 1, nullptr},
      {"a", 0, old0},
      {"b", 2, nullptr},
      {"b", 1, other},
      {"a", 2, new2},
      {"a", 2, nullptr},
  };
  std::size_t left = 5;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.key + " on thread " + std::to_string(s.thread));
    Ptr got = pool.Take(s.key, onThread(s.thread));
    EXPECT_EQ(got, s.want);
    if (got) {
      // Taken means no longer idle: a late watch cannot claim it.
      EXPECT_EQ(pool.Claim(got.get()), nullptr);
      --left;
    }
    EXPECT_EQ(pool.Count(), left);
  }
}

TEST(IdlePool, AWatchClaimsOnlyAConnectionStillIdle) {
  Pool pool(PoolSettings{2, 10, 90s});
  Ptr c = conn("a"), d = conn("a");
  pool.Add(c, kStart);
  pool.Add(d, kStart);
  ASSERT_EQ(pool.Take("a", kAny), d);
  // Taken meanwhile: the watch that fires finds nothing to claim.
  EXPECT_EQ(pool.Claim(d.get()), nullptr);
  EXPECT_EQ(pool.Count(), 1u);
  // Idle again: the watch of the new spell claims it, once.
  pool.Add(d, kStart);
  EXPECT_EQ(pool.Claim(d.get()), d);
  EXPECT_EQ(pool.Claim(d.get()), nullptr);
  EXPECT_EQ(pool.Take("a", kAny), c);
  EXPECT_EQ(pool.Count(), 0u);
}

TEST(IdlePool, TheIdleTimeLimitCountsFromTheLatestSpell) {
  Pool pool(PoolSettings{2, 10, 90s});
  Ptr c = conn("a");
  pool.Add(c, kStart);

  // Taken after 10 s and back after 50 s; the timer armed for the first spell fires at 90 s:
  // early for the spell that began at 50 s, so it waits until 140 s.
  ASSERT_EQ(pool.Take("a", kAny), c);
  pool.Add(c, kStart + 50s);
  Pool::Expiry e = pool.Expire(c.get(), kStart + 90s);
  EXPECT_EQ(e.expired, nullptr);
  EXPECT_EQ(e.rearm, kStart + 140s);
  EXPECT_EQ(pool.Count(), 1u);

  e = pool.Expire(c.get(), kStart + 140s);
  EXPECT_EQ(e.expired, c);
  EXPECT_EQ(e.rearm, Pool::TimePoint::max());
  EXPECT_EQ(pool.Count(), 0u);

  // In use when its timer fires: nothing to close and nothing to wait for.
  pool.Add(c, kStart + 200s);
  ASSERT_EQ(pool.Take("a", kAny), c);
  e = pool.Expire(c.get(), kStart + 400s);
  EXPECT_EQ(e.expired, nullptr);
  EXPECT_EQ(e.rearm, Pool::TimePoint::max());
}

}  // namespace
}  // namespace platform::net
