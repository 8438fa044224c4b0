#include "platform/http/client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/http/direct_io.hpp"
#include "platform/http/inflate.hpp"
#include "platform/http/response_reader.hpp"
#include "platform/log/log.hpp"
#include "platform/net/pool.hpp"

namespace platform::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kToken = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kBufferSize = 32 * 1024;
// Room in front of an upload piece for its chunk-size line, and after it for the CRLF.
constexpr std::size_t kChunkHeadRoom = 18;
constexpr std::string_view kLastChunk = "0\r\n\r\n";

Error cancelledError(const Context* ctx) {
  const ErrorCode& ec = ctx->Err();
  return Error(ec ? ec.message() : std::string("request cancelled"), ec);
}

bool splitHostPort(std::string_view hostPort, std::string_view& host, std::string_view& port) {
  std::size_t colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = hostPort.substr(0, colon);
  port = hostPort.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return !port.empty();
}

// True when an idle connection shows no sign of having been closed or written to by the peer.
bool stillIdle(tcp::socket& socket) {
  char byte;
  ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}


void closeSocket(tcp::socket& socket) {
  ErrorCode ignored;
  socket.close(ignored);
}

// Closes a connection that is between exchanges, every answer read to its end, with a reset:
// nothing is lost, and neither side keeps the connection in TIME-WAIT. Under a pool of two idle
// connections most connections end this way, and a TIME-WAIT per connection would fill the
// local port range and make every later connect search it.
void dropIdle(tcp::socket& socket) {
  ErrorCode ignored;
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

}  // namespace

struct ClientConn {
  explicit ClientConn(const asio::any_io_executor& ex) : socket(ex) {}
  tcp::socket socket;
  std::string key;
  bool v6 = false;  // the protocol, for handing the socket to another I/O thread
  net::PoolLink link;
  std::optional<asio::steady_timer> idleTimer;
};

struct Client::Pool {
  explicit Pool(const ClientSettings& s)
      : settings(s), idle(net::PoolSettings{s.maxIdlePerHost, s.maxIdle, s.idleTimeout}) {}
  const ClientSettings settings;
  net::IdlePool<ClientConn> idle;
};

struct ClientUpload {
  ClientUpload(const asio::any_io_executor& ex) : done(ex), continueWait(ex) {}
  std::shared_ptr<ClientConn> conn;
  Body* body = nullptr;
  std::int64_t contentLength = 0;
  bool expectContinue = false;
  bool running = true;
  bool complete = false;    // every byte of the body went out
  bool skipBody = false;    // the body is not to be sent (a final answer came first, or stopped)
  bool goAhead = false;     // "100 Continue" came
  asio::steady_timer done;  // cancelled when the upload ends
  asio::steady_timer continueWait;
  asio::cancellation_signal cancel;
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
  std::string_view pending;  // compressed bytes not yet decoded, inside buf
  Context* ctx = nullptr;
  std::optional<std::size_t> ctxId;
  std::shared_ptr<ClientUpload> upload;
  bool failed = false;
  Error err;

  void watchContext() {
    if (!ctx || ctxId) return;
    ctxId = ctx->OnCancel([this] {
      if (conn) closeSocket(conn->socket);
    });
  }
  void unwatchContext() {
    if (ctx && ctxId) ctx->Remove(*ctxId);
    ctxId.reset();
  }
  bool cancelled() const { return ctx && ctx->Done(); }

