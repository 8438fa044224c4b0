#include "platform/http/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/http/answer_writer.hpp"
#include "platform/http/body_reader.hpp"
#include "platform/http/buffer_pool.hpp"
#include "platform/http/close_watch.hpp"
#include "platform/http/conn.hpp"
#include "platform/http/errors.hpp"
#include "platform/http/logf.hpp"
#include "platform/http/read_buffer.hpp"
#include "platform/http/stacktrace.hpp"
#include "platform/base/cpus.hpp"
#include "platform/wire/request_reader.hpp"
#include "platform/memory/memory.hpp"
#include "platform/net/loop.hpp"
#include "platform/net/socket.hpp"
#include "platform/net/task.hpp"

namespace platform::http {
namespace {

using net::Task;

constexpr std::size_t kMaxStack = 64 * 1024;
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr auto kFirstAcceptDelay = std::chrono::milliseconds(5);
constexpr auto kMaxAcceptDelay = std::chrono::milliseconds(1000);
constexpr std::string_view kErrorHeaders = "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

// "192.0.2.5:4711", or "[::1]:4711"; an IPv4 address mapped into IPv6 reads as IPv4.
std::string endpointText(const sockaddr_storage& ss) {
  char text[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return fmt::format("{}:{}", text, ntohs(a.sin_port));
  }
  if (ss.ss_family != AF_INET6) return {};
  const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
  if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
    inet_ntop(AF_INET, &a.sin6_addr.s6_addr[12], text, sizeof text);
    return fmt::format("{}:{}", text, ntohs(a.sin6_port));
  }
  inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
  return fmt::format("[{}]:{}", text, ntohs(a.sin6_port));
}

std::string describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

class Conn;

// One I/O thread: its loop, the handler and the connections it serves.
struct Worker {
  net::Loop loop;
  const Handler* handler = nullptr;
  std::vector<Conn*> conns;  // served right now, taken-over ones excepted
};

Task<IoResult> failedRead(ErrorCode ec) { co_return IoResult{0, ec}; }

// One client connection: reads its requests one after another and answers each through itself
// as the response writer, which hands the work to its members: the read buffer, the request body,
// the answer and the close watch. Lives on one I/O thread; not synchronised.
class Conn final : public ResponseWriter, public Flusher, public Body {
 public:
  Conn(Worker& worker, net::Socket s, std::string remote)
      : worker(worker), socket(std::move(s)), remoteAddr(std::move(remote)), watch(socket), answer(req, body) {
    reader.emplace(ReadBuffer::kHeaderLimit);
    worker.conns.push_back(this);
  }
  ~Conn() override { std::erase(worker.conns, this); }

  // Owns the connection for as long as it is served.
  static Task<void> Run(std::unique_ptr<Conn> self) {
    while (!self->answer.HandedOver()) {
      bool ok = co_await self->readHead();
      if (!ok) break;
      ok = co_await self->serveOne();
      if (!ok) break;
    }
  }

  // Ends the connection from outside, as the server stops: whatever it waits for on its socket
  // fails, and the request's signal fires.
  void Abort() {
    watch.CancelRunning();
    closeSocket();
  }

  // ResponseWriter.
  http::Header& Header() override { return answer.Header(); }
  void WriteHeader(int code) override { answer.WriteHeader(code); }
  Task<IoResult> Write(std::string_view bytes) override { return answer.Write(socket, bytes); }

  Task<HijackResult> Hijack() override {
    if (answer.HandedOver()) co_return HijackResult{nullptr, MakeErrorCode(ServerError::kHijacked)};
    if (answer.HasBuffered()) {
      ErrorCode ec = co_await answer.SendBuffered(socket);
      if (ec) co_return HijackResult{nullptr, ec};
    }
    watch.Disarm();
    std::erase(worker.conns, this);
    std::string buffered(in.Bytes());
    auto conn = std::make_unique<HijackedConn>(HijackedConn{std::move(socket), std::move(buffered), answer.HandOver(), nullptr});
    in.Release();
    reader.reset();
    co_return HijackResult{std::move(conn), {}};
  }

  // Flusher.
  Task<ErrorCode> Flush() override { return answer.Flush(socket); }

  // Body.
  Task<IoResult> Read(std::span<char> buf) override {
    if (answer.HandedOver()) return failedRead(MakeErrorCode(ServerError::kHijacked));
    return body.Read(buf, socket, in, *reader, answer, watch);
  }

 private:
  // Reads the next request line and header into req. False when the connection is to end: the
  // client went away, or the request was refused (the answer has been sent).
  Task<bool> readHead() {
    reader->Start(req);
    for (;;) {
      if (in.HasBytes()) {
        RequestReader::Result r = reader->Feed(in.Bytes());
        in.Consume(r.consumed);
        if (r.event == RequestReader::Event::kHeader) {
          in.Shrink();
          co_return true;
        }
        if (r.event == RequestReader::Event::kError) {
          co_await refuse(reader->Error());
          co_return false;
        }
      }
      if (!in.Held()) {
        // Idle: wait for bytes without holding a buffer. The previous request's watch, itself a
        // wait for the same readiness, is usually still armed: this wait then takes it over.
        ErrorCode ec = watch.Armed() ? co_await watch.TakeOver() : co_await socket.WaitReadable();
        if (ec) co_return false;
        ec = co_await in.Fill(socket, true);
        if (ec) co_return false;
        continue;
      }
      ErrorCode ec = co_await in.Fill(socket);
      if (ec) co_return false;
    }
  }

