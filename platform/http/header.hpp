#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform::http {

// The characters of a token (RFC 9110 section 5.6.2): header names, the elements of lists.
inline constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

inline bool IsTokenChar(char c) { return kTokenChars[static_cast<unsigned char>(c)]; }

// A non-empty run of token characters.
inline bool IsToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar); }

// The canonical form of a header name: the first letter and every letter after a hyphen in upper
// case, all other letters in lower case. A name holding a byte that is not a token character
// (such as the "Trailer:" prefix) is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Names that begin with this prefix, set after the header block has gone out, are sent as
// trailer fields of the answer even when the "Trailer" header did not announce them.
inline constexpr std::string_view kTrailerPrefix = "Trailer:";

// The header map of a request or an answer. Names are matched without regard to letter case and
// stored in canonical form; the values of one name keep their order. Not synchronised.
class Header {
 public:
  struct Field {
    std::string name;   // canonical
    std::string value;
  };

  void Add(std::string_view name, std::string_view value);
  // Replaces every value of name with the one value.
  void Set(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // The first value of name, or "" when there is none.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;

  // Every field in insertion order, one entry per value.
  const std::vector<Field>& Fields() const { return fields; }
  std::vector<Field>& Fields() { return fields; }
  bool Empty() const { return fields.empty(); }
  std::size_t Size() const { return fields.size(); }
  void Clear() { fields.clear(); }

 private:
  std::vector<Field> fields;
};

// ASCII case-insensitive comparison. Inline: header lookups call it for every field they pass.
inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x == y) continue;
    char lower = static_cast<char>(x | 0x20);
    if (lower != static_cast<char>(y | 0x20) || lower < 'a' || lower > 'z') return false;
  }
  return true;
}

}  // namespace platform::http
