// The per-thread pool of byte buffers that connections take while bytes are in flight.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "platform/memory/thread_cache.hpp"

namespace platform::memory {

// Buffers of one I/O thread for its connections. A connection takes one when bytes arrive and
// gives it back when it goes idle, so that idle connections hold none. The end of a load sheds
// them with the thread's other caches (ShedThreadCaches).
class BufferPool {
 public:
  static constexpr std::size_t kPooledMinimum = 1024;
  static constexpr std::size_t kPooledLimit = 64 * 1024;
  static constexpr std::size_t kPoolDepth = 256;

  // An empty buffer to append to, with room for size bytes.
  static std::string Take(std::size_t size) {
    std::string s = pop(list());
    s.clear();
    // reserve is a call of the library's even when the room is there.
    if (s.capacity() < size) s.reserve(size);
    return s;
  }
  static void Give(std::string& s) { push(list(), s); }

  // A buffer to read into, sized to its whole capacity. Read buffers have a list of their own
  // and keep their size there: filling one with zeros each time would cost more than most reads.
  static std::string TakeSized(std::size_t size) {
    std::string s = pop(sizedList());
    if (s.capacity() < size) s.reserve(size);
    if (s.size() != s.capacity()) s.resize(s.capacity());
    return s;
  }
  static void GiveSized(std::string& s) { push(sizedList(), s); }

 private:
  static std::string pop(std::vector<std::string>& free) {
    if (free.empty()) return {};
    std::string s = std::move(free.back());
    free.pop_back();
    return s;
  }
  static void push(std::vector<std::string>& free, std::string& s) {
    if (s.capacity() >= kPooledMinimum && s.capacity() <= kPooledLimit && free.size() < kPoolDepth) {
      // The string moved from has no storage of its own left; clear makes it empty as well.
      free.push_back(std::move(s));
      s.clear();
      return;
    }
    // Assigning an empty string would keep the storage; a swap hands it to the temporary.
    std::string().swap(s);
  }
  struct Lists final : ThreadCache {
    std::vector<std::string> plain, sized;
    void Shed() noexcept override {
      std::vector<std::string>().swap(plain);
      std::vector<std::string>().swap(sized);
    }
  };
  static Lists& lists() {
    thread_local Lists all;
    return all;
  }
  static std::vector<std::string>& list() { return lists().plain; }
  static std::vector<std::string>& sizedList() { return lists().sized; }
};

}  // namespace platform::memory
