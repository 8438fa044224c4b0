// Filling the read buffer from the socket, growing it for a large head and shrinking it after.
#include "platform/http/server/read_buffer.hpp"

#include <algorithm>
#include <cstring>
#include <span>

#include "platform/memory/buffer_pool.hpp"

namespace platform::http {

void ReadBuffer::Release() {
  begin = end = 0;
  memory::BufferPool::GiveSized(buf);
}

net::Task<ErrorCode> ReadBuffer::Fill(net::Socket& s, bool ready, std::size_t size, std::size_t limit) {
  if (buf.empty()) {
    buf = memory::BufferPool::TakeSized(size);
    begin = end = 0;
  } else if (buf.size() < size) {
    std::string bigger = memory::BufferPool::TakeSized(size);
    std::memcpy(bigger.data(), buf.data() + begin, end - begin);
    end -= begin;
    begin = 0;
    memory::BufferPool::GiveSized(buf);
    buf = std::move(bigger);
  }
  // Moving the unread bytes to the front regains the used room before growth is considered. The
  // ranges may overlap, hence memmove.
  if (begin > 0) {
    std::memmove(buf.data(), buf.data() + begin, end - begin);
    end -= begin;
    begin = 0;
  }
  // After the move, end is the number of bytes held. It is below limit by the caller's promise, so
  // a full buffer gains at least one byte and room is never empty: 4096 grows to 8192.
  if (end == buf.size()) buf.resize(std::min(buf.size() * 2, limit));
  std::span<char> room(buf.data() + end, buf.size() - end);
  if (ready) {
    // Bytes there already need no wait, and no coroutine either.
    IoResult now = s.ReadNow(room);
    end += now.n;
    if (!net::WouldBlock(now.err)) return net::Task<ErrorCode>::Ready(now.err);
  }
  // room points into buf, so buf must not be replaced or resized until this task has finished.
  return fillWhenReadable(s, room);
}

net::Task<ErrorCode> ReadBuffer::fillWhenReadable(net::Socket& s, std::span<char> room) {
  IoResult got = co_await s.Read(room);
  end += got.n;
  co_return got.err;
}

void ReadBuffer::Shrink() {
  std::size_t left = end - begin;
  // More than kReadSize unread bytes would not fit the small buffer, so the large one stays.
  if (buf.size() <= memory::BufferPool::kPooledLimit || left > kReadSize) return;
  std::string small = memory::BufferPool::TakeSized(kReadSize);
  std::memcpy(small.data(), buf.data() + begin, left);
  buf = std::move(small);
  begin = 0;
  end = left;
}

}  // namespace platform::http
