#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

namespace lumora::style {

// Copies s to out and returns the end. Most texts of a record are a few bytes long: fixed-size
// copies stay inline where a memcpy call would not. Always inlined: with _FORTIFY_SOURCE its
// copies are checked ones, which GCC counts as dearer, and then it calls the function instead,
// for about 200 more instructions a proxied request and 900 a WebSocket handshake
// (docs/performance.md).
[[gnu::always_inline]] inline char* CopyBytes(char* out, std::string_view s) {
  std::size_t n = s.size();
  if (n >= 8 && n <= 16) {
    std::memcpy(out, s.data(), 8);
    std::memcpy(out + n - 8, s.data() + n - 8, 8);
  } else if (n >= 4 && n < 8) {
    std::memcpy(out, s.data(), 4);
    std::memcpy(out + n - 4, s.data() + n - 4, 4);
  } else if (n < 4) {
    for (std::size_t i = 0; i < n; ++i) out[i] = s[i];
  } else {
    std::memcpy(out, s.data(), n);
  }
  return out + n;
}

// The decoration of one field of a log record: the value between a fixed leading and trailing
// text, optionally right-aligned in a column that widens to the widest value ever seen.
//
// A Style has no lock of its own: its owner makes sure that no two Get calls on one Style overlap.
// Pad never decreases, and Get changes it only when IncrementPad is true.
struct Style {
  std::string Prefix;
  std::string Suffix;
  bool IncrementPad = false;
  std::int64_t Pad = 0;

  // Returns Prefix, the value's text (right-aligned when IncrementPad is true) and Suffix. The
  // column grows to the value's length in bytes; the alignment counts its UTF-8 characters, a
  // byte that starts no valid character counting as one.
  std::string Get(std::string_view msg);
  std::string Get(std::int64_t msg);

  // The same as Get, appended to out instead of returned.
  void GetTo(std::string& out, std::string_view msg);

  // The bytes that Put needs at most for a value of `bytes` bytes, given the current Pad.
  std::size_t Room(std::size_t bytes) const {
    // The blanks come to at most the grown pad, even when characters are wider than a byte.
    auto pad = static_cast<std::size_t>(Pad);
    return Prefix.size() + Suffix.size() + bytes + (IncrementPad ? (bytes > pad ? bytes : pad) : 0);
  }
  // Get for the value made of `parts` joined, written at out, which has Room(total size of
  // parts) bytes; returns the end of what was written.
  char* Put(char* out, std::initializer_list<std::string_view> parts);
};

}  // namespace lumora::style
