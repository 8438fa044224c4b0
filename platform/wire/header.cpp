#include "platform/wire/header.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/wire/head.hpp"
#include "platform/wire/swar.hpp"

namespace platform::wire {
namespace {

// Removed fields are dropped from the store once they hold more than this and more than half.
constexpr std::size_t kCompactAt = 4096;
constexpr std::size_t kTypicalBytes = 256;

std::size_t numberSize(std::size_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

char* writeNumber(char* p, std::size_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<char>(v);
  return p;
}

// A token character in canonical form after a hyphen or at the start (the upper half) and
// elsewhere (the lower half); 0 for a byte that is not a token character.
constexpr std::array<char, 512> kCanonical = [] {
  std::array<char, 512> t{};
  for (int c = 0; c < 256; ++c) {
    if (!kTokenChars[c]) continue;
    t[c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    t[256 + c] = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  }
  return t;
}();

// Copies name, all token characters, to p in canonical form, eight bytes at a time: letters to
// lower case, then those at the start and after a hyphen to upper case.
void copyCanonicalToken(char* p, std::string_view name) {
  using namespace swar;
  if constexpr (!kLittle) {
    std::memcpy(p, CanonicalHeaderKey(name).data(), name.size());
    return;
  }
  auto word = [](std::uint64_t x, std::uint64_t starts) {
    x |= InRange(x, 'A', 'Z') >> 2;
    std::uint64_t hyphens = ZeroBytes(x ^ (kOnes * '-'));
    starts |= hyphens << 8;
    return x & ~((InRange(x, 'a', 'z') & starts) >> 2);
  };
  const std::size_t size = name.size();
  if (size < 8) {
    Store(p, word(Load(name.data(), size), 0x80), size);  // the first byte begins a word
    return;
  }
  // Whole words, the last one overlapping the one before: a byte's canonical form depends only
  // on the byte before it, so the bytes written twice get the same value.
  std::size_t i = 0;
  std::uint64_t starts = 0x80;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t x = Load(name.data() + i, 8);  // token characters are all below 0x80
    Store(p + i, word(x, starts), 8);
    starts = name[i + 7] == '-' ? 0x80 : 0;  // a hyphen that ends this word begins the next
  }
  if (i < size) {
    std::size_t last = size - 8;
    starts = name[last - 1] == '-' ? 0x80 : 0;
    Store(p + last, word(Load(name.data() + last, 8), starts), 8);
  }
}

// The table's way, for any bytes: a name that holds a byte that is not a token character comes
// back as it is.
void copyCanonicalAny(char* p, std::string_view name) {
  std::size_t half = 256;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = kCanonical[half + static_cast<unsigned char>(name[i])];
    if (c == 0) {
      std::memcpy(p, name.data(), name.size());
      return;
    }
    p[i] = c;
    half = c == '-' ? 256 : 0;
  }
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name.size(), '\0');
  copyCanonicalAny(out.data(), name);
  return out;
}

void Header::append(std::string_view name, std::string_view value, Name kind) {
  const auto b = reinterpret_cast<std::uintptr_t>(store.data());
  const std::size_t size = store.size();
  auto inside = [b, size](std::string_view s) { return reinterpret_cast<std::uintptr_t>(s.data()) - b < size; };
  if (inside(name) || inside(value)) {
    // The store may move while it grows: copy what points into it first.
    std::string n(name), v(value);
    append(n, v, kind);
    return;
  }
  std::size_t need = numberSize(name.size() * 2) + name.size() + numberSize(value.size()) + value.size();
  std::size_t at = store.size();
  if (store.capacity() - at < need) {
    // Most header blocks hold a handful of fields: one allocation instead of several growth steps.
    store.reserve(std::max({kTypicalBytes, 2 * store.capacity(), at + need}));
  }
  store.resize(at + need);
  char* p = writeNumber(store.data() + at, name.size() * 2);
  if (kind == Name::kCanonicalise && (name.empty() || !AllTokenChars(name))) {
    kind = Name::kAsStored;
    oddNames = true;
  }
  if (kind != Name::kAsStored) {
    copyCanonicalToken(p, name);
  } else if (!name.empty()) {
    std::memcpy(p, name.data(), name.size());
  }
  p = writeNumber(p + name.size(), value.size());
  if (!value.empty()) std::memcpy(p, value.data(), value.size());
  ++count;
}

void Header::Add(std::string_view name, std::string_view value) {
  append(name, value, Name::kCanonicalise);
  oddValues = oddValues || !ValidFieldValue(value);
}

void Header::AddToken(std::string_view name, std::string_view value) {
  // Most fields are short, and their lengths take a byte each: written in place, when the room
  // is there and neither text lies in the store.
  constexpr std::size_t kOneByte = 0x80;
  const std::size_t at = store.size();
  const std::size_t need = 2 + name.size() + value.size();
  const auto b = reinterpret_cast<std::uintptr_t>(store.data());
  auto outside = [b, at](std::string_view s) { return reinterpret_cast<std::uintptr_t>(s.data()) - b >= at; };
  if (2 * name.size() >= kOneByte || value.size() >= kOneByte || store.capacity() - at < need || !outside(name) ||
      !outside(value)) {
    append(name, value, Name::kToken);
    return;
  }
  store.resize(at + need);
  char* p = store.data() + at;
  p[0] = static_cast<char>(2 * name.size());
  copyCanonicalToken(p + 1, name);
  p += 1 + name.size();
  p[0] = static_cast<char>(value.size());
  if (!value.empty()) std::memcpy(p + 1, value.data(), value.size());
  ++count;
}

void Header::kill(const Iterator& it) {
  std::size_t off = static_cast<std::size_t>(it.Record() - store.data());
  store[off] = static_cast<char>(store[off] | 1);
  --count;
  deadBytes += numberSize(it->name.size() * 2) + it->name.size() + numberSize(it->value.size()) + it->value.size();
}

void Header::afterRemoval() {
  if (deadBytes > kCompactAt && deadBytes * 2 > store.size()) Compact();
}

void Header::Compact() {
  Store kept;
  kept.reserve(store.size() - deadBytes);
  std::swap(kept, store);
  std::size_t n = count;
  count = 0;
  deadBytes = 0;
  const char* b = kept.data();
  for (Iterator it(b, b + kept.size()), end(b + kept.size(), b + kept.size()); it != end; ++it) {
    append(it->name, it->value, Name::kAsStored);
  }
  count = n;
  store.shrink_to_fit();
}

void Header::Set(std::string_view name, std::string_view value) {
  auto first = Fields().begin();
  for (; first != Fields().end() && !EqualFold(first->name, name); ++first) {
  }
  if (first == Fields().end()) {
    Add(name, value);
    return;
  }
  // The one value takes the place of the first; the store is made anew, which also covers a value
  // that points into it.
  Header made;
  made.oddNames = oddNames;
  made.oddValues = oddValues || !ValidFieldValue(value);
  made.store.reserve(store.size() + value.size());
  for (auto it = Fields().begin(); it != Fields().end(); ++it) {
    if (it == first) {
      made.append(it->name, value, Name::kAsStored);
    } else if (!EqualFold(it->name, name)) {
      made.append(it->name, it->value, Name::kAsStored);
    }
  }
  *this = std::move(made);
}

void Header::Del(std::string_view name) {
  EraseIf([&](const Field& f) { return EqualFold(f.name, name); });
}

std::string_view Header::Get(std::string_view name) const {
  for (const Field& f : Fields()) {
    if (EqualFold(f.name, name)) return f.value;
  }
  return {};
}

bool Header::Has(std::string_view name) const {
  for (const Field& f : Fields()) {
    if (EqualFold(f.name, name)) return true;
  }
  return false;
}

std::vector<std::string_view> Header::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Field& f : Fields()) {
    if (EqualFold(f.name, name)) out.push_back(f.value);
  }
  return out;
}

}  // namespace platform::wire
