#include "platform/base/error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <system_error>

namespace platform {
namespace {

constexpr char kFirst[] = "first";
constexpr char kSecond[] = "second";
std::string firstText(int ev) { return ev == 1 ? "one" : "first " + std::to_string(ev); }
std::string secondText(int ev) { return ev == 1 ? "uno" : "second " + std::to_string(ev); }

using First = ErrorCategory<kFirst, firstText>;
using Second = ErrorCategory<kSecond, secondText>;

// Codes of equal value from two layers stay apart, and each layer's category is one object with
// its own name and texts.
TEST(ErrorCategory, EachLayerKeepsItsOwnCodesAndTexts) {
  EXPECT_EQ(&First::Get(), &First::Get());
  EXPECT_NE(&First::Get(), &Second::Get());
  std::error_code a(1, First::Get()), b(1, Second::Get());
  EXPECT_NE(a, b);
  EXPECT_EQ(a, std::error_code(1, First::Get()));
  EXPECT_STREQ(a.category().name(), "first");
  EXPECT_STREQ(b.category().name(), "second");
  EXPECT_EQ(a.message(), "one");
  EXPECT_EQ(b.message(), "uno");
  EXPECT_EQ(std::error_code(7, Second::Get()).message(), "second 7");
  EXPECT_EQ(Error(b).Text(), "uno");
}

}  // namespace
}  // namespace platform
