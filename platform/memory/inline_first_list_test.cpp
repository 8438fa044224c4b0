/*
 * Checks the order, lifetime and allocation cost of InlineFirstList. The last test counts
 * allocations through the replaced global operator new, which adds to whatever tally the thread's
 * pointer names. AllocationCounter sets that pointer for its own lifetime; while it is null,
 * nothing is counted.
 */
#include "platform/memory/inline_first_list.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

namespace {

// Counts the calling thread's allocations through global operator new while one is alive.
thread_local std::size_t* counting = nullptr;

}  // namespace

// The replacements take from malloc and give back to it, which g++ cannot see across them.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t n) {
  if (counting) ++*counting;
  // malloc(0) may return null, which would pass for exhaustion here, so a request for no bytes
  // asks for one.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace platform::memory {
namespace {

class AllocationCounter {
 public:
  // One counter per thread at a time: a nested one would take the pointer over and leave it null
  // when it ends.
  AllocationCounter() { counting = &n; }
  ~AllocationCounter() { counting = nullptr; }
  std::size_t Allocations() const { return n; }

 private:
  std::size_t n = 0;
};

TEST(InlineFirstList, KeepsOrderAndReleasesEveryEntry) {
  // 0, 1 and 2 reach the list's three states: no entry, the inline one, a vector begun. 50 also
  // makes that vector grow.
  for (int n : {0, 1, 2, 3, 50}) {
    SCOPED_TRACE(n);
    std::vector<std::shared_ptr<int>> made;
    for (int i = 0; i < n; ++i) made.push_back(std::make_shared<int>(i));
    {
      InlineFirstList<std::shared_ptr<int>> list;
      for (const auto& p : made) list.push_back(p);
      EXPECT_EQ(list.size(), static_cast<std::size_t>(n));
      EXPECT_EQ(list.empty(), n == 0);
      for (int i = 0; i < n; ++i) EXPECT_EQ(list[i], made[i]) << i;
    }
    // Inline or in the vector, every entry is gone with the list.
    for (int i = 0; i < n; ++i) EXPECT_EQ(made[i].use_count(), 1) << i;
  }
}

TEST(InlineFirstList, EmptyEntriesCountLikeOthers) {
  InlineFirstList<std::weak_ptr<int>> list;
  auto live = std::make_shared<int>(1);
  // An empty weak_ptr equals the unused inline slot, so the size cannot be told from the entry's
  // value.
  list.push_back({});
  list.push_back(live);
  list.push_back({});
  ASSERT_EQ(list.size(), 3u);
  EXPECT_TRUE(list[0].expired());
  EXPECT_EQ(list[1].lock(), live);
  EXPECT_TRUE(list[2].expired());
}

TEST(InlineFirstList, OneEntryCostsNoAllocation) {
  static_assert(sizeof(InlineFirstList<std::weak_ptr<int>>) == sizeof(std::weak_ptr<int>) + sizeof(void*));
  InlineFirstList<int> list;
  AllocationCounter count;
  list.push_back(7);
  EXPECT_EQ(count.Allocations(), 0u);
  // The second entry needs the vector object and its storage; the exact count is the library's
  // affair.
  list.push_back(8);
  EXPECT_GE(count.Allocations(), 1u);
  EXPECT_EQ(list[0], 7);
  EXPECT_EQ(list[1], 8);
}

}  // namespace
}  // namespace platform::memory
