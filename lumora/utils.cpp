#include "lumora/utils.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace lumora {
namespace {

constexpr double kNanosPerMilli = 1e6;
constexpr double kMillisPerSecond = 1000;
constexpr double kMilliLimit = 100;
constexpr std::string_view kMilliUnit = "ms";
constexpr std::string_view kSecondUnit = "s";

// Writes v with exactly two decimals, rounded as printf's "%.2f" rounds (to the nearest, ties to
// even), and returns the end. A double times 100 needs at most 60 significant bits, so the
// product is exact in the 64-bit mantissa of long double and one rounding step is all there is.
char* fixedTwo(char* out, double v) {
  if (!std::isfinite(v) || std::fabs(v) >= 1e16) {
    return fmt::format_to(out, "{:.2f}", v);
  }
  if (std::signbit(v)) *out++ = '-';
  long double scaled = std::fabs(static_cast<long double>(v)) * 100.0L;
  // Rounded by hand: nearbyintl saves and restores the whole floating-point environment.
  auto hundredths = static_cast<std::uint64_t>(scaled);
  long double rest = scaled - static_cast<long double>(hundredths);
  if (rest > 0.5L || (rest == 0.5L && (hundredths & 1) != 0)) ++hundredths;
  fmt::format_int whole(hundredths / 100);
  out = std::copy_n(whole.data(), whole.size(), out);
  auto frac = static_cast<unsigned>(hundredths % 100);
  *out++ = '.';
  *out++ = static_cast<char>('0' + frac / 10);
  *out++ = static_cast<char>('0' + frac % 10);
  return out;
}

}  // namespace

std::size_t durationStrTo(char* out, std::int64_t dur) {
  double millis = static_cast<double>(dur) / kNanosPerMilli;
  double value = millis;
  std::string_view unit = kMilliUnit;
  if (millis > kMilliLimit) {
    value = millis / kMillisPerSecond;
    unit = kSecondUnit;
  }
  char* p = out;
  *p++ = '+';
  p = fixedTwo(p, value);
  *p++ = '/';
  p = std::copy(unit.begin(), unit.end(), p);
  return static_cast<std::size_t>(p - out);
}

std::string durationStr(std::int64_t dur) {
  char buf[kDurationStrMax];
  return std::string(buf, durationStrTo(buf, dur));
}

}  // namespace lumora
