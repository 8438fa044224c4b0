// The proxy path on two event loops, for choosing between them by measurement: the net layer's
// epoll loop, and io_uring through liburing. Both relay GET requests without a body from
// clients to one upstream with the same pool (at most two idle connections per thread, like
// nginx's `keepalive 2` per worker)
// and write one line per request to standard error, as the access record does; each thread
// has a listener of its own on the port (SO_REUSEPORT).
//
//   loop_proto epoll|uring PORT UPSTREAM_PORT [THREADS]
#include <arpa/inet.h>
#include <liburing.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <coroutine>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/net/loop.hpp"
#include "platform/net/socket.hpp"
#include "platform/net/task.hpp"

namespace {

namespace net = platform::net;

constexpr std::size_t kBuf = 64 * 1024;
constexpr std::size_t kMaxIdle = 2;
sockaddr_in upstreamAddr{};
std::atomic<long> recordNo{0};

int listenOn(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4096) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  return fd;
}

// Where the head ends, or npos.
std::size_t headEnd(std::string_view s) {
  std::size_t p = s.find("\r\n\r\n");
  return p == std::string_view::npos ? p : p + 4;
}

long contentLength(std::string_view head) {
  std::size_t p = head.find("\r\nContent-Length: ");
  if (p == std::string_view::npos) p = head.find("\r\ncontent-length: ");
  if (p == std::string_view::npos) return 0;
  long v = 0;
  std::from_chars(head.data() + p + 18, head.data() + head.size(), v);
  return v;
}

void record(std::string_view path, long bytes) {
  char line[256];
  int n = std::snprintf(line, sizeof line, "%ld GET %.*s 200 %ld\n", recordNo.fetch_add(1), static_cast<int>(path.size()),
                        path.data(), bytes);
  [[maybe_unused]] ssize_t w = ::write(2, line, static_cast<std::size_t>(n));
}

// ---------------------------------------------------------------- epoll

struct EpollThread {
  net::Loop loop;
  std::vector<std::unique_ptr<net::Socket>> idle;

  std::unique_ptr<net::Socket> take() {
    if (idle.empty()) return nullptr;
    auto s = std::move(idle.back());
    idle.pop_back();
    return s;
  }
  void put(std::unique_ptr<net::Socket> s) {
    if (idle.size() >= kMaxIdle) {
      int fd = s->Fd();
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      s->Close();
      return;
    }
    idle.push_back(std::move(s));
  }

  net::Task<void> serve(int fd) {
    std::error_code err;
    net::Socket client(loop, fd, err);
    if (err) co_return;
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::string in(kBuf, '\0'), up(kBuf, '\0');
    std::size_t have = 0;
    for (;;) {
      std::size_t end;
      while ((end = headEnd(std::string_view(in.data(), have))) == std::string_view::npos) {
        net::IoResult r = co_await client.Read(std::span<char>(in.data() + have, in.size() - have));
        if (r.err) co_return;
        have += r.n;
      }
      std::string_view head(in.data(), end);
      std::unique_ptr<net::Socket> conn = take();
      if (!conn) {
        int ufd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ::setsockopt(ufd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        conn = std::make_unique<net::Socket>(loop, ufd, err);
        if (err) co_return;
        if (::connect(ufd, reinterpret_cast<sockaddr*>(&upstreamAddr), sizeof upstreamAddr) != 0) {
          if (errno != EINPROGRESS) co_return;
          // On loopback the handshake is done inside connect; the write finds out.
        }
      }
      err = co_await conn->WriteAll(head);
      if (err == std::errc::resource_unavailable_try_again || err == std::errc::not_connected) {
        err = co_await conn->FinishConnect();
        if (!err) err = co_await conn->WriteAll(head);
      }
      if (err) co_return;
      std::size_t got = 0, uend;
      while ((uend = headEnd(std::string_view(up.data(), got))) == std::string_view::npos) {
        net::IoResult r = co_await conn->Read(std::span<char>(up.data() + got, up.size() - got));
        if (r.err) co_return;
        got += r.n;
      }
      long length = contentLength(std::string_view(up.data(), uend));
      std::size_t total = uend + static_cast<std::size_t>(length);
      while (got < total) {
        net::IoResult r = co_await conn->Read(std::span<char>(up.data() + got, up.size() - got));
        if (r.err) co_return;
        got += r.n;
      }
      put(std::move(conn));
      std::size_t sp = head.find(' ');
      std::string_view path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
      err = co_await client.WriteAll(std::string_view(up.data(), total));
      record(path, length);
      if (err) co_return;
      std::memmove(in.data(), in.data() + end, have - end);
      have -= end;
    }
  }

  net::Task<void> accept(int lfd) {
    std::error_code err;
    net::Acceptor acceptor(loop, lfd, err);
    for (;;) {
      net::Acceptor::Accepted a = co_await acceptor.Accept();
      if (a.err) continue;
      net::Spawn(serve(a.fd), nullptr);
    }
  }

  void run(int port) {
    int lfd = listenOn(port);
    net::Spawn(accept(lfd), nullptr);
    loop.Run();
  }
};

// ---------------------------------------------------------------- io_uring

struct Ring;

// One submission, awaited: the completion's result comes back from co_await.
struct UringOp {
  Ring& ring;
  io_uring_sqe* sqe;
  std::coroutine_handle<> h;
  int res = 0;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) noexcept {
    h = handle;
    io_uring_sqe_set_data(sqe, this);
  }
  int await_resume() const noexcept { return res; }
};

struct Ring {
  io_uring ring;
  std::vector<int> idle;

