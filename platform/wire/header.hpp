#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/wire/swar.hpp"

namespace platform::wire {

// A set of bytes as a table, for a look per byte where a search of the set would be a call: the
// letters and digits, and the bytes of more.
constexpr std::array<bool, 256> AlnumAnd(std::string_view more) {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = true;
  for (char c : more) t[static_cast<unsigned char>(c)] = true;
  return t;
}

// The characters of a token (RFC 9110 section 5.6.2): header names, the elements of lists.
inline constexpr std::array<bool, 256> kTokenChars = AlnumAnd("!#$%&'*+-.^_`|~");

inline bool IsTokenChar(char c) { return kTokenChars[static_cast<unsigned char>(c)]; }

// Whether every byte of s is in the set; without a branch per byte, for the short names and
// hosts of a head, where an early way out saves nothing.
inline bool AllIn(const std::array<bool, 256>& set, std::string_view s) {
  bool all = true;
  for (char c : s) all &= set[static_cast<unsigned char>(c)];
  return all;
}

// Whether every byte of s is a token character.
inline bool AllTokenChars(std::string_view s) { return AllIn(kTokenChars, s); }

// A non-empty run of token characters.
inline bool IsToken(std::string_view s) { return !s.empty() && AllTokenChars(s); }

// The canonical form of a header name: the first letter and every letter after a hyphen in upper
// case, all other letters in lower case. A name holding a byte that is not a token character
// (such as the "Trailer:" prefix) is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Names that begin with this prefix, set after the header block has gone out, are sent as
// trailer fields of the answer even when the "Trailer" header did not announce them.
inline constexpr std::string_view kTrailerPrefix = "Trailer:";

// An allocator that leaves the elements a container makes by resize as they are: a store that
// grows by resize and is written at once would zero its new bytes for nothing.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
  UninitializedAllocator() = default;
  template <class U>
  UninitializedAllocator(const UninitializedAllocator<U>& /*other*/) noexcept {}
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// The header map of a request or an answer. Names are matched without regard to letter case and
// stored in canonical form; the values of one name keep their order. Not synchronised.
//
// Every field lives in one byte string, one record after another in insertion order: the name's
// length (doubled, plus one once the field is removed) and the value's length as base-128
// numbers, each in front of its bytes. A field then costs its bytes and two or three more, so a
// head of many tiny fields takes about as much memory as its own bytes; removed fields leave
// their bytes until Compact or enough of them pile up.
class Header {
 public:
  // Views into the map: valid until the map is next changed.
  struct Field {
    std::string_view name;  // canonical
    std::string_view value;
  };

  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Field;
    using difference_type = std::ptrdiff_t;
    using pointer = const Field*;
    using reference = const Field&;

    Iterator() = default;
    Iterator(const char* p, const char* end) : p(p), end(end) { settle(); }
    const Field& operator*() const { return cur; }
    const Field* operator->() const { return &cur; }
    Iterator& operator++() {
      p = next;
      settle();
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.p == b.p; }
    // The bytes of the record the iterator stands on, for removal and copying.
    const char* Record() const { return p; }
    const char* RecordEnd() const { return next; }

   private:
    void settle();
    const char* p = nullptr;
    const char* end = nullptr;
    const char* next = nullptr;
    Field cur;
  };

  struct Range {
    Iterator first, last;
    Iterator begin() const { return first; }
    Iterator end() const { return last; }
  };

  Header() = default;
  // A copy is one copy of the bytes: the vector's own would construct them one at a time, as
  // its allocator has a construct of its own.
  Header(const Header& other)
      : count(other.count), deadBytes(other.deadBytes), oddNames(other.oddNames), oddValues(other.oddValues) {
    copyStore(other);
  }
  Header& operator=(const Header& other) {
    if (this == &other) return *this;
    copyStore(other);
    count = other.count;
    deadBytes = other.deadBytes;
    oddNames = other.oddNames;
    oddValues = other.oddValues;
    return *this;
  }
  Header(Header&&) noexcept = default;
  Header& operator=(Header&&) noexcept = default;
  ~Header() = default;

