// Listen and the address texts: the listen address parsed, the socket opened and bound on it.
#include "platform/http/server/listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "platform/http/handler/errors.hpp"

namespace platform::http {
namespace {

// 32 is the distance from an ASCII capital to its small letter. Empty text and text that starts
// with anything but A to Z pass unchanged.
std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] + 32);
  return s;
}

// "listen tcp <addr>: address <part>: " and why's message.
Error addressError(std::string_view addr, std::string_view part, ServerError why) {
  std::error_code ec = why;
  return Error(fmt::format("listen tcp {}: address {}: {}", addr, part, ec.message()), ec);
}

// err is a value, so errno is read at the call, before formatting the text or closing a Listener
// on return can change it.
Error sysError(std::string_view addr, std::string_view op, int err) {
  return Error(fmt::format("listen tcp {}: {}: {}", addr, op, lowerFirst(std::strerror(err))),
               std::error_code(err, std::system_category()));
}

}  // namespace

std::string EndpointText(const sockaddr_storage& ss) {
  char text[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return fmt::format("{}:{}", text, ntohs(a.sin_port));
  }
  if (ss.ss_family != AF_INET6) return {};
  const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
  // The IPv4 address is the last four of the sixteen bytes, hence index 12.
  if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
    inet_ntop(AF_INET, &a.sin6_addr.s6_addr[12], text, sizeof text);
    return fmt::format("{}:{}", text, ntohs(a.sin6_port));
  }
  inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
  return fmt::format("[{}]:{}", text, ntohs(a.sin6_port));
}

Listener& Listener::operator=(Listener&& o) noexcept {
  // Without this test a self-move would close the descriptor it is meant to keep.
  if (this != &o) {
    if (fd >= 0) ::close(fd);
    fd = o.fd;
    // -1 marks a Listener that holds nothing, so the descriptor is not closed a second time by o's
    // destructor.
    o.fd = -1;
  }
  return *this;
}

Listener::~Listener() {
  if (fd >= 0) ::close(fd);
}

Error Listen(std::string_view addr, Listener& out) {
  // The last colon is the one before the port, since an IPv6 host has colons of its own. ":4000"
  // gives an empty host.
  std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return addressError(addr, addr, ServerError::kMissingPortInAddress);
  std::string_view host = addr.substr(0, colon);
  std::string_view portText = addr.substr(colon + 1);
  unsigned port = 0;
  // Longer text may wrap port in the loop, but portOk is false by then and the value goes unused.
  // "99999" passes this test and is refused by the range check.
  bool portOk = !portText.empty() && portText.size() <= 5;
  for (char c : portText) {
    if (c < '0' || c > '9') portOk = false;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (!portOk || port > 65535) return addressError(addr, portText, ServerError::kInvalidPort);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET6;
  // Names are not looked up: "localhost" has no colon, goes to the IPv4 branch and is refused as
  // an invalid address.
  if (host.empty() || host.find(':') != std::string_view::npos) {
    auto* sa6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sa6->sin6_family = AF_INET6;
    sa6->sin6_port = htons(static_cast<std::uint16_t>(port));
    sa6->sin6_addr = in6addr_any;
    // inet_pton needs a terminating zero, which a string_view does not promise, hence the copy.
    if (!host.empty() && inet_pton(AF_INET6, std::string(host).c_str(), &sa6->sin6_addr) != 1) {
      return addressError(addr, host, ServerError::kInvalidAddress);
    }
    len = sizeof(sockaddr_in6);
  } else {
    family = AF_INET;
    auto* sa4 = reinterpret_cast<sockaddr_in*>(&ss);
    sa4->sin_family = AF_INET;
    sa4->sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, std::string(host).c_str(), &sa4->sin_addr) != 1) {
      return addressError(addr, host, ServerError::kInvalidAddress);
    }
    len = sizeof(sockaddr_in);
  }

  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Only an empty host falls back; an IPv6 address that was asked for by name fails instead.
  if (fd < 0 && family == AF_INET6 && host.empty() && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
    // No IPv6 on this machine: all interfaces of IPv4.
    family = AF_INET;
    ss = {};
    auto* sa4 = reinterpret_cast<sockaddr_in*>(&ss);
    sa4->sin_family = AF_INET;
    sa4->sin_port = htons(static_cast<std::uint16_t>(port));
    sa4->sin_addr.s_addr = htonl(INADDR_ANY);
    len = sizeof(sockaddr_in);
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return sysError(addr, "socket", errno);
  // From here l owns fd, so each early return below closes it.
  Listener l(fd);
  int on = 1, off = 0;
  // Turned off explicitly because the system's default may differ; it must be done before bind.
  if (family == AF_INET6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)) != 0) {
    return sysError(addr, "setsockopt", errno);
  }
  // Lets a restarted server bind while connections of the previous run are still in TIME_WAIT.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) return sysError(addr, "setsockopt", errno);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return sysError(addr, "bind", errno);
  if (::listen(fd, SOMAXCONN) != 0) return sysError(addr, "listen", errno);
  // out changes only on success; a listener it held before stays open if any step above fails.
  out = std::move(l);
  return Error();
}

}  // namespace platform::http
