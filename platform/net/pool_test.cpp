#include "platform/net/pool.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/testing/clock.hpp"

namespace platform::net {
namespace {

using namespace std::chrono_literals;

struct FakeConn {
  FakeConn(std::string key, int thread) : key(std::move(key)), thread(thread) {}
  std::string key;
  int thread;
  PoolLink link;
};
using Pool = IdlePool<FakeConn>;
using Ptr = std::shared_ptr<FakeConn>;

Ptr conn(const std::string& key, int thread = 0) { return std::make_shared<FakeConn>(key, thread); }

// Inserts c as its holder would, and returns what the pool gave back to close.
Ptr put(Pool& pool, const Ptr& c, Pool::Clock::time_point* armDue = nullptr) {
  return pool.Insert(c, Pool::NextGeneration(*c), [&](Pool::Clock::time_point due) {
    if (armDue) *armDue = due;
  });
}

TEST(IdlePool, LimitsPerHostAndInAllGiveBackWhatToClose) {
  testing::FakeClock clock;
  Pool pool(PoolSettings{2, 3, 90s}, clock.Fn());
  Ptr a1 = conn("a"), a2 = conn("a"), a3 = conn("a"), b1 = conn("b"), c1 = conn("c");
  EXPECT_EQ(put(pool, a1), nullptr);
  EXPECT_EQ(put(pool, a2), nullptr);
  // No room for a third of host a: it comes back itself, and stays out of the pool.
  EXPECT_EQ(put(pool, a3), a3);
  EXPECT_FALSE(a3->link.idle);
  EXPECT_EQ(put(pool, b1), nullptr);
  // The pool is full: the oldest idle connection makes room.
  EXPECT_EQ(put(pool, c1), a1);
  EXPECT_FALSE(a1->link.idle);
  EXPECT_EQ(pool.Count(), 3u);
  EXPECT_EQ(pool.CountHint(), 3u);
  std::vector<Ptr> all = pool.Clear();
  EXPECT_EQ(all.size(), 3u);
  for (const Ptr& c : all) EXPECT_FALSE(c->link.idle);
  EXPECT_EQ(pool.Count(), 0u);
}

TEST(IdlePool, TakesTheNewestOfItsHostAndOfTheCallersThreadOnly) {
  Pool pool(PoolSettings{4, 10, 90s});
  Ptr old0 = conn("a", 0), old1 = conn("a", 1), new1 = conn("a", 1), new2 = conn("a", 2), other = conn("b", 1);
  for (const Ptr& c : {old0, old1, new1, new2, other}) put(pool, c);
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
      EXPECT_FALSE(got->link.idle);
      --left;
    }
    EXPECT_EQ(pool.Count(), left);
  }
}

TEST(IdlePool, AWatchClaimsOnlyTheIdleSpellItWasStartedFor) {
  Pool pool(PoolSettings{2, 10, 90s});
  Ptr c = conn("a");
  std::uint64_t first = Pool::NextGeneration(*c);
  put(pool, c);
  ASSERT_EQ(pool.Take("a", [](const FakeConn&) { return true; }), c);
  std::uint64_t second = Pool::NextGeneration(*c);
  put(pool, c);
  // The first spell's watch fires late: the connection is idle again, in another spell.
  EXPECT_FALSE(pool.Claim(c, first));
  EXPECT_TRUE(c->link.idle);
  EXPECT_TRUE(pool.Claim(c, second));
  EXPECT_FALSE(c->link.idle);
  EXPECT_FALSE(pool.Claim(c, second));
  EXPECT_EQ(pool.Count(), 0u);
}

TEST(IdlePool, TheIdleTimeLimitCountsFromTheLatestSpell) {
  testing::FakeClock clock;
  Pool pool(PoolSettings{2, 10, 90s}, clock.Fn());
  Ptr c = conn("a");
  auto start = clock.Now();
  Pool::Clock::time_point due{};
  put(pool, c, &due);
  EXPECT_EQ(due, start + 90s);

  // Taken after 10 s and back after 50 s: the pending timer is not armed again.
  clock.Advance(10s);
  ASSERT_EQ(pool.Take("a", [](const FakeConn&) { return true; }), c);
  clock.Advance(40s);
  due = {};
  put(pool, c, &due);
  EXPECT_EQ(due, Pool::Clock::time_point::max());

  // The timer fires at 90 s: early for the spell that began at 50 s, so it waits until 140 s.
  clock.Advance(40s);
  Pool::Clock::time_point rearm{};
  EXPECT_EQ(pool.Expire(c, [&](Pool::Clock::time_point d) { rearm = d; }), Pool::Expiry::kLater);
  EXPECT_EQ(rearm, start + 140s);
  EXPECT_TRUE(c->link.idle);

  clock.Advance(50s);
  EXPECT_EQ(pool.Expire(c, [](Pool::Clock::time_point) { ADD_FAILURE() << "rearmed"; }), Pool::Expiry::kExpired);
  EXPECT_FALSE(c->link.idle);
  EXPECT_EQ(pool.Count(), 0u);

  // In use when its timer fires: the timer stays unarmed, and the next spell arms it anew.
  put(pool, c);
  ASSERT_EQ(pool.Take("a", [](const FakeConn&) { return true; }), c);
  EXPECT_EQ(pool.Expire(c, [](Pool::Clock::time_point) { ADD_FAILURE() << "rearmed"; }), Pool::Expiry::kNotIdle);
  due = {};
  put(pool, c, &due);
  EXPECT_EQ(due, clock.Now() + 90s);
}

}  // namespace
}  // namespace platform::net
