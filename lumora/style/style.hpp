#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace lumora::style {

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