  Ring() {
    io_uring_params p{};
    p.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_COOP_TASKRUN;
    if (io_uring_queue_init_params(4096, &ring, &p) != 0) {
      p.flags = 0;
      if (int e = io_uring_queue_init_params(4096, &ring, &p); e != 0) {
        std::fprintf(stderr, "io_uring_queue_init: %s\n", std::strerror(-e));
        std::exit(1);
      }
    }
  }
  io_uring_sqe* sqe() {
    io_uring_sqe* s = io_uring_get_sqe(&ring);
    if (!s) {
      io_uring_submit(&ring);
      s = io_uring_get_sqe(&ring);
    }
    return s;
  }
  UringOp recv(int fd, char* buf, std::size_t n) {
    io_uring_sqe* s = sqe();
    io_uring_prep_recv(s, fd, buf, n, 0);
    return UringOp{*this, s, {}};
  }
  UringOp send(int fd, const char* buf, std::size_t n) {
    io_uring_sqe* s = sqe();
    io_uring_prep_send(s, fd, buf, n, MSG_NOSIGNAL);
    return UringOp{*this, s, {}};
  }
  UringOp connect(int fd, const sockaddr* a, socklen_t len) {
    io_uring_sqe* s = sqe();
    io_uring_prep_connect(s, fd, a, len);
    return UringOp{*this, s, {}};
  }
  UringOp accept(int fd) {
    io_uring_sqe* s = sqe();
    io_uring_prep_accept(s, fd, nullptr, nullptr, SOCK_CLOEXEC);
    return UringOp{*this, s, {}};
  }
  void closeLater(int fd) {
    io_uring_sqe* s = sqe();
    io_uring_prep_close(s, fd);
    io_uring_sqe_set_data(s, nullptr);
  }

  int take() {
    if (idle.empty()) return -1;
    int fd = idle.back();
    idle.pop_back();
    return fd;
  }
  void put(int fd) {
    if (idle.size() >= kMaxIdle) {
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      closeLater(fd);
      return;
    }
    idle.push_back(fd);
  }

  net::Task<void> serve(int fd) {
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::string in(kBuf, '\0'), up(kBuf, '\0');
    std::size_t have = 0;
    for (;;) {
      std::size_t end;
      while ((end = headEnd(std::string_view(in.data(), have))) == std::string_view::npos) {
        int n = co_await recv(fd, in.data() + have, in.size() - have);
        if (n <= 0) {
          closeLater(fd);
          co_return;
        }
        have += static_cast<std::size_t>(n);
      }
      std::string_view head(in.data(), end);
      int conn = take();
      if (conn < 0) {
        conn = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        int r = co_await connect(conn, reinterpret_cast<sockaddr*>(&upstreamAddr), sizeof upstreamAddr);
        if (r < 0) {
          closeLater(conn);
          closeLater(fd);
          co_return;
        }
      }
      int w = co_await send(conn, head.data(), head.size());
      bool ok = w == static_cast<int>(head.size());
      std::size_t got = 0, uend = std::string_view::npos;
      while (ok && (uend = headEnd(std::string_view(up.data(), got))) == std::string_view::npos) {
        int n = co_await recv(conn, up.data() + got, up.size() - got);
        ok = n > 0;
        if (ok) got += static_cast<std::size_t>(n);
      }
      long length = ok ? contentLength(std::string_view(up.data(), uend)) : 0;
      std::size_t total = ok ? uend + static_cast<std::size_t>(length) : 0;
      while (ok && got < total) {
        int n = co_await recv(conn, up.data() + got, up.size() - got);
        ok = n > 0;
        if (ok) got += static_cast<std::size_t>(n);
      }
      if (!ok) {
        closeLater(conn);
        closeLater(fd);
        co_return;
      }
      put(conn);
      std::size_t sp = head.find(' ');
      std::string_view path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
      w = co_await send(fd, up.data(), total);
      record(path, length);
      if (w != static_cast<int>(total)) {
        closeLater(fd);
        co_return;
      }
      std::memmove(in.data(), in.data() + end, have - end);
      have -= end;
    }
  }

  net::Task<void> acceptLoop(int lfd) {
    for (;;) {
      int fd = co_await accept(lfd);
      if (fd >= 0) net::Spawn(serve(fd), nullptr);
    }
  }

  void run(int port) {
    int lfd = listenOn(port);
    net::Spawn(acceptLoop(lfd), nullptr);
    for (;;) {
      io_uring_submit_and_wait(&ring, 1);
      io_uring_cqe* cqe;
      unsigned head;
      unsigned count = 0;
      std::vector<UringOp*> done;
      io_uring_for_each_cqe(&ring, head, cqe) {
        ++count;
        auto* op = static_cast<UringOp*>(io_uring_cqe_get_data(cqe));
        if (op) {
          op->res = cqe->res;
          done.push_back(op);
        }
      }
      io_uring_cq_advance(&ring, count);
      for (UringOp* op : done) op->h.resume();
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: loop_proto epoll|uring PORT UPSTREAM_PORT [THREADS]\n");
    return 2;
  }
  std::string_view kind = argv[1];
  int port = std::atoi(argv[2]);
  upstreamAddr.sin_family = AF_INET;
  upstreamAddr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[3])));
  upstreamAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  unsigned threads = argc > 4 ? static_cast<unsigned>(std::atoi(argv[4])) : std::thread::hardware_concurrency();
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i) {
    pool.emplace_back([kind, port] {
      if (kind == "uring") {
        auto r = std::make_unique<Ring>();
        r->run(port);
      } else {
        auto e = std::make_unique<EpollThread>();
        e->run(port);
      }
    });
  }
  for (auto& t : pool) t.join();
}
