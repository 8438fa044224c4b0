#include "orvantserver/util.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <set>
#include <vector>

namespace orvantserver {
namespace {

// One draw made of 6-bit groups, the first group in the lowest bits.
std::int64_t groups(std::initializer_list<int> values, std::int64_t high = 0) {
  std::int64_t draw = high;
  int shift = 0;
  for (int v : values) {
    draw |= static_cast<std::int64_t>(v) << shift;
    shift += 6;
  }
  return draw;
}

// Feeds fixed draws while it lives, then restores the seeded generator.
class FixedDraws {
 public:
  explicit FixedDraws(std::vector<std::int64_t> draws) : draws(std::move(draws)) {
    SetInt63Source([this] { return next < this->draws.size() ? this->draws[next++] : 0; });
  }
  ~FixedDraws() { SetInt63Source(nullptr); }
  std::size_t Used() const { return next; }

 private:
  std::vector<std::int64_t> draws;
  std::size_t next = 0;
};

TEST(RandString, FixedDraws) {
  struct Case {
    const char* name;
    int n;
    std::vector<std::int64_t> draws;
    std::string want;
    std::size_t used;
  } cases[] = {
      {"all zeros", 10, {0}, "aaaaaaaaaa", 1},
      {"first group is the last letter", 10, {groups({0, 1, 2, 3, 4, 5, 6, 7, 8, 9})}, "jihgfedcba", 1},
      {"alphabet ends at 51", 2, {groups({25, 52, 51})}, "Zz", 1},
      // 52 to 63 are skipped; the three top bits of a draw are never used, so the tenth letter
      // comes from the next draw.
      {"skipped groups take another draw",
       10,
       {groups({63, 0, 1, 2, 52, 3, 4, 5, 6, 7}, std::int64_t{7} << 60), groups({51, 50})},
       "YZhgfedcba",
       2},
      {"zero length still draws", 0, {5}, "", 1},
      {"eleven letters take two draws", 11, {0, groups({1})}, "baaaaaaaaaa", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixedDraws draws(c.draws);
    EXPECT_EQ(RandString(c.n), c.want);
    EXPECT_EQ(draws.Used(), c.used);
  }
}

TEST(RandString, SeededGeneratorGivesLettersOnly) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string s = RandString(10);
    ASSERT_EQ(s.size(), 10u);
    for (char c : s) ASSERT_TRUE((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) << s;
    seen.insert(s);
  }
  // 52^10 identifiers: a repeat within a thousand means the generator is not random.
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace orvantserver