  // Makes room at the end of buf; false when the buffer is full at its largest size.
  bool makeRoom(std::size_t maxCap) {
    if (start == end) start = end = 0;
    if (end < cap) return true;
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

  ReadResult fail(Error e) {
    failed = true;
    err = cancelled() ? cancelledError(ctx) : std::move(e);
    if (conn) closeSocket(conn->socket);
    ReadResult r;
    r.err = err;
    return r;
  }
};

namespace {

asio::awaitable<void> runUpload(std::shared_ptr<ClientUpload> u, std::chrono::milliseconds continueTimeout) {
  // Being stopped shows as errors of the operations, not as an exception.
  co_await asio::this_coro::throw_if_cancelled(false);
  // The coroutine starts after a post: what was decided meanwhile is in the flags.
  if (u->expectContinue && !u->goAhead && !u->skipBody) {
    u->continueWait.expires_after(continueTimeout);
    auto [waitErr] = co_await u->continueWait.async_wait(kToken);
    (void)waitErr;
  }
  bool chunked = u->contentLength < 0;
  std::unique_ptr<char[]> buf(new char[kChunkHeadRoom + kBufferSize + 2]);
  char* data = buf.get() + kChunkHeadRoom;
  std::int64_t sent = 0;
  for (;;) {
    if (u->skipBody) co_return;
    auto [n, readErr] = co_await u->body->Read(std::span<char>(data, kBufferSize));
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
      auto [writeErr, written] = co_await asio::async_write(u->conn->socket, asio::buffer(from, len), kToken);
      (void)written;
      // The upstream may have answered and stopped reading; its answer is still to be read.
      if (writeErr) co_return;
      sent += static_cast<std::int64_t>(n);
    }
    if (readErr == asio::error::eof) break;
    if (readErr) {
      // The request cannot be completed: the upstream must not take what it got for a request.
      closeSocket(u->conn->socket);
      co_return;
    }
  }
  if (chunked) {
    auto [writeErr, written] = co_await asio::async_write(u->conn->socket, asio::buffer(kLastChunk), kToken);
    (void)written;
    if (writeErr) co_return;
  } else if (sent != u->contentLength) {
    closeSocket(u->conn->socket);
    co_return;
  }
  u->complete = true;
}

void startUpload(const asio::any_io_executor& ex, const std::shared_ptr<ClientUpload>& u,
                 std::chrono::milliseconds continueTimeout) {
  asio::co_spawn(ex, runUpload(u, continueTimeout),
                 asio::bind_cancellation_slot(u->cancel.slot(), [u](std::exception_ptr e) {
                   u->running = false;
                   u->done.cancel();
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& ex) {
                     log::Println("http: request body upload failed:", ex.what());
                   }
                 }));
}

// Ends the upload, if one runs, and waits for it.
asio::awaitable<void> stopUpload(ClientResponse::State& s) {
  auto u = s.upload;
  if (!u || !u->running) co_return;
  u->skipBody = true;
  u->continueWait.cancel();
  u->cancel.emit(asio::cancellation_type::terminal);
  if (s.conn) closeSocket(s.conn->socket);
  // The upload's completion handler cancels this wait; nothing else does.
  u->done.expires_at(asio::steady_timer::time_point::max());
  auto [ec] = co_await u->done.async_wait(kToken);
  (void)ec;
}

}  // namespace

Client::Client(ClientSettings s) : settings(s), pool(std::make_shared<Pool>(s)) {}

Client::~Client() {
  for (auto& c : pool->idle.Clear()) closeSocket(c->socket);
}

std::size_t Client::IdleCount() const { return pool->idle.Count(); }

namespace {

// The idle timer is armed once per idle spell at most and never cancelled when the connection is
// taken: a timer that fires early for a connection used meanwhile waits again for the end of its
// latest idle spell, or is left unarmed until the connection next goes idle (IdlePool::Expire).
// Called under the pool's lock.
void armIdleTimer(const std::shared_ptr<Client::Pool>& pool, const std::shared_ptr<ClientConn>& conn,
                  std::chrono::steady_clock::time_point due) {
  conn->idleTimer->expires_at(due);
  std::weak_ptr<Client::Pool> weakPool = pool;
  std::weak_ptr<ClientConn> weakConn = conn;
  conn->idleTimer->async_wait([weakPool, weakConn](const ErrorCode& ec) {
    if (ec == asio::error::operation_aborted) return;
    auto p = weakPool.lock();
    auto c = weakConn.lock();
    if (!p || !c) return;
    auto expiry = p->idle.Expire(c, [&](std::chrono::steady_clock::time_point end) { armIdleTimer(p, c, end); });
    if (expiry == net::IdlePool<ClientConn>::Expiry::kExpired) closeSocket(c->socket);
  });
}

// Moves the socket of conn to the I/O thread of ex, so that its completions run there without a
// hop between threads. False when that failed; the connection is then closed.
bool moveTo(ClientConn& conn, const asio::any_io_executor& ex) {
  ErrorCode ec;
  tcp::socket::native_handle_type fd = conn.socket.release(ec);
  if (ec) {
    closeSocket(conn.socket);
    return false;
  }
  tcp::socket moved(ex);
  moved.assign(conn.v6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return false;
  }
  conn.socket = std::move(moved);
  return true;
}

}  // namespace

