/*
 * Builds connected TCP socket pairs inside one process, so that a test can drive both ends from a
 * single thread. The raw descriptors are set up with blocking calls first and handed to the loop's
 * sockets only once the connection stands.
 */
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <system_error>

#include <gtest/gtest.h>

#include "platform/net/loop.hpp"
#include "platform/net/socket.hpp"

namespace platform::testing {

// Binds fd to a free port of 127.0.0.1 and returns the address it got.
inline sockaddr_in BindLoopback(int fd) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The port was left 0, so the kernel picked one at bind; this reads it back into addr for the
  // connect.
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  return addr;
}

// Two sockets of loop connected over loopback TCP, both non-blocking.
inline void ConnectOnLoopback(net::Loop& loop, net::Socket& client, net::Socket& server) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr = BindLoopback(listener);
  ASSERT_EQ(::listen(listener, 1), 0);
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Returns before accept4 runs, since the kernel completes the handshake into the listen backlog.
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  int s = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  ::close(listener);
  ASSERT_GE(s, 0);
  // Set only after the connect, which on a non-blocking socket could return EINPROGRESS and fail
  // the assertion.
  ASSERT_EQ(::fcntl(c, F_SETFL, ::fcntl(c, F_GETFL) | O_NONBLOCK), 0);
  std::error_code err;
  client = net::Socket(loop, c, err);
  ASSERT_FALSE(err) << err.message();
  server = net::Socket(loop, s, err);
  ASSERT_FALSE(err) << err.message();
}

}  // namespace platform::testing
