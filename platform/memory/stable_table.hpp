// Records that never move and never go away, found by their text key.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory_resource>
#include <new>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace platform::memory {

// Records of type T by a text key, for a registry that only grows. The records sit in chunks of
// kChunk that never move, numbered in the order of their creation, so a reference to one stays
// valid for the life of the table. An open-addressing table with linear probing holds their
// numbers (four bytes each) and beside each a tag of 7 bits of the key's hash, so that a probe
// reads a record only when its tag matches. At most 7/8 of the slots are used: 5 bytes per slot,
// so the table costs 5.7 to 11.4 bytes per record beside the records themselves. When it doubles,
// every record moves to the new slots in that insertion: a registry that must not wait for
// millions of them splits its records over several tables. Records are never removed. Chunks and
// slots come from the resource given, which must outlive the table. Not synchronised.
//
// T is constructed from its key (T(std::string_view)) and KeyOf{}(const T&) gives that key back
// for as long as the record lives.
template <class T, class KeyOf>
class StableTable {
 public:
  static constexpr std::size_t kChunk = 256;  // records per chunk

  explicit StableTable(std::pmr::memory_resource* mem) : mem(mem), chunks(mem) {}
  ~StableTable() {
    for (std::size_t n = 0; n < count; ++n) at(n).~T();
    for (T* chunk : chunks) mem->deallocate(chunk, kChunk * sizeof(T), alignof(T));
    if (capacity) mem->deallocate(slots, slotBytes(capacity), alignof(std::uint32_t));
  }
  StableTable(const StableTable&) = delete;
  StableTable& operator=(const StableTable&) = delete;

  // The record stored under key, or null.
  T* Find(std::string_view key) const {
    if (count == 0) return nullptr;
    std::size_t hash = hashOf(key);
    std::uint8_t tag = tagOf(hash);
    // Ends at an empty slot, and there always is one.
    for (std::size_t i = hash & (capacity - 1);; i = (i + 1) & (capacity - 1)) {
      if (tags[i] == 0) return nullptr;
      if (tags[i] == tag) {
        T& t = at(slots[i]);
        if (KeyOf{}(t) == key) return &t;
      }
    }
  }
  bool contains(std::string_view key) const { return Find(key) != nullptr; }

  // Creates a record under key, which must not be stored yet. Throws std::bad_alloc (or what T's
  // constructor throws), and std::length_error beyond kMaxCount records; the table is then
  // unchanged, though it may have grown its slots or taken a chunk for the next records.
  T& Insert(std::string_view key) {
    if (count == kMaxCount) throw std::length_error("table full");
    if ((count + 1) * 8 > capacity * 7) grow();
    if (count % kChunk == 0 && count / kChunk == chunks.size()) {
      chunks.reserve(chunks.size() + 1);
      chunks.push_back(static_cast<T*>(mem->allocate(kChunk * sizeof(T), alignof(T))));
    }
    auto n = static_cast<std::uint32_t>(count);
    T* t = new (&chunks[n / kChunk][n % kChunk]) T(key);
    place(n, hashOf(key));
    ++count;
    return *t;
  }

  std::size_t size() const { return count; }

  static constexpr std::size_t kMaxCount = 0xffffffff;

 private:
  static std::size_t hashOf(std::string_view key) { return std::hash<std::string_view>()(key); }
  // The high bits, apart from the low ones that choose the slot.
  static std::uint8_t tagOf(std::size_t hash) { return static_cast<std::uint8_t>(0x80 | (hash >> 57)); }
  static std::size_t slotBytes(std::size_t n) { return n * (sizeof(std::uint32_t) + sizeof(std::uint8_t)); }

  T& at(std::size_t n) const { return chunks[n / kChunk][n % kChunk]; }

  void place(std::uint32_t n, std::size_t hash) {
    std::size_t i = hash & (capacity - 1);
    while (tags[i] != 0) i = (i + 1) & (capacity - 1);
    slots[i] = n;
    tags[i] = tagOf(hash);
  }

  // New slots of twice the number, and every record in them. Each new slot a record goes to is a
  // miss in a table of many: the hashes of a batch are worked out and their slots fetched first,
  // so that the misses overlap instead of coming one after another.
  void grow() {
    std::size_t newCapacity = capacity ? capacity * 2 : 16;
    void* block = mem->allocate(slotBytes(newCapacity), alignof(std::uint32_t));
    if (capacity) mem->deallocate(slots, slotBytes(capacity), alignof(std::uint32_t));
    slots = static_cast<std::uint32_t*>(block);
    tags = reinterpret_cast<std::uint8_t*>(slots + newCapacity);
    capacity = newCapacity;
    std::memset(tags, 0, newCapacity);
    constexpr std::size_t kBatch = 16;
    std::size_t hashes[kBatch];
    for (std::size_t first = 0; first < count; first += kBatch) {
      std::size_t n = std::min(kBatch, count - first);
      for (std::size_t k = 0; k < n; ++k) {
        hashes[k] = hashOf(KeyOf{}(at(first + k)));
        std::size_t i = hashes[k] & (capacity - 1);
        __builtin_prefetch(&tags[i], 1);
        __builtin_prefetch(&slots[i], 1);
      }
      for (std::size_t k = 0; k < n; ++k) place(static_cast<std::uint32_t>(first + k), hashes[k]);
    }
  }

  std::pmr::memory_resource* mem;
  std::pmr::vector<T*> chunks;
  std::size_t count = 0;
  std::size_t capacity = 0;        // slots, a power of two, or 0
  std::uint32_t* slots = nullptr;  // record numbers; capacity of them, then the tags
  std::uint8_t* tags = nullptr;    // 0 for an empty slot, else 0x80 and 7 bits of the hash
};

}  // namespace platform::memory