  void Add(std::string_view name, std::string_view value);
  // Add for a name known to be a token and a value known to be a valid field value, as a head's
  // reader has checked them.
  void AddToken(std::string_view name, std::string_view value);
  // Replaces every value of name with the one value.
  void Set(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // The first value of name, or "" when there is none.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;

  // Every field in insertion order, one entry per value.
  Range Fields() const {
    const char* b = store.data();
    return {Iterator(b, b + store.size()), Iterator(b + store.size(), b + store.size())};
  }
  // Removes every field for which pred(const Field&) holds; returns how many went.
  template <typename Pred>
  std::size_t EraseIf(Pred pred) {
    std::size_t removed = 0;
    for (auto it = Fields().begin(); it != Fields().end(); ++it) {
      if (pred(*it)) {
        kill(it);
        ++removed;
      }
    }
    afterRemoval();
    return removed;
  }
  // Appends every field of other, in its order.
  void Append(const Header& other) {
    AppendIf(other, [](const Field&) { return true; });
  }
  // Appends the fields of other for which keep(const Field&) holds, in its order. The records
  // need no re-encoding: the kept ones are copied as they stand, a run at a time.
  template <typename Keep>
  void AppendIf(const Header& other, Keep keep) {
    if (&other == this) {
      // The store grows while it is read: a map's fields appended to itself come from a copy.
      Header copy(other);  // NOLINT(performance-unnecessary-copy-initialization)
      AppendIf(copy, keep);
      return;
    }
    store.reserve(store.size() + other.store.size() - other.deadBytes);
    auto take = [this](const char* from, const char* to) {
      std::size_t at = store.size();
      store.resize(at + static_cast<std::size_t>(to - from));
      std::memcpy(store.data() + at, from, static_cast<std::size_t>(to - from));
    };
    const char* run = nullptr;
    const char* runEnd = nullptr;
    for (auto it = other.Fields().begin(); it != other.Fields().end(); ++it) {
      if (!keep(*it)) continue;
      if (it.Record() != runEnd) {
        if (run != nullptr) take(run, runEnd);
        run = it.Record();
      }
      runEnd = it.RecordEnd();
      ++count;
    }
    if (run != nullptr) take(run, runEnd);
    oddNames = oddNames || other.oddNames;
    oddValues = oddValues || other.oddValues;
  }

  // False once a name that is not a token (such as one with the "Trailer:" prefix) was added;
  // writers of a head then need not look at each name.
  bool AllNamesTokens() const { return !oddNames; }
  // False once a value holding a byte that a field value may not hold (a line break, say) was
  // added; until then a head's writer need not look for them.
  bool AllValuesValid() const { return !oddValues; }

  bool Empty() const { return count == 0; }
  std::size_t Size() const { return count; }
  // Keeps the room of a usual header block for the next use; a large one goes back.
  void Clear() {
    if (store.capacity() > kKeptBytes) {
      Store().swap(store);
    } else {
      store.clear();
    }
    count = 0;
    deadBytes = 0;
    oddNames = false;
    oddValues = false;
  }
  // Drops the bytes of removed fields and any spare room.
  void Compact();
  // The bytes the map holds on the heap.
  std::size_t Capacity() const { return store.capacity(); }
  // Room for fields of this many bytes in all, names and values together.
  void Reserve(std::size_t bytes) { store.reserve(bytes); }
  // The bytes the fields take in the map, those of removed fields included.
  std::size_t StoredBytes() const { return store.size(); }

 private:
  static constexpr std::size_t kKeptBytes = 16 * 1024;

  enum class Name { kAsStored, kCanonicalise, kToken };
  void append(std::string_view name, std::string_view value, Name kind);
  void kill(const Iterator& it);
  void afterRemoval();
  void copyStore(const Header& other) {
    store.clear();
    store.resize(other.store.size());
    if (!store.empty()) std::memcpy(store.data(), other.store.data(), store.size());
  }

  using Store = std::vector<char, UninitializedAllocator<char>>;
  Store store;
  std::size_t count = 0;
  std::size_t deadBytes = 0;
  bool oddNames = false;
  bool oddValues = false;
};

// ASCII case-insensitive comparison. Inline: header lookups call it for every field they pass.
// Eight bytes at a time: two words are equal but for letter case when they differ only in the bit
// 0x20, and only in bytes that are letters; the last word may overlap the one before it.
inline bool EqualFold(std::string_view a, std::string_view b) {
  using namespace swar;
  if (a.size() != b.size()) return false;
  const std::size_t n = a.size();
  auto same = [](std::uint64_t x, std::uint64_t y) {
    std::uint64_t d = x ^ y;
    if (d == 0) return true;
    if ((d & ~(kOnes * 0x20)) != 0) return false;
    std::uint64_t letters = InRange((x | (kOnes * 0x20)) & kLows, 'a', 'z') & ~(x & kHighs);
    return ((d << 2) & ~letters) == 0;  // the bit 0x20 of a byte moved up to its high bit
  };
  if constexpr (!kLittle) {
    for (std::size_t i = 0; i < n; ++i) {
      if (!same(static_cast<unsigned char>(a[i]), static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
  }
  if (n < 8) return same(Load(a.data(), n), Load(b.data(), n));
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    if (!same(Load(a.data() + i, 8), Load(b.data() + i, 8))) return false;
  }
  return i == n || same(Load(a.data() + n - 8, 8), Load(b.data() + n - 8, 8));
}

namespace header_detail {

// A base-128 number, low bits first; p moves past it.
inline std::size_t ReadNumber(const char*& p) {
  // Most lengths fit in one byte.
  if (static_cast<unsigned char>(*p) < 0x80) return static_cast<unsigned char>(*p++);
  std::size_t v = 0;
  int shift = 0;
  for (;;) {
    auto b = static_cast<unsigned char>(*p++);
    v |= static_cast<std::size_t>(b & 0x7f) << shift;
    if (b < 0x80) return v;
    shift += 7;
  }
}

}  // namespace header_detail

inline void Header::Iterator::settle() {
  while (p != end) {
    const char* q = p;
    std::size_t tagged = header_detail::ReadNumber(q);
    std::size_t nameLen = tagged >> 1;
    const char* name = q;
    q += nameLen;
    std::size_t valueLen = header_detail::ReadNumber(q);
    next = q + valueLen;
    if ((tagged & 1) == 0) {
      cur = Field{std::string_view(name, nameLen), std::string_view(q, valueLen)};
      return;
    }
    p = next;
  }
}

}  // namespace platform::wire
