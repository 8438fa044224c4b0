// Text of sixteen bytes for records that are kept by the hundred thousand.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

namespace platform::memory {

// Immutable text in sixteen bytes: up to kInline bytes sit in the object itself, longer text in a
// block of its own that the object owns. Neither copied nor moved, so that records holding one
// can sit in storage that never moves (StableTable).
//
// The last byte tells the two apart: the length of inline text (at most kInline), or kLong, and
// then the first bytes hold the pointer to the block. Only the constructor writes that byte and
// that pointer; the caller's bytes are copied as text and never read as either, so no text,
// whatever its bytes, makes View read memory the object does not own.
class ShortText {
 public:
  static constexpr std::size_t kInline = 15;

  explicit ShortText(std::string_view text);
  ~ShortText();
  ShortText(const ShortText&) = delete;
  ShortText& operator=(const ShortText&) = delete;

  std::string_view View() const;
  operator std::string_view() const { return View(); }  // NOLINT: it is text
  friend bool operator==(const ShortText& t, std::string_view text) { return t.View() == text; }

 private:
  static constexpr unsigned char kLong = 0xff;
  static_assert(kInline < kLong);
  alignas(8) unsigned char bytes[kInline + 1];
};

static_assert(sizeof(ShortText) == 16);

inline ShortText::ShortText(std::string_view text) {
  if (text.size() <= kInline) {
    std::memcpy(bytes, text.data(), text.size());
    bytes[kInline] = static_cast<unsigned char>(text.size());
    return;
  }
  // The block: the length, then the bytes.
  auto* block = new char[sizeof(std::size_t) + text.size()];
  std::size_t n = text.size();
  std::memcpy(block, &n, sizeof n);
  std::memcpy(block + sizeof n, text.data(), n);
  std::memcpy(bytes, &block, sizeof block);
  bytes[kInline] = kLong;
}

inline ShortText::~ShortText() {
  if (bytes[kInline] != kLong) return;
  char* block;
  std::memcpy(&block, bytes, sizeof block);
  delete[] block;
}

inline std::string_view ShortText::View() const {
  if (bytes[kInline] != kLong) return {reinterpret_cast<const char*>(bytes), bytes[kInline]};
  const char* block;
  std::memcpy(&block, bytes, sizeof block);
  std::size_t n;
  std::memcpy(&n, block, sizeof n);
  return {block + sizeof n, n};
}

}  // namespace platform::memory