  // Runs the handler for the request in req and finishes its answer. False when the connection
  // is not to be reused (or has been taken over).
  Task<bool> serveOne() {
    answer.Start();
    body.Begin(*reader, req.protoMinor);
    watch.Next();
    req.remoteAddr = remoteAddr;
    req.body = this;
    ctx.emplace();
    req.ctx = &*ctx;
    if (reader->ExpectOther()) {
      answer.Header().Set("Connection", "close");
      answer.WriteHeader(417);
      co_await answer.Finish(socket);
      closeSocket();
      co_return false;
    }

    watch.Running(*ctx);
    if (body.Done() && !in.HasBytes()) watch.Arm();
    std::exception_ptr failure;
    try {
      co_await (*worker.handler)(*this, req);
    } catch (...) {
      failure = std::current_exception();
    }
    watch.Returned();
    ctx->Cancel(MakeErrorCode(ServerError::kCanceled));

    if (failure) {
      Logf("http: panic serving {}: {}\n{}", remoteAddr, describe(failure), LastThrowStack(kMaxStack));
      if (answer.HandedOver()) co_return false;
      // What reached the output buffer still goes out; the rest of the answer is lost.
      co_await answer.SendBuffered(socket);
      closeSocket();
      co_return false;
    }
    if (answer.HandedOver()) co_return false;

    co_await answer.Finish(socket);
    bool reuse = answer.LeavesOpen() && body.Done() && !body.Failed() && !watch.ClientGone();
    // What the request and its answer hold goes back now, not when the next request comes.
    req.header.Clear();
    answer.Clear();
    if (reuse) co_return true;
    if (!body.Done() && !body.Failed() && !answer.Failed() && !watch.ClientGone()) {
      co_await lingeringClose();
    } else {
      closeSocket();
    }
    co_return false;
  }

  // The server's own answer to a request that could not be read.
  Task<void> refuse(RequestError err) {
    std::string_view text = RequestErrorText(err);
    if (text.empty()) co_return;
    std::string answer = fmt::format("HTTP/1.1 {}{}{}", text, kErrorHeaders, text);
    ErrorCode ec = co_await socket.WriteAll(answer);
    if (err == RequestError::kHeaderTooLarge && !ec) {
      co_await lingeringClose();
    }
    closeSocket();
  }

  // Half-closes, gives the client time to read the answer before unread bytes would make the
  // close a reset, then closes.
  Task<void> lingeringClose() {
    if (socket.IsOpen()) ::shutdown(socket.Fd(), SHUT_WR);
    co_await net::SleepFor(worker.loop, kLingerTime);
    closeSocket();
  }

  void closeSocket() {
    if (!socket.IsOpen()) return;
    ::shutdown(socket.Fd(), SHUT_WR);
    socket.Close();
  }

  Worker& worker;
  net::Socket socket;
  std::string remoteAddr;
  std::optional<RequestReader> reader;
  Request req;
  std::optional<Context> ctx;
  ReadBuffer in;
  BodyReader body;
  CloseWatch watch;
  AnswerWriter answer;
};

bool temporaryAcceptError(const ErrorCode& ec) {
  if (ec.category() != std::system_category()) return false;
  switch (ec.value()) {
    case ECONNABORTED: case ECONNRESET: case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case EAGAIN:
    case EINTR: case EPROTO: case ETIMEDOUT: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN: case ENONET:
    case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

std::string delayText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

// Serves an accepted connection on the worker whose loop runs this.
void start(Worker& worker, int fd, const sockaddr_storage& peer) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ErrorCode ec;
  net::Socket socket(worker.loop, fd, ec);
  if (ec) {
    Logf("http: connection task failed: {}", ec.message());
    return;
  }
  auto conn = std::make_unique<Conn>(worker, std::move(socket), endpointText(peer));
  net::Spawn(Conn::Run(std::move(conn)), [](std::exception_ptr e) {
    if (e) Logf("http: connection task failed: {}", describe(e));
  });
}

// Accepts on the first worker's loop and hands the connections to the workers in turn.
Task<void> acceptLoop(net::Acceptor& acceptor, std::string local, std::vector<std::unique_ptr<Worker>>& workers,
                      Error& result) {
  std::chrono::milliseconds delay{0};
  std::size_t next = 0;
  Worker& own = *workers[0];
  for (;;) {
    net::Acceptor::Accepted a = co_await acceptor.Accept();
    if (a.err) {
      std::string text = fmt::format("accept tcp {}: {}", local, a.err.message());
      if (!temporaryAcceptError(a.err)) {
        result = Error(text, a.err);
        co_return;
      }
      delay = delay.count() == 0 ? kFirstAcceptDelay : std::min(delay * 2, kMaxAcceptDelay);
      Logf("http: Accept error: {}; retrying in {}", text, delayText(delay));
      co_await net::SleepFor(own.loop, delay);
      continue;
    }
    delay = std::chrono::milliseconds(0);
    Worker& target = *workers[next];
    next = (next + 1) % workers.size();
    if (&target == &own) {
      start(own, a.fd, a.peer);
    } else {
      target.loop.Post([&target, fd = a.fd, peer = a.peer] { start(target, fd, peer); });
    }
  }
}

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] + 32);
  return s;
}

