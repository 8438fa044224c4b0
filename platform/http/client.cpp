#include "platform/http/client.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <coroutine>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <thread>
#include <utility>

#include "platform/wire/inflate.hpp"
#include "platform/wire/response_reader.hpp"
#include "platform/log/log.hpp"
#include "platform/net/faults.hpp"
#include "platform/net/loop.hpp"
#include "platform/net/pool.hpp"
#include "platform/net/socket.hpp"

namespace platform::http {

namespace {

using Clock = std::chrono::steady_clock;

// The largest body piece handed out, and the piece of an upload.
constexpr std::size_t kPieceSize = 32 * 1024;
// Reads of the answer go into a larger buffer, held only while the answer's bytes are there.
constexpr std::size_t kReadSize = 64 * 1024;
// Room in front of an upload piece for its chunk-size line, and after it for the CRLF.
constexpr std::size_t kChunkHeadRoom = 18;
constexpr std::string_view kLastChunk = "0\r\n\r\n";

Error cancelledError(const Context* ctx) {
  const ErrorCode& ec = ctx->Err();
  return Error(ec ? ec.message() : std::string("request cancelled"), ec);
}

// The text of an I/O error in a record. An operation cut short because its socket was closed
// reads as the system's own ECANCELED, as it always has.
std::string ioText(const std::error_code& ec) {
  if (ec == net::NetError::kCanceled) return std::system_category().message(ECANCELED);
  if (ec == net::NetError::kEof) return "End of file";
  return ec.message();
}

bool splitHostPort(std::string_view hostPort, std::string_view& host, std::string_view& port) {
  std::size_t colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = hostPort.substr(0, colon);
  port = hostPort.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return !port.empty();
}

// True when the socket shows nothing to read: no bytes, no end of stream, no error.
bool nothingToRead(net::Socket& s) { return s.Peek() == net::Socket::Pending::kNothing; }

// Closes a connection that is between exchanges, every answer read to its end, with a reset:
// nothing is lost, and neither side keeps the connection in TIME-WAIT. Under a pool of two idle
// connections most connections end this way, and a TIME-WAIT per connection would fill the
// local port range and make every later connect search it.
void dropIdle(net::Socket& socket) {
  if (socket.IsOpen()) {
    linger lg{1, 0};
    ::setsockopt(socket.Fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  }
  socket.Close();
}

}  // namespace

// An upstream connection. It belongs to the loop it was dialed on: its socket, idle watch and
// idle timer are used on that loop's thread only.
struct ClientConn : std::enable_shared_from_this<ClientConn> {
  explicit ClientConn(net::Loop& loop) : loop(&loop), idleTimer(loop) {}
  net::Loop* const loop;
  net::Socket socket;
  std::string key;
  net::PoolLink link;
  net::Timer idleTimer;
  // Armed while the connection is idle: what an idle connection holds while it waits is this
  // watch, no coroutine frame.
  net::ReadableWatch watch;
  std::weak_ptr<Client::Pool> pool;
  std::uint64_t watchGen = 0;  // the idle spell the watch was armed for
};

struct Client::Pool {
  explicit Pool(const ClientSettings& s)
      : settings(s), idle(net::PoolSettings{s.maxIdlePerHost, s.maxIdle, s.idleTimeout}) {}
  const ClientSettings settings;
  net::IdlePool<ClientConn> idle;
};

namespace {

// The coroutine of an upload, owned by its exchange. Stopping it destroys the frame wherever it
// waits (an operation parked on the loop leaves it with its frame), so an upload waiting for the
// client's next body bytes never holds the end of the exchange up.
class UploadRun {
 public:
  struct promise_type {
    UploadRun get_return_object() { return UploadRun(std::coroutine_handle<promise_type>::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
  std::coroutine_handle<promise_type> Release() { return std::exchange(h, {}); }
  ~UploadRun() {
    if (h) h.destroy();
  }
  UploadRun(UploadRun&& o) noexcept : h(std::exchange(o.h, {})) {}
  UploadRun& operator=(UploadRun&&) = delete;

 private:
  explicit UploadRun(std::coroutine_handle<promise_type> h) : h(h) {}
  std::coroutine_handle<promise_type> h;
};

}  // namespace

struct ClientUpload {
  explicit ClientUpload(net::Loop& loop) : continueTimer(loop) {}
  ~ClientUpload() { Stop(); }
  std::shared_ptr<ClientConn> conn;
  Body* body = nullptr;
  std::int64_t contentLength = 0;
  bool expectContinue = false;
  bool running = false;
  bool complete = false;   // every byte of the body went out
  bool skipBody = false;   // the body is not to be sent (a final answer came first, or stopped)
  bool goAhead = false;    // "100 Continue" came
  net::Timer continueTimer;  // the wait for "100 Continue"
  std::coroutine_handle<> continueWaiter;
  std::coroutine_handle<UploadRun::promise_type> frame;

