#include "platform/memory/long_lived.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace platform::memory {
namespace {

// Blocks taken from the pool between ordinary allocations of the same size sit side by side,
// not among them: what stays in the pool pins no page of the others.
TEST(LongLived, KeepsItsBlocksApartFromTheHeap) {
  constexpr int kCount = 4096;
  constexpr std::size_t kSize = 32;
  std::vector<void*> pooled, heap;
  for (int i = 0; i < kCount; ++i) {
    pooled.push_back(LongLived()->allocate(kSize, 8));
    heap.push_back(std::malloc(kSize));
  }
  std::vector<std::uintptr_t> at;
  for (void* p : pooled) at.push_back(reinterpret_cast<std::uintptr_t>(p));
  std::sort(at.begin(), at.end());
  // Neighbours further apart than two blocks: where one run of the pool's own memory ends.
  int breaks = 0;
  for (std::size_t i = 1; i < at.size(); ++i) breaks += at[i] - at[i - 1] > 2 * kSize;
  EXPECT_LT(breaks, 64) << "of " << kCount;
  for (void* p : heap) std::free(p);
  for (void* p : pooled) LongLived()->deallocate(p, kSize, 8);
}

// Threads that take and give back blocks at once never get the same block twice.
TEST(LongLived, IsSafeFromManyThreads) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  std::vector<int> bad(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &bad] {
      std::vector<unsigned char*> mine;
      for (int r = 0; r < kRounds; ++r) {
        auto* p = static_cast<unsigned char*>(LongLived()->allocate(24, 8));
        std::memset(p, t, 24);
        mine.push_back(p);
        if (r % 3 == 2) {
          LongLived()->deallocate(mine.front(), 24, 8);
          mine.erase(mine.begin());
        }
      }
      for (unsigned char* p : mine) {
        bad[t] += std::count(p, p + 24, static_cast<unsigned char>(t)) != 24;
        LongLived()->deallocate(p, 24, 8);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, std::vector<int>(kThreads, 0));
}

}  // namespace
}  // namespace platform::memory
