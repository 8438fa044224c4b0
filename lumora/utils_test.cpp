#include "lumora/utils.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

namespace lumora {
namespace {

TEST(DurationStr, BoundaryAndUnits) {
  struct Case {
    std::int64_t nanos;
    const char* want;
  };
  const std::vector<Case> cases = {
      {100'000'000, "+100.00/ms"},  // exactly 100 ms stays in milliseconds
      {100'000'001, "+0.10/s"},     // just above switches to seconds
      {99'996'000, "+100.00/ms"},   // rounds up, unit unchanged
      {4'000, "+0.00/ms"},
      {520'000, "+0.52/ms"},
      {0, "+0.00/ms"},
      {1'500'000'000, "+1.50/s"},
      {3'600'000'000'000, "+3600.00/s"},  // no unit above seconds
      {-2'000'000, "+-2.00/ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nanos);
    EXPECT_EQ(durationStr(c.nanos), c.want);
  }
}

TEST(DurationStr, ExtremesFitTheBuffer) {
  struct Case {
    std::int64_t nanos;
    const char* want;
  };
  for (const Case& c : {Case{INT64_MAX, "+9223372036.85/s"}, Case{INT64_MIN, "+-9223372036854.78/ms"}}) {
    char buf[kDurationStrMax];
    std::size_t n = durationStrTo(buf, c.nanos);
    EXPECT_EQ(std::string(buf, n), c.want);
    EXPECT_EQ(durationStr(c.nanos), c.want);
  }
}

// The two decimals round as printf's "%.2f" does, exact ties to even included.
TEST(DurationStr, RoundsLikePrintf) {
  std::vector<std::int64_t> values = {125'000,    135'000,   5'000,           15'000,     2'625'000, 99'995'000,
                                      99'994'999, 1'005'000, 100'005'000'000, 12'345'678, 999'999,   7};
  std::mt19937_64 random(42);
  for (int i = 0; i < 2000; ++i) values.push_back(static_cast<std::int64_t>(random() % 200'000'000'000));
  for (std::int64_t v : values) {
    SCOPED_TRACE(v);
    double millis = static_cast<double>(v) / 1e6;
    char want[64];
    if (millis > 100) {
      std::snprintf(want, sizeof want, "+%.2f/s", millis / 1000);
    } else {
      std::snprintf(want, sizeof want, "+%.2f/ms", millis);
    }
    EXPECT_EQ(durationStr(v), want);
  }
}

}  // namespace
}  // namespace lumora
