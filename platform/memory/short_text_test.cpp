/*
 * Checks that ShortText gives back exactly the bytes it was given, on both sides of the inline
 * limit. Some texts imitate the object's own layout, and the address of the view shows where the
 * bytes are kept.
 */
#include "platform/memory/short_text.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace platform::memory {
namespace {

// Empty text counts as inside too: its view has length zero but still starts at the object.
bool inside(const ShortText& t) {
  auto* p = reinterpret_cast<const unsigned char*>(t.View().data());
  auto* self = reinterpret_cast<const unsigned char*>(&t);
  return p >= self && p < self + sizeof t;
}

// Text of `size` bytes laid out as a long text's would be: the address of other memory first,
// the marker of long text last.
std::string forged(std::size_t size, const void* target) {
  std::string s(size, 'f');
  std::memcpy(s.data(), &target, sizeof target);
  // In 16 bytes the marker lands on index 15, just where the object keeps its own; in 15 it lands
  // on index 14, below the length byte.
  s.back() = '\xff';
  return s;
}

TEST(ShortText, KeepsEveryTextExactlyInlineUpToKInline) {
  const std::string secret = "a secret that no text may reach";
  struct Case {
    const char* name;
    std::string text;
  };
  // The explicit length 10 keeps the bytes after the NUL, which the literal alone would lose.
  const Case cases[] = {
      {"empty", ""},
      {"one byte", "x"},
      {"the inline limit", std::string(ShortText::kInline, 'q')},
      {"one past it", std::string(ShortText::kInline + 1, 'q')},
      {"long", std::string(300, 'L') + "end"},
      {"a NUL inside", std::string("nul\0inside", 10)},
      {"every byte 0xff, inline", std::string(ShortText::kInline, '\xff')},
      {"every byte 0xff, long", std::string(ShortText::kInline + 1, '\xff')},
      {"a pointer and the marker, inline", forged(ShortText::kInline, secret.data())},
      {"a pointer and the marker, long", forged(ShortText::kInline + 1, secret.data())},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ShortText t(tc.text);
    EXPECT_EQ(t.View(), tc.text);
    EXPECT_EQ(t.View().size(), tc.text.size());
    EXPECT_EQ(inside(t), tc.text.size() <= ShortText::kInline);
    EXPECT_NE(t.View().data(), secret.data());
  }
}

}  // namespace
}  // namespace platform::memory