std::shared_ptr<ClientConn> Client::take(std::string_view key, const asio::any_io_executor& ex) {
  for (int tries = 0; tries < 4; ++tries) {
    // The newest idle connection of this thread, else the newest of any thread.
    std::shared_ptr<ClientConn> conn =
        pool->idle.Take(key, [&](ClientConn& c) { return c.socket.get_executor() == ex; });
    if (!conn) return nullptr;
    // On this thread the idle watch stays pending: its completion finds the connection taken
    // and does nothing, and the exchange's first read queues behind it with no attempt of its
    // own, where cancelling it would cost a turn of the I/O loop for the cancelled wait.
    if (conn->socket.get_executor() != ex && !moveTo(*conn, ex)) continue;
    if (stillIdle(conn->socket)) return conn;
    closeSocket(conn->socket);
  }
  return nullptr;
}

void Client::put(std::shared_ptr<ClientConn> conn) {
  // The idle watch, a system call, is started before the lock is taken, while the connection is
  // still this exchange's alone, and only when the pool seems to have room: under load most
  // connections find it full and are closed. Its completion runs on this thread, after put.
  std::weak_ptr<Pool> weakPool = pool;
  std::shared_ptr<ClientConn> held = conn;
  auto watch = [&](std::uint64_t gen) {
    held->socket.async_wait(tcp::socket::wait_read, [weakPool, conn = held, gen](const ErrorCode& ec) {
      if (ec == asio::error::operation_aborted) return;
      auto p = weakPool.lock();
      if (!p || !p->idle.Claim(conn, gen)) return;
      closeSocket(conn->socket);
    });
  };
  std::uint64_t gen = net::IdlePool<ClientConn>::NextGeneration(*conn);
  bool watching = pool->idle.CountHint() < settings.maxIdlePerHost;
  if (watching) watch(gen);

  std::shared_ptr<ClientConn> evicted =
      pool->idle.Insert(std::move(conn), gen, [&](std::chrono::steady_clock::time_point armDue) {
        if (!held->idleTimer) held->idleTimer.emplace(held->socket.get_executor());
        if (armDue != std::chrono::steady_clock::time_point::max()) armIdleTimer(pool, held, armDue);
        // Otherwise the watch must start before the connection is visible to other threads.
        if (!watching) watch(gen);
      });
  // Closing also ends a watch started for a connection that found no room.
  if (evicted) dropIdle(evicted->socket);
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
  return Error("dial tcp " + std::string(hostPort) + ": connect: " + ec.message(), ec);
}

