#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "platform/wire/header.hpp"
#include "platform/wire/swar.hpp"

namespace platform::wire {

// The pieces that reading a request head and an answer head share (RFC 9112 sections 2 and 5).

// Field values: HTAB, SP, visible ASCII and obs-text (RFC 9110 section 5.5).
inline constexpr std::array<bool, 256> kFieldValueChars = [] {
  std::array<bool, 256> t{};
  t['\t'] = true;
  for (int c = 0x20; c < 0x7f; ++c) t[c] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  return t;
}();

// Eight bytes at a time: a word without a byte below 0x20 or 0x7f is valid as it stands, and only
// a word with one (HTAB is such a byte) is looked at byte by byte. The last word may overlap the
// one before it; a value shorter than a word is filled up with blanks.
inline bool ValidFieldValue(std::string_view v) {
  using namespace swar;
  auto plain = [](std::uint64_t x) {
    std::uint64_t below = (x - kOnes * 0x20) & ~x & kHighs;
    return (below | ZeroBytes(x ^ (kOnes * 0x7f))) == 0;
  };
  auto bytes = [](const char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      if (!kFieldValueChars[static_cast<unsigned char>(p[i])]) return false;
    }
    return true;
  };
  const char* p = v.data();
  std::size_t n = v.size();
  if constexpr (!kLittle) return bytes(p, n);
  if (n < 8) {
    std::uint64_t filler = n == 0 ? kOnes * 0x20 : (kOnes * 0x20) & ~(~std::uint64_t{0} >> (8 * (8 - n)));
    return plain(Load(p, n) | filler) || bytes(p, n);
  }
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    if (!plain(Load(p + i, 8)) && !bytes(p + i, 8)) return false;
  }
  return i == n || plain(Load(p + n - 8, 8)) || bytes(p + n - 8, 8);
}

// The value of a hexadecimal digit, or -1.
inline int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One past the head's empty line, or npos while the head is not whole; the search starts at
// from. A bare LF ends a line here as well as CRLF, so that a head written with bare LFs is
// judged (and refused) at once instead of waiting for a CRLFCRLF that never comes.
inline std::size_t FindHeadEnd(std::string_view s, std::size_t from) {
  for (std::size_t i = s.find('\n', from); i != std::string_view::npos; i = s.find('\n', i + 1)) {
    if (i + 1 < s.size() && s[i + 1] == '\n') return i + 2;
    if (i + 2 < s.size() && s[i + 1] == '\r' && s[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

// Splits the next line off head, without its CRLF; false when it does not end with CRLF.
inline bool NextHeadLine(std::string_view& head, std::string_view& line) {
  std::size_t lf = head.find('\n');
  if (lf == std::string_view::npos || lf == 0 || head[lf - 1] != '\r') return false;
  line = head.substr(0, lf - 1);
  head.remove_prefix(lf + 1);
  return true;
}

enum class FieldError { kNone, kBadLine, kBadName, kBadValue, kRefused };

// Reads the field lines of head (what follows the start line, the empty line included) and
// hands each field to take(name, value), its value trimmed; take returns false to stop with
// kRefused. A line that begins with a blank continues the field before it (obs-fold, RFC 9112
// section 5.2); the fold becomes one space.
template <typename Take>
FieldError ReadFieldsFrom(std::string_view& head, Take&& take);

template <typename Take>
FieldError ReadFields(std::string_view head, Take&& take) {
  return ReadFieldsFrom(head, std::forward<Take>(take));
}

// ReadFields on the start of head, which keeps what follows the empty line once it returns
// kNone.
template <typename Take>
FieldError ReadFieldsFrom(std::string_view& head, Take&& take) {
  std::string folded;
  std::string_view line;
  for (;;) {
    if (!NextHeadLine(head, line)) return FieldError::kBadLine;
    if (line.empty()) return FieldError::kNone;
    if (line.front() == ' ' || line.front() == '\t') return FieldError::kBadName;
    // The name runs up to the colon, and every byte before it is a token character: the colon
    // is not one, so it is the first byte that is not, which one walk finds.
    std::size_t colon = 0;
    while (colon < line.size() && IsTokenChar(line[colon])) ++colon;
    if (colon == 0 || colon == line.size() || line[colon] != ':') return FieldError::kBadName;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    if (!ValidFieldValue(value)) return FieldError::kBadValue;
    value = TrimBlanks(value);
    if (!head.empty() && (head.front() == ' ' || head.front() == '\t')) {
      folded.assign(value);
      while (!head.empty() && (head.front() == ' ' || head.front() == '\t')) {
        if (!NextHeadLine(head, line)) return FieldError::kBadLine;
        if (!ValidFieldValue(line)) return FieldError::kBadValue;
        std::string_view more = TrimBlanks(line);
        if (more.empty()) continue;
        if (!folded.empty()) folded.push_back(' ');
        folded.append(more);
      }
      value = folded;
    }
    if (!take(name, value)) return FieldError::kRefused;
  }
}

// Header names that belong to one connection and are never relayed (RFC 9110 section 7.6.1).
inline constexpr std::array<std::string_view, 9> kHopByHop = {
    "Connection", "Proxy-Connection",  "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "Te",
    "Trailer",    "Transfer-Encoding", "Upgrade"};

// Whether name is one of kHopByHop, in any letter case.
inline bool IsHopByHop(std::string_view name) {
  // Most names are of a length no hop-by-hop name has.
  switch (name.size()) {
    case 2:
    case 7:
    case 10:
    case 16:
    case 17:
    case 18:
    case 19: break;
    default: return false;
  }
  for (std::string_view h : kHopByHop) {
    if (EqualFold(h, name)) return true;
  }
  return false;
}

// Whether token is one of the comma-separated elements of list, in any letter case.
inline bool ListHasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    if (EqualFold(TrimBlanks(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// A Content-Length value: decimal digits only, within 64 bits.
inline bool ParseLengthValue(std::string_view v, std::uint64_t& out) {
  if (v.empty()) return false;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return false;
    n = n * 10 + d;
  }
  out = n;
  return true;
}

}  // namespace platform::wire
