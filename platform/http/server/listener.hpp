// The listening socket: parsing a listen address, opening the socket on it, and the text of a
// socket address as the records show it.
#pragma once

#include <sys/socket.h>

#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace platform::http {

// A listening TCP socket opened by Listen. Owns its descriptor.
class Listener {
 public:
  Listener() = default;
  explicit Listener(int fd) : fd(fd) {}
  Listener(Listener&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Listener& operator=(Listener&& o) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  int Fd() const { return fd; }

 private:
  int fd = -1;
};

// Opens a TCP listener on addr, host ":" port; an empty host means all interfaces, IPv4 and
// IPv6. The error text names the address and the reason, e.g.
// "listen tcp :4000: bind: address already in use".
Error Listen(std::string_view addr, Listener& out);

// "192.0.2.5:4711", or "[::1]:4711"; an IPv4 address mapped into IPv6 reads as IPv4. Empty for
// an address of another family.
std::string EndpointText(const sockaddr_storage& ss);

}  // namespace platform::http
