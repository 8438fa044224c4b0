#include "orvantserver/sessionmanager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "orvantserver/util.hpp"

namespace orvantserver {
namespace {

bool isIdentifier(const std::string& id) {
  if (id.size() != 10) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

// A draw that RandString turns into ten letters, one for each base-52 digit of v.
std::int64_t drawFor(std::int64_t v) {
  std::int64_t draw = 0;
  for (int i = 0; i < 10; ++i, v /= 52) draw |= (v % 52) << (6 * i);
  return draw;
}

class LoadSessionTest : public testing::Test {
 protected:
  void TearDown() override { SetInt63Source(nullptr); }
  OrvantSessionManager mgr;
};

TEST_F(LoadSessionTest, EmptyIDCreatesFreshSessions) {
  std::shared_ptr<OrvantSession> a = mgr.LoadSession("");
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(isIdentifier(a->ID)) << a->ID;
  EXPECT_TRUE(a->Clients().empty());
  EXPECT_EQ(mgr.Len(), 1u);
  std::shared_ptr<OrvantSession> b = mgr.LoadSession("");
  EXPECT_NE(a, b);
  EXPECT_NE(a->ID, b->ID);
  EXPECT_EQ(mgr.LoadSession(a->ID), a);
  EXPECT_EQ(mgr.Len(), 2u);
}

TEST_F(LoadSessionTest, GivenIDIsStoredExactly) {
  std::shared_ptr<OrvantSession> s = mgr.LoadSession("room-1");
  EXPECT_EQ(s->ID, "room-1");
  EXPECT_EQ(mgr.LoadSession("room-1"), s);
  std::shared_ptr<OrvantSession> upper = mgr.LoadSession("ROOM-1");
  EXPECT_NE(upper, s);
  EXPECT_EQ(upper->ID, "ROOM-1");
  EXPECT_EQ(mgr.Len(), 2u);
}

TEST_F(LoadSessionTest, RepeatedIdentifierIsDrawnAgain) {
  std::vector<std::int64_t> draws = {drawFor(7), drawFor(7), drawFor(8)};
  std::size_t next = 0;
  SetInt63Source([&] { return draws[next++ % draws.size()]; });
  std::shared_ptr<OrvantSession> a = mgr.LoadSession("");
  std::shared_ptr<OrvantSession> b = mgr.LoadSession("");
  EXPECT_NE(a->ID, b->ID);
  EXPECT_EQ(next, 3u);
  EXPECT_EQ(mgr.Len(), 2u);
}

TEST_F(LoadSessionTest, ConcurrentEmptyIDsNeverShareAnIdentifier) {
  // A generator with few values makes collisions constant, so that the draw, the uniqueness test
  // and the insertion must form one step for the identifiers to stay distinct.
  constexpr int kThreads = 8;
  constexpr int kPerThread = 40;
  constexpr int kValues = kThreads * kPerThread + 1;
  std::atomic<std::int64_t> counter{0};
  SetInt63Source([&] { return drawFor(counter.fetch_add(1) % kValues); });
  std::vector<std::vector<std::shared_ptr<OrvantSession>>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) got[t].push_back(mgr.LoadSession(""));
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> ids;
  for (const auto& list : got) {
    for (const auto& s : list) {
      ids.insert(s->ID);
      EXPECT_EQ(mgr.LoadSession(s->ID), s);
    }
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(mgr.Len(), static_cast<std::size_t>(kThreads * kPerThread));
}

TEST_F(LoadSessionTest, LockIsTheRegistryLock) {
  mgr.Lock();
  std::atomic<bool> loaded{false};
  std::thread other([&] {
    mgr.LoadSession("x");
    loaded = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(loaded.load());
  mgr.Unlock();
  other.join();
  EXPECT_TRUE(loaded.load());
}

}  // namespace
}  // namespace orvantserver