  // Ends the wait for "100 Continue" on the loop's next turn, as a timer due now: the upload
  // goes on after the exchange's own coroutine has suspended.
  void WakeContinue() {
    if (!continueTimer.Armed()) return;
    std::coroutine_handle<> h = continueWaiter;
    continueTimer.Start(Clock::now(), [h] { h.resume(); });
  }
  // Destroys the coroutine, wherever it is; never called from inside it.
  void Stop() {
    continueTimer.Cancel();
    if (frame) std::exchange(frame, {}).destroy();
    running = false;
  }
};

struct ClientResponse::State {
  State(std::shared_ptr<Client::Pool> pool, std::size_t headerLimit) : pool(std::move(pool)), reader(headerLimit) {}
  std::shared_ptr<Client::Pool> pool;
  Client* client = nullptr;
  std::shared_ptr<ClientConn> conn;
  std::unique_ptr<char[]> buf;
  std::size_t cap = 0, start = 0, end = 0;
  ResponseReader reader;
  bool headRequest = false;
  std::optional<GzipInflater> gzip;
  std::unique_ptr<char[]> out;
  std::string_view pending;   // compressed bytes not yet decoded, inside buf
  std::string_view bodyLeft;  // body bytes parsed but not yet handed out, inside buf
  Context* ctx = nullptr;
  std::optional<std::size_t> ctxId;
  std::unique_ptr<ClientUpload> upload;
  bool failed = false;
  Error err;

  void watchContext() {
    if (!ctx || ctxId) return;
    ctxId = ctx->OnCancel([this] {
      if (conn) conn->socket.Close();
    });
  }
  void unwatchContext() {
    if (ctx && ctxId) ctx->Remove(*ctxId);
    ctxId.reset();
  }
  bool cancelled() const { return ctx && ctx->Done(); }

  // Makes room at the end of buf; false when the buffer is full at its largest size. Without a
  // buffer there is room: the read makes one.
  bool makeRoom(std::size_t maxCap) {
    if (start == end) start = end = 0;
    if (!buf || end < cap) return true;
    if (start > 0) {
      std::memmove(buf.get(), buf.get() + start, end - start);
      end -= start;
      start = 0;
      return true;
    }
    if (cap >= maxCap) return false;
    std::size_t bigger = std::min(maxCap, cap * 2);
    std::unique_ptr<char[]> grown(new char[bigger]);
    std::memcpy(grown.get(), buf.get(), end);
    buf = std::move(grown);
    cap = bigger;
    return true;
  }

  // Before a read: when the buffer holds nothing and the upstream has sent nothing more, the
  // buffer is given back, so that an answer that is slow or pauses holds none; true when the
  // caller then waits for the socket to become readable.
  bool releaseWhileNothingThere() {
    net::Socket& s = conn->socket;
    if (start != end || !s.IsOpen()) return false;
    if (s.GetLoop()->ReadReady(s.Slot()) && !nothingToRead(s)) return false;
    buf.reset();
    cap = start = end = 0;
    return true;
  }
  std::span<char> space() {
    if (!buf) {
      buf.reset(new char[kReadSize]);
      cap = kReadSize;
      start = end = 0;
    }
    return std::span<char>(buf.get() + end, cap - end);
  }

