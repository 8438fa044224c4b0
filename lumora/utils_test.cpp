#include "lumora/utils.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace lumora {
namespace {

TEST(DurationStr, BoundaryAndUnits) {
  struct Case {
    std::int64_t nanos;
    const char* want;
  };
  const std::vector<Case> cases = {
      {100'000'000, "+100.00/ms"},            // exactly 100 ms stays in milliseconds
      {100'000'001, "+0.10/s"},               // just above switches to seconds
      {99'996'000, "+100.00/ms"},             // rounds up, unit unchanged
      {4'000, "+0.00/ms"},
      {520'000, "+0.52/ms"},
      {0, "+0.00/ms"},
      {1'500'000'000, "+1.50/s"},
      {3'600'000'000'000, "+3600.00/s"},      // no unit above seconds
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

}  // namespace
}  // namespace lumora