Error sysError(std::string_view addr, std::string_view op, int err) {
  return Error(fmt::format("listen tcp {}: {}: {}", addr, op, lowerFirst(std::strerror(err))),
               std::error_code(err, std::system_category()));
}

}  // namespace

Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    if (fd >= 0) ::close(fd);
    fd = o.fd;
    o.fd = -1;
  }
  return *this;
}

Listener::~Listener() {
  if (fd >= 0) ::close(fd);
}

Error Listen(std::string_view addr, Listener& out) {
  std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Error(fmt::format("listen tcp {}: address {}: missing port in address", addr, addr));
  std::string_view host = addr.substr(0, colon);
  std::string_view portText = addr.substr(colon + 1);
  unsigned port = 0;
  bool portOk = !portText.empty() && portText.size() <= 5;
  for (char c : portText) {
    if (c < '0' || c > '9') portOk = false;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (!portOk || port > 65535) return Error(fmt::format("listen tcp {}: address {}: invalid port", addr, portText));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET6;
  if (host.empty() || host.find(':') != std::string_view::npos) {
    auto* sa6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sa6->sin6_family = AF_INET6;
    sa6->sin6_port = htons(static_cast<std::uint16_t>(port));
    sa6->sin6_addr = in6addr_any;
    if (!host.empty() && inet_pton(AF_INET6, std::string(host).c_str(), &sa6->sin6_addr) != 1) {
      return Error(fmt::format("listen tcp {}: address {}: invalid IP address", addr, host));
    }
    len = sizeof(sockaddr_in6);
  } else {
    family = AF_INET;
    auto* sa4 = reinterpret_cast<sockaddr_in*>(&ss);
    sa4->sin_family = AF_INET;
    sa4->sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, std::string(host).c_str(), &sa4->sin_addr) != 1) {
      return Error(fmt::format("listen tcp {}: address {}: invalid IP address", addr, host));
    }
    len = sizeof(sockaddr_in);
  }

  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
  Listener l(fd);
  int on = 1, off = 0;
  if (family == AF_INET6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)) != 0) {
    return sysError(addr, "setsockopt", errno);
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) return sysError(addr, "setsockopt", errno);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return sysError(addr, "bind", errno);
  if (::listen(fd, SOMAXCONN) != 0) return sysError(addr, "listen", errno);
  out = std::move(l);
  return Error();
}

Error Serve(Listener& listener, Handler handler) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(listener.Fd(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return Error(fmt::format("serve: getsockname: {}", lowerFirst(std::strerror(errno))), std::error_code(errno, std::system_category()));
  }
  int fd = ::dup(listener.Fd());
  if (fd < 0) return Error(fmt::format("serve: dup: {}", lowerFirst(std::strerror(errno))), std::error_code(errno, std::system_category()));

  // The loops are made now, so that running short of descriptors later is an accept error to
  // retry, never a failure to make one.
  unsigned threads = platform::UsableCpus();
  std::vector<std::unique_ptr<Worker>> workers;
  for (unsigned i = 0; i < threads; ++i) {
    workers.push_back(std::make_unique<Worker>());
    workers.back()->handler = &handler;
  }
  // Once a load has ended, every thread drops the buffers it keeps for the next burst.
  std::vector<std::unique_ptr<memory::QuietHook>> shedding;
  for (auto& w : workers) {
    shedding.push_back(std::make_unique<memory::QuietHook>([&loop = w->loop] {
      loop.Post([] {
        BufferPool::Shed();
        net::ShedFrames();
      });
    }));
  }

  ErrorCode ec;
  net::Acceptor acceptor(workers[0]->loop, fd, ec);
  if (ec) return Error(fmt::format("serve: {}", ec.message()), ec);
  Error result;
  workers[0]->loop.Post([&] {
    net::Spawn(acceptLoop(acceptor, endpointText(ss), workers, result), [&](std::exception_ptr e) {
      if (e) result = Error(fmt::format("http: accept loop failed: {}", describe(e)));
      for (auto& w : workers) w->loop.Stop();
    });
  });
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&loop = workers[i]->loop] { loop.Run(); });
  workers[0]->loop.Run();
  for (auto& t : pool) t.join();
  shedding.clear();
  acceptor.Close();
  // Every loop has stopped: the connections still served are closed from here. Their tasks are
  // never resumed again, so the loops and what the tasks hold stay allocated until the process
  // ends.
  for (auto& w : workers) {
    for (Conn* c : std::vector<Conn*>(w->conns)) c->Abort();
    (void)w.release();
  }
  return result;
}

}  // namespace platform::http