  ReadResult fail(Error e) {
    failed = true;
    err = cancelled() ? cancelledError(ctx) : std::move(e);
    if (conn) conn->socket.Close();
    ReadResult r;
    r.err = err;
    return r;
  }
};

namespace {

// Waits for "100 Continue", a final answer, or the time limit, whichever comes first.
struct ContinueWait {
  ClientUpload& u;
  std::chrono::milliseconds limit;
  bool await_ready() const noexcept { return u.goAhead || u.skipBody; }
  void await_suspend(std::coroutine_handle<> h) {
    u.continueWaiter = h;
    u.continueTimer.Start(Clock::now() + limit, [h] { h.resume(); });
  }
  void await_resume() noexcept {}
};

net::Task<void> sendBody(ClientUpload& u, std::chrono::milliseconds continueTimeout) {
  if (u.expectContinue) co_await ContinueWait{u, continueTimeout};
  bool chunked = u.contentLength < 0;
  std::unique_ptr<char[]> buf(new char[kChunkHeadRoom + kPieceSize + 2]);
  char* data = buf.get() + kChunkHeadRoom;
  std::int64_t sent = 0;
  net::Socket& socket = u.conn->socket;
  for (;;) {
    if (u.skipBody) co_return;
    auto [n, readErr] = co_await u.body->Read(std::span<char>(data, kPieceSize));
    if (n > 0) {
      char* from = data;
      std::size_t len = n;
      if (chunked) {
        char line[kChunkHeadRoom];
        int k = std::snprintf(line, sizeof line, "%zx\r\n", n);
        from -= k;
        std::memcpy(from, line, static_cast<std::size_t>(k));
        data[n] = '\r';
        data[n + 1] = '\n';
        len += static_cast<std::size_t>(k) + 2;
      }
      std::error_code writeErr = co_await socket.WriteAll(std::string_view(from, len));
      // The upstream may have answered and stopped reading; its answer is still to be read.
      if (writeErr) co_return;
      sent += static_cast<std::int64_t>(n);
    }
    if (readErr == net::NetError::kEof) break;
    if (readErr) {
      // The request cannot be completed: the upstream must not take what it got for a request.
      socket.Close();
      co_return;
    }
  }
  if (chunked) {
    std::error_code writeErr = co_await socket.WriteAll(kLastChunk);
    if (writeErr) co_return;
  } else if (sent != u.contentLength) {
    socket.Close();
    co_return;
  }
  u.complete = true;
}

UploadRun runUpload(ClientUpload& u, std::chrono::milliseconds continueTimeout) {
  try {
    co_await sendBody(u, continueTimeout);
  } catch (const std::exception& ex) {
    log::Println("http: request body upload failed:", ex.what());
  }
  u.running = false;
  u.conn.reset();
}

// Starts the upload beside the exchange, on the same loop; it runs until it first waits.
void startUpload(ClientUpload& u, std::chrono::milliseconds continueTimeout) {
  u.frame = runUpload(u, continueTimeout).Release();
  u.running = true;
  u.frame.resume();
}

// Ends the upload, if one runs; a connection that carried part of a body is closed.
void stopUpload(ClientResponse::State& s) {
  if (!s.upload || !s.upload->running) return;
  s.upload->skipBody = true;
  s.upload->Stop();
  if (s.conn) s.conn->socket.Close();
}

}  // namespace

Client::Client(ClientSettings s) : settings(s), pool(std::make_shared<Pool>(s)) {}

Client::~Client() {
  for (auto& c : pool->idle.Clear()) c->socket.Close();
}

std::size_t Client::IdleCount() const { return pool->idle.Count(); }

namespace {

// The idle timer is armed once per idle spell at most and never cancelled when the connection is
// taken: a timer that fires early for a connection used meanwhile waits again for the end of its
// latest idle spell, or is left unarmed until the connection next goes idle (IdlePool::Expire).
// Called under the pool's lock, on the connection's loop; the timer fires there too.
void armIdleTimer(const std::shared_ptr<Client::Pool>& pool, ClientConn& conn, Clock::time_point due) {
  std::weak_ptr<Client::Pool> weakPool = pool;
  // Destroying the connection cancels its timer: the callback never sees it gone.
  conn.idleTimer.Start(due, [weakPool, c = &conn] {
    auto p = weakPool.lock();
    if (!p) return;
    std::shared_ptr<ClientConn> self = c->shared_from_this();
    auto expiry = p->idle.Expire(self, [&](Clock::time_point end) { armIdleTimer(p, *self, end); });
    if (expiry == net::IdlePool<ClientConn>::Expiry::kExpired) self->socket.Close();
  });
}

// The upstream wrote or closed while the connection was idle: it can carry no further exchange.
void idleWatchFired(void* owner, std::error_code err) {
  // Cancelled: whoever closed or took the socket has the connection in hand.
  if (err) return;
  auto* c = static_cast<ClientConn*>(owner);
  auto p = c->pool.lock();
  if (!p) return;
  std::shared_ptr<ClientConn> self = c->shared_from_this();
  if (p->idle.Claim(self, c->watchGen)) self->socket.Close();
}

}  // namespace

namespace {

// Moves an idle connection of another loop onto this one. Its descriptor leaves the other loop's
// epoll set from here (the system call is safe from any thread); what the other loop keeps for
// it (the slot, the watch, the idle timer) is let go on that loop. Until then its watch or timer
// may still fire there, and find the connection no longer idle.
std::shared_ptr<ClientConn> adopt(std::shared_ptr<ClientConn> away, net::Loop& loop) {
  int fd = away->socket.Fd();
  away->loop->Detach(fd);
  auto conn = std::make_shared<ClientConn>(loop);
  conn->key = away->key;
  std::error_code err;
  conn->socket = net::Socket(loop, fd, err);
  net::Loop* owner = away->loop;
  owner->PostLazily([away = std::move(away)] {
    away->watch.Disarm();
    away->idleTimer.Cancel();
    away->socket.Disown();
  });
  if (err) return nullptr;
  return conn;
}

}  // namespace

std::shared_ptr<ClientConn> Client::take(std::string_view key) {
  net::Loop* loop = net::Loop::Current();
  for (int tries = 0; tries < 4; ++tries) {
    std::shared_ptr<ClientConn> conn =
        pool->idle.Take(key, [loop](const ClientConn& c) { return c.loop == loop; });
    if (!conn) {
      // One of another loop's serves as well; it costs a move, a dial costs more.
      conn = pool->idle.Take(key, [](const ClientConn&) { return true; });
      if (!conn) return nullptr;
      conn = adopt(std::move(conn), *loop);
      if (!conn) continue;
    } else {
      // The exchange reads on its own: the watch leaves the socket.
      conn->watch.Disarm();
    }
    // The loop knows a socket read to EAGAIN since: bytes or an end that arrived while it idled
    // fired the watch. An adopted one is looked at.
    net::Socket& socket = conn->socket;
    if (socket.IsOpen() && (!socket.GetLoop()->ReadReady(socket.Slot()) || nothingToRead(socket))) return conn;
    conn->socket.Close();
  }
  return nullptr;
}

void Client::put(std::shared_ptr<ClientConn> conn) {
  // An upstream that wrote more, or closed, after its answer cannot carry another exchange. The
  // loop usually knows the socket was read to EAGAIN, and then asks the system nothing.
  net::Socket& socket = conn->socket;
  if (!socket.IsOpen() || (socket.GetLoop()->ReadReady(socket.Slot()) && !nothingToRead(socket))) {
    socket.Close();
    return;
  }
  std::uint64_t gen = net::IdlePool<ClientConn>::NextGeneration(*conn);
  conn->pool = pool;
  conn->watchGen = gen;
  // Armed while the connection is still this exchange's alone; only this loop ever takes it.
  if (!conn->watch.Arm(socket, &idleWatchFired, conn.get())) {
    socket.Close();
    return;
  }
  ClientConn& held = *conn;
  std::shared_ptr<ClientConn> evicted = pool->idle.Insert(std::move(conn), gen, [&](Clock::time_point armDue) {
    if (armDue != Clock::time_point::max()) armIdleTimer(pool, held, armDue);
  });
  if (!evicted) return;
  // The oldest idle connection may belong to another loop: it is closed there.
  if (evicted->loop == net::Loop::Current()) {
    dropIdle(evicted->socket);
  } else {
    net::Loop* owner = evicted->loop;
    owner->Post([evicted = std::move(evicted)] { dropIdle(evicted->socket); });
  }
}

namespace {

void setKeepAlive(int fd, std::chrono::seconds period) {
  int on = 1;
  int secs = static_cast<int>(period.count());
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

Error connectError(std::string_view hostPort, const ErrorCode& ec) {
  return Error("dial tcp " + std::string(hostPort) + ": connect: " + ioText(ec), ec);
}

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

// The text of a failed lookup, as the resolver has always worded it.
Error lookupError(std::string_view hostPort, int rc, int sysErr) {
  std::string text;
  std::error_code code;
  switch (rc) {
    case EAI_NONAME:
#if defined(EAI_ADDRFAMILY)
    case EAI_ADDRFAMILY:
#endif
#if defined(EAI_NODATA) && EAI_NODATA != EAI_NONAME
    case EAI_NODATA:
#endif
      text = "Host not found (authoritative)";
      break;
    case EAI_AGAIN: text = "Host not found (non-authoritative), try again later"; break;
    case EAI_FAIL: text = "A non-recoverable error occurred during database lookup"; break;
    case EAI_SERVICE: text = "Service not found"; break;
    case EAI_SOCKTYPE: text = "Socket type not supported"; break;
    case EAI_BADFLAGS: code = net::SystemError(EINVAL); break;
    case EAI_FAMILY: code = net::SystemError(EAFNOSUPPORT); break;
    case EAI_MEMORY: code = net::SystemError(ENOMEM); break;
    default: code = net::SystemError(sysErr); break;
  }
  if (code) text = code.message();
  return Error("dial tcp " + std::string(hostPort) + ": lookup: " + text, code);
}

// Resolves a name on a thread of its own, as the loop must not block; the answer comes back
// through the loop. A lookup abandoned while it runs (its coroutine destroyed) is dropped.
class Lookup {
 public:
  Lookup(net::Loop& loop, std::string host, std::string port) : shared(std::make_shared<Shared>()) {
    shared->loop = &loop;
    shared->host = std::move(host);
    shared->port = std::move(port);
  }
  ~Lookup() { shared->abandoned = true; }
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    shared->waiter = h;
    std::thread([s = shared] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_protocol = IPPROTO_TCP;
      addrinfo* found = nullptr;
      s->rc = ::getaddrinfo(s->host.c_str(), s->port.c_str(), &hints, &found);
      s->sysErr = errno;
      for (addrinfo* a = found; a; a = a->ai_next) {
        if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
        Address addr;
        std::memcpy(&addr.addr, a->ai_addr, a->ai_addrlen);
        addr.len = a->ai_addrlen;
        s->addrs.push_back(addr);
      }
      if (found) ::freeaddrinfo(found);
      net::Loop* loop = s->loop;
      loop->Post([s] {
        if (!s->abandoned) s->waiter.resume();
      });
    }).detach();
  }
  struct Result {
    int rc = 0;
    int sysErr = 0;
    std::vector<Address> addrs;
  };
  Result await_resume() { return Result{shared->rc, shared->sysErr, std::move(shared->addrs)}; }