// Waits, bounded by the connect time limit and the request's context, until the connection of
// conn is made: through Asio's connect for a list of endpoints, or, with an empty list, for the
// connect already started on its socket.
asio::awaitable<Error> awaitConnect(const ClientSettings& settings, std::string_view hostPort, Context* ctx,
                                    const std::shared_ptr<ClientConn>& conn, const std::vector<tcp::endpoint>& endpoints) {
  auto ex = co_await asio::this_coro::executor;
  auto timedOut = std::make_shared<bool>(false);
  asio::steady_timer timer(ex);
  timer.expires_after(settings.connectTimeout);
  timer.async_wait([conn, timedOut](const ErrorCode& e) {
    if (e) return;
    *timedOut = true;
    closeSocket(conn->socket);
  });
  std::optional<std::size_t> ctxId;
  if (ctx) ctxId = ctx->OnCancel([conn] { closeSocket(conn->socket); });
  ErrorCode cerr;
  if (!endpoints.empty()) {
    auto [e, ep] = co_await asio::async_connect(conn->socket, endpoints, kToken);
    cerr = e;
    if (!cerr) conn->v6 = ep.protocol() == tcp::v6();
  } else {
    auto [e] = co_await conn->socket.async_wait(tcp::socket::wait_write, kToken);
    cerr = e;
    if (!cerr) {
      int soError = 0;
      socklen_t len = sizeof soError;
      if (::getsockopt(conn->socket.native_handle(), SOL_SOCKET, SO_ERROR, &soError, &len) != 0) soError = errno;
      if (soError != 0) cerr = ErrorCode(soError, asio::error::get_system_category());
    }
  }
  timer.cancel();
  if (ctx) ctx->Remove(*ctxId);
  if (ctx && ctx->Done()) co_return cancelledError(ctx);
  if (*timedOut) co_return Error("dial tcp " + std::string(hostPort) + ": i/o timeout");
  if (cerr) co_return connectError(hostPort, cerr);
  co_return Error();
}

// Opens a connection to hostPort and sends head on it. To a literal address the connect is
// started without waiting, and head is written at once: on loopback the handshake completes
// inside the connect call, so neither a wait for writability nor a connect timer is needed, and
// no readiness for writing is ever asked of the reactor. Only when the socket does not take head
// at once does the exchange wait for the connection. sent is the count of head's bytes written.
asio::awaitable<Error> dial(const ClientSettings& settings, std::string_view hostPort, Context* ctx,
                            std::string_view head, std::shared_ptr<ClientConn>& out, std::size_t& sent) {
  auto ex = co_await asio::this_coro::executor;
  sent = 0;
  std::string_view host, port;
  if (!splitHostPort(hostPort, host, port)) co_return Error("dial tcp " + std::string(hostPort) + ": missing port");
  auto conn = std::make_shared<ClientConn>(ex);
  conn->key.assign(hostPort);
  ErrorCode ec;
  asio::ip::address addr = asio::ip::make_address(std::string(host), ec);
  if (ec) {
    tcp::resolver resolver(ex);
    auto [rerr, results] = co_await resolver.async_resolve(std::string(host), std::string(port), kToken);
    if (ctx && ctx->Done()) co_return cancelledError(ctx);
    if (rerr) co_return Error("dial tcp " + std::string(hostPort) + ": lookup: " + rerr.message(), rerr);
    std::vector<tcp::endpoint> endpoints;
    for (const auto& r : results) endpoints.push_back(r.endpoint());
    Error err = co_await awaitConnect(settings, hostPort, ctx, conn, endpoints);
    if (err) co_return err;
    setKeepAlive(conn->socket.native_handle(), settings.keepAlivePeriod);
    out = std::move(conn);
    co_return Error();
  }
  char* endp = nullptr;
  std::string portText(port);
  unsigned long num = std::strtoul(portText.c_str(), &endp, 10);
  if (*endp != '\0' || num > 65535) co_return Error("dial tcp " + std::string(hostPort) + ": invalid port");
  tcp::endpoint ep(addr, static_cast<unsigned short>(num));
  conn->v6 = ep.protocol() == tcp::v6();

  // Opened through Asio, which then knows it need not drop the descriptor from the reactor
  // before closing it; set non-blocking here, which spares Asio doing it at the first wait.
  conn->socket.open(ep.protocol(), ec);
  if (!ec) conn->socket.non_blocking(true, ec);
  if (ec) {
    closeSocket(conn->socket);
    co_return Error("dial tcp " + std::string(hostPort) + ": socket: " + ec.message(), ec);
  }
  int fd = conn->socket.native_handle();
  setKeepAlive(fd, settings.keepAlivePeriod);
  bool connected = ::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) == 0;
  if (!connected && errno != EINPROGRESS) {
    ErrorCode cerr(errno, asio::error::get_system_category());
    closeSocket(conn->socket);
    co_return connectError(hostPort, cerr);
  }
  while (sent < head.size()) {
    ssize_t n = ::send(fd, head.data() + sent, head.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      // A connect that failed shows here first.
      ErrorCode cerr(errno, asio::error::get_system_category());
      closeSocket(conn->socket);
      co_return connectError(hostPort, cerr);
    }
    break;
  }
  if (sent == 0 && !connected) {
    Error err = co_await awaitConnect(settings, hostPort, ctx, conn, {});
    if (err) co_return err;
  }
  out = std::move(conn);
  co_return Error();
}

