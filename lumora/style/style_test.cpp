#include "lumora/style/style.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumora::style {
namespace {

TEST(StyleGet, CounterColumnFromTheExample) {
  Style s{"\033[37m", "\033[0m", true, 0};
  EXPECT_EQ(s.Get(0), "\033[37m0\033[0m");
  EXPECT_EQ(s.Pad, 1);
  EXPECT_EQ(s.Get(9), "\033[37m9\033[0m");
  EXPECT_EQ(s.Get(10), "\033[37m10\033[0m");
  EXPECT_EQ(s.Pad, 2);
  EXPECT_EQ(s.Get(7), "\033[37m 7\033[0m");
  EXPECT_EQ(s.Get(-5), "\033[37m-5\033[0m");
  EXPECT_EQ(s.Pad, 2);
}

TEST(StyleGet, PaddingCases) {
  struct Case {
    const char* name;
    bool increment;
    std::int64_t padBefore;
    std::string msg;
    std::string want;
    std::int64_t padAfter;
  };
  const std::vector<Case> cases = {
      {"empty text leaves pad at 0", true, 0, "", "<>", 0},
      {"no increment: no blanks, pad kept", false, 7, "abc", "<abc>", 7},
      {"no increment: long text, pad kept", false, 2, "abcdef", "<abcdef>", 2},
      {"shorter text gets pad minus length blanks", true, 6, "abc", "<   abc>", 6},
      {"text of exactly pad bytes gets none", true, 3, "abc", "<abc>", 3},
      {"longer text raises pad", true, 2, "abcde", "<abcde>", 5},
      // Two-byte characters: the pad grows by bytes, the alignment counts characters.
      {"multi-byte text one blank wider per extra byte", true, 0, "\xc3\xa9\xc3\xa9", "<  \xc3\xa9\xc3\xa9>", 4},
      {"three- and four-byte characters", true, 8, "\xe2\x82\xac\xf0\x9f\x98\x80",
       "<      \xe2\x82\xac\xf0\x9f\x98\x80>", 8},
      // A byte that starts no valid character counts as one character.
      {"invalid bytes count one each", true, 4, "\xff\x80", "<  \xff\x80>", 4},
      {"truncated sequence counts per byte", true, 4, "\xe2\x82", "<  \xe2\x82>", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Style s{"<", ">", c.increment, c.padBefore};
    EXPECT_EQ(s.Get(c.msg), c.want);
    EXPECT_EQ(s.Pad, c.padAfter);
  }
}

TEST(StyleGet, LaterShorterTextsAlignToTheWidest) {
  Style s{"", "", true, 0};
  EXPECT_EQ(s.Get("ab"), "ab");
  EXPECT_EQ(s.Get("abcd"), "abcd");
  EXPECT_EQ(s.Get("x"), "   x");
  EXPECT_EQ(s.Get(42), "  42");
  std::string out = "keep:";
  s.GetTo(out, "yz");
  EXPECT_EQ(out, "keep:  yz");
}

}  // namespace
}  // namespace lumora::style