 private:
  struct Shared {
    net::Loop* loop = nullptr;
    std::string host, port;
    std::coroutine_handle<> waiter;
    bool abandoned = false;  // the loop's thread only
    int rc = 0, sysErr = 0;
    std::vector<Address> addrs;
  };
  std::shared_ptr<Shared> shared;
};

// Waits, bounded by deadline and the request's context, until the connect started on the
// socket of conn completes.
net::Task<Error> awaitConnect(std::string_view hostPort, Context* ctx, ClientConn& conn, Clock::time_point deadline) {
  bool timedOut = false;
  net::Timer timer(*conn.loop);
  timer.Start(deadline, [&] {
    timedOut = true;
    conn.socket.Close();
  });
  std::optional<std::size_t> ctxId;
  if (ctx) ctxId = ctx->OnCancel([&conn] { conn.socket.Close(); });
  std::error_code cerr = co_await conn.socket.FinishConnect();
  timer.Cancel();
  if (ctx) ctx->Remove(*ctxId);
  if (ctx && ctx->Done()) co_return cancelledError(ctx);
  if (timedOut) co_return Error("dial tcp " + std::string(hostPort) + ": i/o timeout");
  if (cerr) co_return connectError(hostPort, cerr);
  co_return Error();
}

// A non-blocking socket for addr with the connect started on it; connected says whether it
// completed at once. On failure the socket stays closed, err says why and inSocket whether the
// socket itself could not be had.
void startConnect(const ClientSettings& settings, ClientConn& conn, const Address& addr, bool& connected,
                  std::error_code& err, bool& inSocket) {
  connected = false;
  inSocket = true;
  int fd = ::socket(addr.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = net::SystemError(errno);
    return;
  }
  conn.socket = net::Socket(*conn.loop, fd, err);
  if (err) return;
  inSocket = false;
  setKeepAlive(fd, settings.keepAlivePeriod);
  int injected = net::FailNth::Take(net::kFaultConnect);
  if (injected) errno = injected;
  int rc = injected ? -1 : ::connect(fd, reinterpret_cast<const sockaddr*>(&addr.addr), addr.len);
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
net::Task<bool> startConnectWaiting(const ClientSettings& settings, ClientConn& conn, const Address& addr,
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

// Opens a connection to hostPort and sends head on it. To a literal address the connect is
// started without waiting, and head is written at once: on loopback the handshake completes
// inside the connect call, so neither a wait for writability nor a connect timer is needed. Only
// when the socket does not take head at once does the exchange wait for the connection. sent is
// the count of head's bytes written.
net::Task<Error> dial(const ClientSettings& settings, std::string_view hostPort, Context* ctx, std::string_view head,
                      std::shared_ptr<ClientConn>& out, std::size_t& sent) {
  net::Loop& loop = *net::Loop::Current();
  sent = 0;
  std::string_view host, port;
  if (!splitHostPort(hostPort, host, port)) co_return Error("dial tcp " + std::string(hostPort) + ": missing port");
  auto conn = std::make_shared<ClientConn>(loop);
  conn->key.assign(hostPort);
  std::string hostText(host), portText(port);
  char* endp = nullptr;
  unsigned long num = std::strtoul(portText.c_str(), &endp, 10);
  Address literal;
  bool numericPort = *endp == '\0' && num <= 65535;
  bool isLiteral = literalAddress(hostText, static_cast<unsigned short>(numericPort ? num : 0), literal);
  if (!isLiteral) {
    auto found = co_await Lookup(loop, hostText, portText);
    if (ctx && ctx->Done()) co_return cancelledError(ctx);
    if (found.rc != 0) co_return lookupError(hostPort, found.rc, found.sysErr);
    Clock::time_point deadline = Clock::now() + settings.connectTimeout;
    Error err = connectError(hostPort, net::SystemError(EHOSTUNREACH));
    // Each address in turn, as long as the time limit lasts; the last failure is the one told.
    for (const Address& a : found.addrs) {
      bool connected = false, inSocket = false;
      std::error_code ec;
      if (co_await startConnectWaiting(settings, *conn, a, ctx, connected, ec, inSocket)) co_return cancelledError(ctx);
      if (ec) {
        err = connectError(hostPort, ec);
        continue;
      }
      if (connected) {
        err = Error();
        break;
      }
      err = co_await awaitConnect(hostPort, ctx, *conn, deadline);
      if (!err) break;
      conn->socket.Close();
      if ((ctx && ctx->Done()) || Clock::now() >= deadline) break;
    }
    if (err) co_return err;
    out = std::move(conn);
    co_return Error();
  }
  if (!numericPort) co_return Error("dial tcp " + std::string(hostPort) + ": invalid port");

  bool connected = false, inSocket = false;
  std::error_code ec;
  if (co_await startConnectWaiting(settings, *conn, literal, ctx, connected, ec, inSocket)) {
    co_return cancelledError(ctx);
  }
  if (ec && inSocket) co_return Error("dial tcp " + std::string(hostPort) + ": socket: " + ec.message(), ec);
  if (ec) co_return connectError(hostPort, ec);
  int fd = conn->socket.Fd();
  while (sent < head.size()) {
    ssize_t n = ::send(fd, head.data() + sent, head.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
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
    Error err = co_await awaitConnect(hostPort, ctx, *conn, Clock::now() + settings.connectTimeout);
    if (err) co_return err;
  }
  out = std::move(conn);
  co_return Error();
}

enum class HeaderOutcome { Ok, Failed, Retry };

// Reads up to the final answer's header. Retry means the connection died before a byte came.
net::Task<HeaderOutcome> readHeader(ClientResponse::State& s, const ClientSettings& settings, bool mayRetry,
                                    Error& err) {
  std::size_t headerBytes = 0;
  bool received = false;
  for (;;) {
    if (s.start < s.end) {
      auto r = s.reader.Feed(std::string_view(s.buf.get() + s.start, s.end - s.start));
      s.start += r.consumed;
      headerBytes += r.consumed;
      if (r.event == ResponseReader::Event::kError) {
        err = Error(s.reader.ErrorText());
        co_return HeaderOutcome::Failed;
      }
      if (r.event == ResponseReader::Event::kHeader) {
        int code = s.reader.Status();
        if (code >= 200 || code < 100) co_return HeaderOutcome::Ok;
        if (code == 101) {
          err = Error("upstream switched protocols without being asked to");
          co_return HeaderOutcome::Failed;
        }
        if (code == 100 && s.upload) {
          s.upload->goAhead = true;
          s.upload->WakeContinue();
        }
        if (headerBytes > settings.maxHeaderBytes) {
          err = Error("upstream interim answers exceed " + std::to_string(settings.maxHeaderBytes) + " bytes");
          co_return HeaderOutcome::Failed;
        }
        s.reader.Reset(s.headRequest);
        continue;
      }
      if (r.consumed > 0) continue;
    }
    if (!s.makeRoom(settings.maxHeaderBytes)) {
      err = Error("upstream answer header exceeds " + std::to_string(settings.maxHeaderBytes) + " bytes");
      co_return HeaderOutcome::Failed;
    }
    net::IoResult got;
    if (s.releaseWhileNothingThere()) got.err = co_await s.conn->socket.WaitReadable();
    if (!got.err) got = co_await s.conn->socket.Read(s.space());
    if (s.cancelled()) {
      err = cancelledError(s.ctx);
      co_return HeaderOutcome::Failed;
    }
    if (got.err) {
      const std::error_code& ec = got.err;
      if (mayRetry && !received && (ec == net::NetError::kEof || ec == std::errc::connection_reset)) {
        co_return HeaderOutcome::Retry;
      }
      if (ec == net::NetError::kEof) {
        s.reader.Finish();
        err = Error(s.reader.ErrorText());
      } else {
        err = Error("read from upstream: " + ioText(ec), ec);
      }
      co_return HeaderOutcome::Failed;
    }
    received = true;
    s.end += got.n;
  }
}

void releaseAfterFailure(ClientResponse::State& s) {
  if (s.conn) s.conn->socket.Close();
  s.unwatchContext();
}

}  // namespace

ClientResponse::ClientResponse() = default;

ClientResponse::~ClientResponse() {
  if (!state) return;
  // Close was not awaited: the upload, if one runs, stops with the connection.
  if (state->upload) state->upload->Stop();
  if (state->conn) state->conn->socket.Close();
  state->unwatchContext();
}

net::Task<Error> Client::Do(const ClientRequest& req, ClientResponse& out) {
  net::Loop& loop = *net::Loop::Current();
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (req.ctx && req.ctx->Done()) co_return cancelledError(req.ctx);
    auto st = std::make_unique<ClientResponse::State>(pool, settings.maxHeaderBytes);
    ClientResponse::State& s = *st;
    s.client = this;
    s.ctx = req.ctx;
    s.headRequest = req.headRequest;
    s.reader.Reset(req.headRequest);
    s.conn = attempt == 0 ? take(req.hostPort) : nullptr;
    bool reused = s.conn != nullptr;
    std::size_t headSent = 0;
    std::string madeHead;
    std::string_view head = req.head;
    if (req.writeHead) {
      req.writeHead(madeHead);
      head = madeHead;
    }
    if (!s.conn) {
      Error err = co_await dial(settings, req.hostPort, req.ctx, head, s.conn, headSent);
      if (err) co_return err;
    }
    bool mayRetry = reused && req.replayable && req.contentLength == 0;
    s.watchContext();
    ErrorCode werr = co_await s.conn->socket.WriteAll(head.substr(headSent));
    head = {};
    std::string().swap(madeHead);
    if (s.cancelled()) {
      releaseAfterFailure(s);
      co_return cancelledError(req.ctx);
    }
    if (werr) {
      releaseAfterFailure(s);
      if (mayRetry) continue;
      co_return Error("write to upstream: " + ioText(werr), werr);
    }
    if (req.contentLength != 0 && req.body) {
      s.upload = std::make_unique<ClientUpload>(loop);
      s.upload->conn = s.conn;
      s.upload->body = req.body;
      s.upload->contentLength = req.contentLength;
      s.upload->expectContinue = req.expectContinue;
      startUpload(*s.upload, settings.expectContinueTimeout);
    }
    Error err;
    HeaderOutcome outcome = co_await readHeader(s, settings, mayRetry, err);
    if (outcome != HeaderOutcome::Ok) {
      releaseAfterFailure(s);
      stopUpload(s);
      if (outcome == HeaderOutcome::Retry) continue;
      co_return err;
    }
    if (s.upload && s.upload->running && s.upload->expectContinue && !s.upload->goAhead) {
      // A final answer before "100 Continue": the body is not wanted.
      s.upload->skipBody = true;
      s.upload->WakeContinue();
    }
    out.status = s.reader.Status();
    out.header = std::move(s.reader.Header());
    s.reader.Header().Clear();
    if (req.decodeGzip && EqualFold(out.header.Get("Content-Encoding"), "gzip")) {
      out.header.Del("Content-Encoding");
      out.header.Del("Content-Length");
      out.decoded = true;
      s.gzip.emplace();
      s.out.reset(new char[kPieceSize]);
    }
    out.state = std::move(st);
    co_return Error();
  }
  co_return Error("upstream closed the connection before answering");
}

net::Task<ClientResponse::ReadResult> ClientResponse::Read() {
  ReadResult r;
  if (!state) {
    r.end = true;
    co_return r;
  }
  State& s = *state;
  if (s.failed) {
    r.err = s.err;
    co_return r;
  }
  const std::size_t maxCap = std::max(kReadSize, s.pool->settings.maxHeaderBytes);
  // The body is complete: the trailer is taken, the connection goes back to the pool or closes.
  auto finish = [&] {
    trailer = std::move(s.reader.Trailer());
    s.reader.Trailer().Clear();
    r.end = true;
    if (!s.conn) return;
    bool reusable = s.reader.KeepAlive() && s.start == s.end && !s.cancelled() &&
                    (!s.upload || (!s.upload->running && s.upload->complete));
    s.unwatchContext();
    if (reusable) {
      s.client->put(std::move(s.conn));
    } else if (!s.upload || !s.upload->running) {
      s.conn->socket.Close();
      s.conn.reset();
    }
  };
  for (;;) {
    if (!s.bodyLeft.empty()) {
      std::size_t n = std::min(s.bodyLeft.size(), kPieceSize);
      r.data = s.bodyLeft.substr(0, n);
      s.bodyLeft.remove_prefix(n);
      // With the last piece the connection goes back at once, before the piece reaches the
      // client: a next request may then find it in the pool.
      if (s.bodyLeft.empty() && s.reader.IsDone()) finish();
      co_return r;
    }
    if (s.gzip && !s.pending.empty()) {
      auto g = s.gzip->Feed(s.pending, std::span<char>(s.out.get(), kPieceSize));
      s.pending.remove_prefix(g.consumed);
      // What was decoded before an error goes out first; the next Read reports the error.
      if (g.failed && g.produced == 0) co_return s.fail(Error(s.gzip->Error()));
      if (g.produced > 0) {
        r.data = std::string_view(s.out.get(), g.produced);
        co_return r;
      }
      continue;
    }
    if (s.reader.IsDone()) {
      if (s.gzip) {
        std::string gzErr = s.gzip->Finish();
        if (!gzErr.empty()) co_return s.fail(Error(gzErr));
      }
      finish();
      co_return r;
    }
    if (s.start < s.end) {
      auto p = s.reader.Feed(std::string_view(s.buf.get() + s.start, s.end - s.start));
      s.start += p.consumed;
      if (p.event == ResponseReader::Event::kError) co_return s.fail(Error(s.reader.ErrorText()));
      if (p.event == ResponseReader::Event::kBody) {
        if (s.gzip) {
          s.pending = p.body;
        } else {
          s.bodyLeft = p.body;
        }
        continue;
      }
      if (p.event == ResponseReader::Event::kDone || p.consumed > 0) continue;
    }
    if (!s.conn) co_return s.fail(Error("upstream connection closed"));
    if (!s.makeRoom(maxCap)) co_return s.fail(Error("upstream answer element too large"));
    net::IoResult got;
    if (s.releaseWhileNothingThere()) got.err = co_await s.conn->socket.WaitReadable();
    if (!got.err) got = co_await s.conn->socket.Read(s.space());
    if (s.cancelled()) co_return s.fail(cancelledError(s.ctx));
    if (got.err == net::NetError::kEof) {
      auto p = s.reader.Finish();
      if (p.event == ResponseReader::Event::kError) co_return s.fail(Error(s.reader.ErrorText()));
      continue;
    }
    if (got.err) co_return s.fail(Error("read from upstream: " + ioText(got.err), got.err));
    s.end += got.n;
  }
}

net::Task<void> ClientResponse::Close() {
  if (!state) co_return;
  State& s = *state;
  stopUpload(s);
  if (s.conn) {
    s.conn->socket.Close();
    s.conn.reset();
  }
  s.unwatchContext();
}

}  // namespace platform::http