enum class HeaderOutcome { Ok, Failed, Retry };

// Reads up to the final answer's header. Retry means the connection died before a byte came.
asio::awaitable<HeaderOutcome> readHeader(ClientResponse::State& s, const ClientSettings& settings, bool mayRetry,
                                          Error& err) {
  std::size_t headerBytes = 0;
  bool received = false;
  for (;;) {
    if (s.start < s.end) {
      auto r = s.reader.Feed(std::string_view(s.buf.get() + s.start, s.end - s.start));
      s.start += r.consumed;
      headerBytes += r.consumed;
      if (r.event == ResponseReader::Event::Error) {
        err = Error(s.reader.ErrorText());
        co_return HeaderOutcome::Failed;
      }
      if (r.event == ResponseReader::Event::Header) {
        int code = s.reader.Status();
        if (code >= 200 || code < 100) co_return HeaderOutcome::Ok;
        if (code == 101) {
          err = Error("upstream switched protocols without being asked to");
          co_return HeaderOutcome::Failed;
        }
        if (code == 100 && s.upload) {
          s.upload->goAhead = true;
          s.upload->continueWait.cancel();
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
    auto [ec, n] = co_await s.conn->socket.async_read_some(asio::buffer(s.buf.get() + s.end, s.cap - s.end), kToken);
    if (s.cancelled()) {
      err = cancelledError(s.ctx);
      co_return HeaderOutcome::Failed;
    }
    if (ec) {
      if (mayRetry && !received && (ec == asio::error::eof || ec == asio::error::connection_reset)) {
        co_return HeaderOutcome::Retry;
      }
      if (ec == asio::error::eof) {
        s.reader.FeedEOF();
        err = Error(s.reader.ErrorText());
      } else {
        err = Error("read from upstream: " + ec.message(), ec);
      }
      co_return HeaderOutcome::Failed;
    }
    received = true;
    s.end += n;
  }
}

void releaseAfterFailure(ClientResponse::State& s) {
  if (s.conn) closeSocket(s.conn->socket);
  s.unwatchContext();
}

}  // namespace

ClientResponse::ClientResponse() = default;

ClientResponse::~ClientResponse() {
  if (!state) return;
  if (state->upload && state->upload->running) {
    // Close was not awaited: stop what can be stopped without waiting.
    state->upload->cancel.emit(asio::cancellation_type::terminal);
  }
  if (state->conn) closeSocket(state->conn->socket);
  state->unwatchContext();
}

asio::awaitable<Error> Client::Do(const ClientRequest& req, ClientResponse& out) {
  auto ex = co_await asio::this_coro::executor;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (req.ctx && req.ctx->Done()) co_return cancelledError(req.ctx);
    auto st = std::make_unique<ClientResponse::State>(pool, settings.maxHeaderBytes);
    ClientResponse::State& s = *st;
    s.client = this;
    s.ctx = req.ctx;
    s.headRequest = req.headRequest;
    s.reader.Reset(req.headRequest);
    s.conn = attempt == 0 ? take(req.hostPort, ex) : nullptr;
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
    ErrorCode werr = co_await WriteAll(s.conn->socket, head.substr(headSent));
    head = {};
    std::string().swap(madeHead);
    if (s.cancelled()) {
      releaseAfterFailure(s);
      co_return cancelledError(req.ctx);
    }
    if (werr) {
      releaseAfterFailure(s);
      if (mayRetry) continue;
      co_return Error("write to upstream: " + werr.message(), werr);
    }
    if (req.contentLength != 0 && req.body) {
      s.upload = std::make_shared<ClientUpload>(ex);
      s.upload->conn = s.conn;
      s.upload->body = req.body;
      s.upload->contentLength = req.contentLength;
      s.upload->expectContinue = req.expectContinue;
      startUpload(ex, s.upload, settings.expectContinueTimeout);
    }
    s.buf.reset(new char[kBufferSize]);
    s.cap = kBufferSize;
    Error err;
    HeaderOutcome outcome = co_await readHeader(s, settings, mayRetry, err);
    if (outcome != HeaderOutcome::Ok) {
      releaseAfterFailure(s);
      co_await stopUpload(s);
      if (outcome == HeaderOutcome::Retry) continue;
      co_return err;
    }
    if (s.upload && s.upload->running && s.upload->expectContinue && !s.upload->goAhead) {
      // A final answer before "100 Continue": the body is not wanted.
      s.upload->skipBody = true;
      s.upload->continueWait.cancel();
    }
    out.status = s.reader.Status();
    out.header = std::move(s.reader.Header());
    s.reader.Header().Clear();
    if (req.decodeGzip && EqualFold(out.header.Get("Content-Encoding"), "gzip")) {
      out.header.Del("Content-Encoding");
      out.header.Del("Content-Length");
      out.decoded = true;
      s.gzip.emplace();
      s.out.reset(new char[kBufferSize]);
    }
    out.state = std::move(st);
    co_return Error();
  }
  co_return Error("upstream closed the connection before answering");
}

asio::awaitable<ClientResponse::ReadResult> ClientResponse::Read() {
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
  const std::size_t maxCap = std::max(kBufferSize, s.pool->settings.maxHeaderBytes);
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
      closeSocket(s.conn->socket);
      s.conn.reset();
    }
  };
  for (;;) {
    if (s.gzip && !s.pending.empty()) {
      auto g = s.gzip->Feed(s.pending, std::span<char>(s.out.get(), kBufferSize));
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
      if (p.event == ResponseReader::Event::Error) co_return s.fail(Error(s.reader.ErrorText()));
      if (p.event == ResponseReader::Event::Body) {
        if (s.gzip) {
          s.pending = p.body;
          continue;
        }
        r.data = p.body;
        // With the last piece the connection goes back at once, before the piece reaches the
        // client: a next request may then find it in the pool.
        if (s.reader.IsDone()) finish();
        co_return r;
      }
      if (p.event == ResponseReader::Event::Done || p.consumed > 0) continue;
    }
    if (!s.conn) co_return s.fail(Error("upstream connection closed"));
    if (!s.makeRoom(maxCap)) co_return s.fail(Error("upstream answer element too large"));
    auto [ec, n] = co_await s.conn->socket.async_read_some(asio::buffer(s.buf.get() + s.end, s.cap - s.end), kToken);
    if (s.cancelled()) co_return s.fail(cancelledError(s.ctx));
    if (ec == asio::error::eof) {
      auto p = s.reader.FeedEOF();
      if (p.event == ResponseReader::Event::Error) co_return s.fail(Error(s.reader.ErrorText()));
      continue;
    }
    if (ec) co_return s.fail(Error("read from upstream: " + ec.message(), ec));
    s.end += n;
  }
}

asio::awaitable<void> ClientResponse::Close() {
  if (!state) co_return;
  State& s = *state;
  co_await stopUpload(s);
  if (s.conn) {
    closeSocket(s.conn->socket);
    s.conn.reset();
  }
  s.unwatchContext();
}

}  // namespace platform::http
