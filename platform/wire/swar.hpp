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

// Up to eight bytes of p, the rest zero.
inline std::uint64_t Load(const char* p, std::size_t n) {
  std::uint64_t x = 0;
  std::memcpy(&x, p, n < 8 ? n : 8);
  return x;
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
