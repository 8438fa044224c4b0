#include "platform/wire/head.hpp"

#include <string>

#include <gtest/gtest.h>

namespace platform::wire {
namespace {

// Every byte value at every place of values that are shorter than, as long as and longer than the
// words the check reads at a time.
TEST(ValidFieldValue, EveryByteAtEveryPlace) {
  auto allowed = [](unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); };
  for (std::size_t len : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 15u, 16u, 23u}) {
    for (std::size_t at = 0; at < len; ++at) {
      for (int c = 0; c < 256; ++c) {
        std::string v(len, 'a');
        v[at] = static_cast<char>(c);
        ASSERT_EQ(ValidFieldValue(v), allowed(static_cast<unsigned char>(c)))
            << "len " << len << " at " << at << " byte " << c;
      }
    }
  }
  EXPECT_TRUE(ValidFieldValue(""));
  EXPECT_TRUE(ValidFieldValue("\xff\x80 \t~!gzip, deflate"));
}

TEST(ReadFields, NamesAndTheirErrors) {
  struct Case {
    std::string_view head;
    FieldError want;
    std::string_view names = "";  // what take saw, for a head without error
  } cases[] = {
      {"A: 1\r\nBb-C:x\r\n\r\n", FieldError::kNone, "A,Bb-C,"},
      {": 1\r\n\r\n", FieldError::kBadName},
      {"A 1\r\n\r\n", FieldError::kBadName},
      {"A\r\n\r\n", FieldError::kBadName},
      {"A :1\r\n\r\n", FieldError::kBadName},
      {"A(b): 1\r\n\r\n", FieldError::kBadName},
      {"A: 1\x7f\r\n\r\n", FieldError::kBadValue},
      {"A: 1\n\r\n", FieldError::kBadLine},
      // Names longer than a word, with the wrong byte or the colon past it.
      {"Abcdefghij(k: 1\r\n\r\n", FieldError::kBadName},
      {"Abcdefghijklmnop 1\r\n\r\n", FieldError::kBadName},
      {"Abcdefgh@: 1\r\n\r\n", FieldError::kBadName},
      {"Abcdefghijklmnopq\r\n\r\n", FieldError::kBadName},
      // The colon right after a whole word or two, and token characters beyond letters, digits
      // and hyphens.
      {"Abcdefgh:1\r\nAbcdefghijklmnop:2\r\nX-9z:3\r\n\r\n", FieldError::kNone, "Abcdefgh,Abcdefghijklmnop,X-9z,"},
      {"X_y!#$%&'*+.^`|~: 1\r\nA`: 2\r\n\r\n", FieldError::kNone, "X_y!#$%&'*+.^`|~,A`,"},
      // Bytes beside the letters and the hyphen that no name may hold, and those that equal them
      // but for their high bit.
      {"A[: 1\r\n\r\n", FieldError::kBadName},
      {"Abcdefghi{: 1\r\n\r\n", FieldError::kBadName},
      {"A\xad: 1\r\n\r\n", FieldError::kBadName},
      {"Abcdefg\xe1: 1\r\n\r\n", FieldError::kBadName},
      {"A/: 1\r\n\r\n", FieldError::kBadName},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.head));
    std::string names;
    EXPECT_EQ(ReadFields(c.head,
                         [&](std::string_view n, std::string_view) {
                           names.append(n).push_back(',');
                           return true;
                         }),
              c.want);
    if (c.want == FieldError::kNone) {
      EXPECT_EQ(names, c.names);
    }
  }
}

}  // namespace
}  // namespace platform::wire
