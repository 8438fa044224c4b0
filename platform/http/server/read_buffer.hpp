// The bytes a server connection has read from its client and not yet used.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "platform/http/handler/request.hpp"
#include "platform/net/socket.hpp"
#include "platform/net/task.hpp"

namespace platform::http {

// The bytes a connection has read from its client and not yet used. Holds a pooled buffer only
// while there are such bytes or a read is under way, so that an idle connection holds none.
class ReadBuffer {
 public:
  // The request line and header block together: 1 MiB, and 4 KiB for the request line.
  static constexpr std::size_t kHeaderLimit = 1052672;
  static constexpr std::size_t kReadSize = 4096;

  std::string_view Bytes() const { return std::string_view(buf.data() + begin, end - begin); }
  bool HasBytes() const { return begin < end; }
  bool Held() const { return !buf.empty(); }

  // Marks n bytes as used.
  void Skip(std::size_t n) { begin += n; }
  // Marks n bytes as used, and gives the buffer back once none are left.
  void Consume(std::size_t n) {
    begin += n;
    if (begin == end) Release();
  }
  void Release();

  // Appends the next bytes from s, taking or growing the buffer as needed. ready: s has just
  // been seen readable, so the bytes are read at once. size: the buffer to read into, at least.
  // limit: the size a full buffer grows to at most; the caller makes sure that fewer than limit
  // bytes are held.
  net::Task<ErrorCode> Fill(net::Socket& s, bool ready = false, std::size_t size = kReadSize,
                            std::size_t limit = kHeaderLimit + kReadSize);

  // A buffer grown for a large head is not held for what follows it: the bytes left move to one
  // of the usual size.
  void Shrink();

 private:
  // The wait of Fill until s is readable, and the read into room.
  net::Task<ErrorCode> fillWhenReadable(net::Socket& s, std::span<char> room);

  std::string buf;  // sized to its capacity while held, empty while idle
  std::size_t begin = 0, end = 0;
};

}  // namespace platform::http
