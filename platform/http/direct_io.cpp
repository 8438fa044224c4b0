/*
 * Both functions call the system directly on the socket's native handle, with MSG_DONTWAIT on each
 * call so that the socket's own mode plays no part. WriteAll repeats sendmsg until nothing is
 * left, an error stops it or the socket is full, and only then suspends in async_write for the
 * rest. ReadNow never suspends: an empty socket comes back as would_block.
 */
#include "platform/http/direct_io.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace platform::http {
namespace {

namespace asio = boost::asio;

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

ErrorCode systemError(int err) { return ErrorCode(err, asio::error::get_system_category()); }

}  // namespace

asio::awaitable<ErrorCode> WriteAll(asio::ip::tcp::socket& socket, std::string_view a, std::string_view b) {
  // The pieces the socket takes at once leave only the rest for the loop.
  for (;;) {
    // Keeps the unsent bytes at the front: a is empty after this only when both pieces are done.
    if (a.empty()) {
      a = b;
      b = {};
    }
    if (a.empty()) co_return ErrorCode{};
    std::array<iovec, 2> iov{iovec{const_cast<char*>(a.data()), a.size()},
                             iovec{const_cast<char*>(b.data()), b.size()}};
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = b.empty() ? 1 : 2;
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE,
    // which by default ends the process.
    ssize_t n = ::sendmsg(socket.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (!wouldBlock(errno)) co_return systemError(errno);
      break;
    }
    auto sent = static_cast<std::size_t>(n);
    // With 10 bytes in a and 20 in b, 15 sent leave 5 to skip in b, so a becomes its last 15
    // bytes; 4 sent just shorten a to 6.
    if (sent >= a.size()) {
      sent -= a.size();
      a = b.substr(sent);
      b = {};
    } else {
      a.remove_prefix(sent);
    }
  }
  std::array<asio::const_buffer, 2> rest{asio::buffer(a.data(), a.size()), asio::buffer(b.data(), b.size())};
  auto [ec, n] = co_await asio::async_write(socket, rest, asio::as_tuple(asio::use_awaitable));
  (void)n;
  co_return ec;
}

std::size_t ReadNow(asio::ip::tcp::socket& socket, std::span<char> buf, ErrorCode& ec) {
  for (;;) {
    ssize_t n = ::recv(socket.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) {
      ec = {};
      return static_cast<std::size_t>(n);
    }
    if (n == 0) {
      // recv also returns 0 for a buffer of no length, which says nothing about the stream's end.
      ec = buf.empty() ? ErrorCode{} : ErrorCode(asio::error::eof);
      return 0;
    }
    if (errno == EINTR) continue;
    ec = wouldBlock(errno) ? ErrorCode(asio::error::would_block) : systemError(errno);
    return 0;
  }
}

}  // namespace platform::http
