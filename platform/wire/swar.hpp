#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace platform::wire::swar {

// Eight bytes in one word. The byte positions below assume the first byte is the low one.
inline constexpr bool kLittle = std::endian::native == std::endian::little;
inline constexpr std::uint64_t kOnes = 0x0101010101010101;
inline constexpr std::uint64_t kHighs = 0x8080808080808080;
inline constexpr std::uint64_t kLows = 0x7f7f7f7f7f7f7f7f;

// Up to eight bytes of p, the rest zero. Two loads that may overlap instead of a copy of
// variable length, which would be a call.
inline std::uint64_t Load(const char* p, std::size_t n) {
  if (n >= 8) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    return x;
  }
  if (n >= 4) {
    std::uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    return lo | (std::uint64_t{hi} << (8 * (n - 4)));
  }
  std::uint64_t x = 0;
  for (std::size_t i = 0; i < n; ++i) x |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
  return x;
}

// The low n bytes of x to p, n at most eight; the same two stores that may overlap.
inline void Store(char* p, std::uint64_t x, std::size_t n) {
  if (n >= 8) {
    std::memcpy(p, &x, 8);
  } else if (n >= 4) {
    auto lo = static_cast<std::uint32_t>(x);
    auto hi = static_cast<std::uint32_t>(x >> (8 * (n - 4)));
    std::memcpy(p, &lo, 4);
    std::memcpy(p + n - 4, &hi, 4);
  } else {
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<char>(x >> (8 * i));
  }
}

// The high bit of every byte of x that is zero, and of no other.
inline std::uint64_t ZeroBytes(std::uint64_t x) { return ~(((x & kLows) + kLows) | x | kLows); }

// The high bit of every byte of x, all below 0x80, that lies in [lo, hi].
inline std::uint64_t InRange(std::uint64_t x, unsigned char lo, unsigned char hi) {
  std::uint64_t atLeastLo = x + kOnes * (0x80 - lo);
  std::uint64_t aboveHi = x + kOnes * (0x7f - hi);
  return atLeastLo & ~aboveHi & kHighs;
}

// The first position of c in s, or npos.
inline std::size_t Find(std::string_view s, char c) {
  if constexpr (!kLittle) return s.find(c);
  const char* p = s.data();
  std::size_t n = s.size(), i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t hit = ZeroBytes(Load(p + i, 8) ^ (kOnes * static_cast<unsigned char>(c)));
    if (hit != 0) return i + static_cast<std::size_t>(std::countr_zero(hit) >> 3);
  }
  for (; i < n; ++i) {
    if (p[i] == c) return i;
  }
  return std::string_view::npos;
}

}  // namespace platform::wire::swar
