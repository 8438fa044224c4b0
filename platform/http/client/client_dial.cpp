#include "platform/http/client/client_dial.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/http/client/client_pool.hpp"
#include "platform/http/handler/errors.hpp"

namespace platform::http {

namespace {

bool splitHostPort(std::string_view hostPort, std::string_view& host, std::string_view& port) {
  std::size_t colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = hostPort.substr(0, colon);
  port = hostPort.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return !port.empty();
}

void setKeepAlive(net::System& sys, int fd, std::chrono::seconds period) {
  int on = 1;
  int secs = static_cast<int>(period.count());
  sys.SetOption(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  sys.SetOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  sys.SetOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// A failed dial as its record reads: "dial tcp <host:port>: ", the step that failed where one
// did ("socket", "connect") and the error's text.
Error dialError(std::string_view hostPort, std::string_view step, const ErrorCode& ec) {
  std::string text = "dial tcp " + std::string(hostPort) + ": ";
  if (!step.empty()) text += std::string(step) + ": ";
  return Error(text + IoText(ec), ec);
}

Error dialError(std::string_view hostPort, ServerError why) { return dialError(hostPort, {}, why); }

Error connectError(std::string_view hostPort, const ErrorCode& ec) { return dialError(hostPort, "connect", ec); }

struct Address {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// A numeric IPv4 or IPv6 address with its port.
bool literalAddress(const std::string& host, unsigned short port, Address& out) {
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.addr);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    out.len = sizeof(sockaddr_in);
    return true;
  }
  out.addr = {};
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.addr);
  if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    out.len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

// Waits, bounded by the connect time limit and the request's context, until the connect
// started on the socket of conn completes.
net::Task<Error> awaitConnect(std::string_view hostPort, Context* ctx, UpstreamConn& conn,
                              std::chrono::milliseconds limit) {
  bool timedOut = false;
  net::Timer timer(*conn.loop);
  timer.StartAfter(limit, [&] {
    timedOut = true;
    conn.socket.Close();
  });
  std::optional<std::size_t> ctxId;
  if (ctx) ctxId = ctx->OnCancel([&conn] { conn.socket.Close(); });
  std::error_code cerr = co_await conn.socket.FinishConnect();
  timer.Cancel();
  if (ctx) ctx->Remove(*ctxId);
  if (ctx && ctx->Done()) co_return CancelledError(ctx);
  if (timedOut) {
    co_return dialError(hostPort, {}, net::MakeErrorCode(net::NetError::kTimedOut));
  }
  if (cerr) co_return connectError(hostPort, cerr);
  co_return Error();
}

// A non-blocking socket for addr with the connect started on it; connected says whether it
// completed at once. On failure the socket stays closed, err says why and inSocket whether the
// socket itself could not be had.
void startConnect(const ClientSettings& settings, UpstreamConn& conn, const Address& addr, bool& connected,
                  std::error_code& err, bool& inSocket) {
  connected = false;
  inSocket = true;
  net::System& sys = conn.loop->Sys();
  int fd = sys.Socket(addr.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = net::SystemError(errno);
    return;
  }
  conn.socket = net::Socket(*conn.loop, fd, err);
  if (err) return;
  inSocket = false;
  // Nothing can arrive before the connect: whatever comes later, the loop learns of from its
  // event, so the first wait for the answer need not ask the system.
  conn.loop->SetReadReady(conn.socket.Slot(), false);
  setKeepAlive(sys, fd, settings.keepAlivePeriod);
  int rc = sys.Connect(fd, reinterpret_cast<const sockaddr*>(&addr.addr), addr.len);
  if (rc != 0 && errno != EINPROGRESS) {
    err = net::SystemError(errno);
    conn.socket.Close();
    return;
  }
  connected = rc == 0;
}

// A process out of descriptors gets them back as its connections end, which the accept loop
// waits for too: a socket that cannot be had for want of one is tried again after these waits
// before the dial fails.
constexpr std::chrono::milliseconds kDescriptorWaits[] = {std::chrono::milliseconds(5), std::chrono::milliseconds(10),
                                                          std::chrono::milliseconds(20), std::chrono::milliseconds(40),
                                                          std::chrono::milliseconds(80)};

bool outOfDescriptors(const std::error_code& ec) {
  return ec == std::errc::too_many_files_open || ec == std::errc::too_many_files_open_in_system;
}

// startConnect, tried again while the process has no descriptor free, as long as the waits last
// and ctx has not fired. True when ctx fired during a wait.
net::Task<bool> startConnectWaiting(const ClientSettings& settings, UpstreamConn& conn, const Address& addr,
                                    Context* ctx, bool& connected, std::error_code& err, bool& inSocket) {
  err = {};
  startConnect(settings, conn, addr, connected, err, inSocket);
  for (auto wait : kDescriptorWaits) {
    if (!err || !inSocket || !outOfDescriptors(err) || (ctx && ctx->Done())) co_return false;
    co_await net::SleepFor(*conn.loop, wait);
    if (ctx && ctx->Done()) co_return true;
    err = {};
    startConnect(settings, conn, addr, connected, err, inSocket);
  }
  co_return false;
}

}  // namespace

void NoDelay(UpstreamConn& conn) {
  if (conn.noDelay || !conn.socket.IsOpen()) return;
  int on = 1;
  conn.loop->Sys().SetOption(conn.socket.Fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  conn.noDelay = true;
}

// The connect is started without waiting, and head is written at once: on loopback the
// handshake completes inside the connect call, so neither a wait for writability nor a connect
// timer is needed. Only when the socket does not take head at once does the exchange wait for
// the connection.
net::Task<Error> Dial(ClientPool& pool, std::string_view hostPort, Context* ctx, std::string_view head,
                      std::shared_ptr<UpstreamConn>& out, std::size_t& sent) {
  const ClientSettings& settings = pool.settings;
  sent = 0;
  std::string_view host, port;
  if (!splitHostPort(hostPort, host, port)) co_return dialError(hostPort, ServerError::kMissingPort);
  std::string portText(port);
  char* endp = nullptr;
  unsigned long num = std::strtoul(portText.c_str(), &endp, 10);
  bool numericPort = *endp == '\0' && num <= 65535;
  Address addr;
  // The upstream is configured as an address: names are not looked up.
  if (!literalAddress(std::string(host), static_cast<unsigned short>(numericPort ? num : 0), addr)) {
    co_return dialError(hostPort, ServerError::kNotNumericAddress);
  }
  if (!numericPort) co_return dialError(hostPort, ServerError::kInvalidPort);

  auto conn = pool.NewConn(*net::Loop::Current(), hostPort);
  bool connected = false, inSocket = false;
  std::error_code ec;
  if (co_await startConnectWaiting(settings, *conn, addr, ctx, connected, ec, inSocket)) {
    co_return CancelledError(ctx);
  }
  if (ec && inSocket) co_return dialError(hostPort, "socket", ec);
  if (ec) co_return connectError(hostPort, ec);
  int fd = conn->socket.Fd();
  while (sent < head.size()) {
    ssize_t n = conn->loop->Sys().Send(fd, head.data() + sent, head.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      // A connect that failed shows here first.
      std::error_code cerr = net::SystemError(errno);
      conn->socket.Close();
      co_return connectError(hostPort, cerr);
    }
    break;
  }
  if (sent == 0 && !connected) {
    Error err = co_await awaitConnect(hostPort, ctx, *conn, settings.connectTimeout);
    if (err) co_return err;
  }
  out = std::move(conn);
  co_return Error();
}

}  // namespace platform::http
