#include "platform/memory/thread_scratch.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

namespace platform::memory {
namespace {

struct Reader {};
using Scratch = ThreadScratch<Reader, 4096>;

// One buffer per thread; the end of a load lets it go unless a holder's bytes are in it.
TEST(ThreadScratch, IsTheThreadsOwnAndShedOnlyWithoutAHolder) {
  char* mine = Scratch::Data();
  EXPECT_EQ(Scratch::Data(), mine);
  std::memcpy(mine, "held", 4);
  Reader r;
  Scratch::Holder() = &r;
  bool otherHadHolder = true;
  bool otherShed = false;
  char* theirs = nullptr;
  std::thread other([&] {
    otherHadHolder = Scratch::Holder() != nullptr;
    theirs = Scratch::Data();
    ShedThreadCaches();
    otherShed = !Scratch::Allocated();
  });
  other.join();
  EXPECT_FALSE(otherHadHolder);
  EXPECT_NE(theirs, mine);
  EXPECT_TRUE(otherShed);

  ShedThreadCaches();
  ASSERT_TRUE(Scratch::Allocated());
  EXPECT_EQ(Scratch::Data(), mine);
  EXPECT_EQ(std::memcmp(mine, "held", 4), 0);
  Scratch::Holder() = nullptr;
  ShedThreadCaches();
  EXPECT_FALSE(Scratch::Allocated());
}

}  // namespace
}  // namespace platform::memory
