#include "platform/memory/with_texts.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform::memory {
namespace {

class Base {
 public:
  virtual ~Base() = default;
};

// Two texts behind it; counts its destructions.
class Pair final : public Base, public WithTexts<Pair> {
 public:
  static std::unique_ptr<Pair> Make(std::string_view a, std::string_view b, int* destroyed) {
    return WithTexts::Make({a, b}, a.size(), b.size(), destroyed);
  }
  ~Pair() override { ++*destroyed; }
  std::string_view First() const { return {Texts(), firstLen}; }
  std::string_view Second() const { return {Texts() + firstLen, secondLen}; }

 private:
  friend class WithTexts<Pair>;
  Pair(std::size_t firstLen, std::size_t secondLen, int* destroyed)
      : firstLen(firstLen), secondLen(secondLen), destroyed(destroyed) {
    if (firstLen == 13) throw std::runtime_error("unlucky");
  }
  std::size_t firstLen, secondLen;
  int* destroyed;
};

// Many objects made side by side keep their own texts, empty ones and long ones included, and
// each is destroyed once through a base. (This binary replaces the global operator new, so the
// size that a delete passes is checked under AddressSanitizer by vesk's tests of the access
// record instead.)
TEST(WithTexts, EachObjectKeepsItsTextsAndGoesWhole) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"127.0.0.1", ""}, {"", "GET"}, {"::1", "/conn"}, {std::string(5000, 'x'), "/a/b?c=d"}};
  int destroyed = 0;
  std::vector<std::unique_ptr<Base>> kept;
  std::vector<Pair*> made;
  for (int round = 0; round < 100; ++round) {
    for (const auto& [a, b] : cases) {
      auto p = Pair::Make(a, b, &destroyed);
      made.push_back(p.get());
      kept.push_back(std::move(p));
    }
  }
  for (std::size_t i = 0; i < made.size(); ++i) {
    const auto& [a, b] = cases[i % std::size(cases)];
    ASSERT_EQ(made[i]->First(), a);
    ASSERT_EQ(made[i]->Second(), b);
  }
  kept.clear();
  EXPECT_EQ(destroyed, static_cast<int>(made.size()));
}

// A constructor that throws leaves nothing behind (LeakSanitizer reports the allocation if it
// stays) and destroys nothing.
TEST(WithTexts, AThrowingConstructorFreesTheAllocation) {
  int destroyed = 0;
  EXPECT_THROW(Pair::Make("thirteen char", "x", &destroyed), std::runtime_error);
  EXPECT_EQ(destroyed, 0);
}

}  // namespace
}  // namespace platform::memory
