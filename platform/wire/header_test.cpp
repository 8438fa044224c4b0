#include "platform/wire/header.hpp"

#include <gtest/gtest.h>

namespace platform::wire {
namespace {

TEST(CanonicalHeaderKey, Table) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"X-FORWARDED-FOR", "X-Forwarded-For"},
      {"te", "Te"},
      {"sec-websocket-key", "Sec-Websocket-Key"},
      {"Trailer:foo", "Trailer:foo"},
      {"", ""},
      {"a-", "A-"},
      {"-x", "-X"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CanonicalHeaderKey(c.in), c.want);
  }
}

TEST(Header, ValuesKeepOrderAndMatchAnyCase) {
  Header h;
  h.Add("x-a", "1");
  h.Add("Other", "o");
  h.Add("X-A", "2");
  EXPECT_EQ(h.Get("X-a"), "1");
  EXPECT_EQ(h.Values("x-A"), (std::vector<std::string_view>{"1", "2"}));
  h.Set("x-a", "3");
  EXPECT_EQ(h.Values("X-A"), (std::vector<std::string_view>{"3"}));
  EXPECT_EQ(h.Fields().begin()->name, "X-A");
  h.Del("X-A");
  EXPECT_FALSE(h.Has("x-a"));
  EXPECT_EQ(h.Get("missing"), "");
  EXPECT_EQ(h.Size(), 1u);
}

}  // namespace
}  // namespace platform::wire
