#include "lumora/style/style.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace lumora::style {
namespace {

// Length of the valid UTF-8 sequence at the start of s, or 0 when none starts there.
std::size_t sequenceLength(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(1) > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(1) > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

bool allAscii(std::string_view s) {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if ((word & 0x8080808080808080u) != 0) return false;
  }
  for (; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
  }
  return true;
}

std::int64_t characterCount(std::string_view s) {
  if (allAscii(s)) return static_cast<std::int64_t>(s.size());
  std::int64_t n = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      std::size_t len = sequenceLength(s.substr(i));
      i += len == 0 ? 1 : len;
    }
    ++n;
  }
  return n;
}

}  // namespace

char* Style::Put(char* out, std::initializer_list<std::string_view> parts) {
  out = CopyBytes(out, Prefix);
  if (IncrementPad) {
    std::int64_t len = 0;
    std::int64_t chars = 0;
    for (std::string_view part : parts) {
      len += static_cast<std::int64_t>(part.size());
      chars += characterCount(part);
    }
    if (len > Pad) Pad = len;
    if (chars < Pad) out = std::fill_n(out, Pad - chars, ' ');
  }
  for (std::string_view part : parts) out = CopyBytes(out, part);
  return CopyBytes(out, Suffix);
}

void Style::GetTo(std::string& out, std::string_view msg) {
  std::size_t start = out.size();
  out.resize(start + Room(msg.size()));
  char* end = Put(out.data() + start, {msg});
  out.resize(static_cast<std::size_t>(end - out.data()));
}

std::string Style::Get(std::string_view msg) {
  std::string out;
  GetTo(out, msg);
  return out;
}

std::string Style::Get(std::int64_t msg) {
  fmt::format_int text(msg);
  return Get(std::string_view(text.data(), text.size()));
}

}  // namespace lumora::style
