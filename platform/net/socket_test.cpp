#include "platform/net/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <coroutine>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/task.hpp"

namespace platform::net {
namespace {

using namespace std::chrono_literals;

// Two connected sockets of one loop, and a bound on how long a test may run.
class SocketPair : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    std::error_code err;
    a = Socket(loop, fds[0], err);
    ASSERT_FALSE(err);
    b = Socket(loop, fds[1], err);
    ASSERT_FALSE(err);
    deadline.Start(Timer::Clock::now() + 10s, [this] {
      timedOut = true;
      loop.Stop();
    });
  }

  void Run(Task<void> body) {
    Spawn(std::move(body), [this](std::exception_ptr e) {
      failed = e != nullptr;
      loop.Stop();
    });
    loop.Run();
    ASSERT_FALSE(timedOut);
    ASSERT_FALSE(failed);
  }

  Loop loop;
  Socket a, b;
  Timer deadline{loop};
  bool timedOut = false, failed = false;
};

// Resumes from the loop's posted work: after whatever the caller set going meanwhile has parked,
// and, in the turns since, the events the loop was told of.
struct Posted {
  Loop& loop;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    loop.Post([l = &loop, h] { l->Post([h] { h.resume(); }); });
  }
  void await_resume() noexcept {}
};

TEST_F(SocketPair, ReadWaitsForBytesWrittenLater) {
  std::string got;
  auto writer = [&]() -> Task<void> {
    co_await Posted{loop};
    std::error_code err = co_await b.WriteAll("hello, ", "world");
    EXPECT_FALSE(err);
  };
  auto reader = [&]() -> Task<void> {
    Spawn(writer(), nullptr);
    char buf[64];
    while (got.size() < 12) {
      IoResult r = co_await a.Read(buf);
      EXPECT_FALSE(r.err) << r.err.message();
      if (r.err) co_return;
      got.append(buf, r.n);
    }
  };
  Run(reader());
  EXPECT_EQ(got, "hello, world");
}

TEST_F(SocketPair, LargeWritesWaitForRoomAndArriveInOrder) {
  // Far more than the socket buffers hold: the writer parks on EAGAIN and short writes.
  std::string big(8 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  std::string got;
  auto writer = [&]() -> Task<void> {
    std::error_code err =
        co_await b.WriteAll(std::string_view(big).substr(0, 3 << 20), std::string_view(big).substr(3 << 20));
    EXPECT_FALSE(err);
    ::shutdown(b.Fd(), SHUT_WR);
  };
  auto reader = [&]() -> Task<void> {
    Spawn(writer(), nullptr);
    std::string buf(100000, '\0');
    for (int i = 0;; ++i) {
      if (i % 16 == 0) co_await Posted{loop};  // a slow reader
      IoResult r = co_await a.Read(buf);
      if (r.err == NetError::kEof) break;
      EXPECT_FALSE(r.err) << r.err.message();
      if (r.err) co_return;
      got.append(buf.data(), r.n);
    }
  };
  Run(reader());
  EXPECT_TRUE(got == big) << "got " << got.size() << " bytes of " << big.size();
}

TEST_F(SocketPair, TheEndOfTheStreamAndErrorsComeBackAsValues) {
  auto body = [&]() -> Task<void> {
    char buf[16];
    co_await b.WriteAll("x");
    b.Close();
    IoResult r = co_await a.Read(buf);
    EXPECT_EQ(r.n, 1u);
    r = co_await a.Read(buf);
    EXPECT_EQ(r.err, NetError::kEof);
    // Writing to a peer that has gone is EPIPE, without a SIGPIPE.
    std::error_code err = co_await a.WriteAll("y");
    EXPECT_EQ(err, std::errc::broken_pipe);
  };
  Run(body());
}

TEST_F(SocketPair, ClosingOrCancellingResumesParkedOperations) {
  auto body = [&]() -> Task<void> {
    char buf[16];
    // Posted work runs once the read has parked.
    loop.Post([&] { a.Cancel(); });
    IoResult r = co_await a.Read(buf);
    EXPECT_EQ(r.err, NetError::kCanceled);
    // The socket stays usable after a cancel.
    co_await b.WriteAll("z");
    r = co_await a.Read(buf);
    EXPECT_EQ(r.n, 1u);
    loop.Post([&] { a.Close(); });
    std::error_code err = co_await a.WaitReadable();
    EXPECT_EQ(err, NetError::kCanceled);
    r = co_await a.Read(buf);
    EXPECT_EQ(r.err, NetError::kCanceled);
  };
  Run(body());
}

// A coroutine that runs at once and is destroyed by its owner, wherever it is suspended.
struct Eager {
  struct promise_type {
    Eager get_return_object() { return Eager{std::coroutine_handle<promise_type>::from_promise(*this)}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
  std::coroutine_handle<promise_type> h;
};

TEST_F(SocketPair, ACoroutineDestroyedWhileParkedOrQueuedLeavesTheLoop) {
  int resumed = 0;
  auto parkedRead = [&]() -> Eager {
    char buf[16];
    co_await a.Read(buf);
    ++resumed;
  };
  // Destroyed while parked: the bytes that arrive later must not resume it.
  Eager parked = parkedRead();
  parked.h.destroy();
  // Destroyed after a cancel queued its resumption for the loop's next turn.
  Eager queued = parkedRead();
  a.Cancel();
  queued.h.destroy();
  auto body = [&]() -> Task<void> {
    co_await b.WriteAll("late");
    // The loop hands out the edge of the bytes first, which finds no parked read.
    co_await Posted{loop};
    char buf[16];
    IoResult r = co_await a.Read(buf);
    EXPECT_EQ(std::string(buf, r.n), "late");
  };
  Run(body());
  EXPECT_EQ(resumed, 0);
}

// Fills the socket's peer side until the system takes no more; returns the count.
std::size_t fill(Socket& s) {
  std::string chunk(4096, 'x');
  std::size_t total = 0;
  for (;;) {
    ssize_t n = ::send(s.Fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n <= 0) return total;
    total += static_cast<std::size_t>(n);
  }
}

// Reads of one byte never come back short, so without a budget a reader of a full socket never
// lets the loop go. Every way of reading and writing must give the loop back within a bound.
TEST_F(SocketPair, ATaskThatNeverWaitsLetsPostedWorkTimersAndOthersIn) {
  struct Case {
    const char* name;
    Task<void> (*run)(Socket& a, Socket& b, int& done);
  };
  // A unix socket charges each small write far more than its byte, so the writes stay few enough
  // to fit its buffer; the reads find a full one.
  static constexpr int kOps = 150;
  const Case cases[] = {
      {"read",
       [](Socket& a, Socket&, int& done) -> Task<void> {
         for (char c; done < kOps; ++done) {
           IoResult r = co_await a.Read({&c, 1});
           if (r.err) throw std::runtime_error(r.err.message());
         }
       }},
      {"read now, then wait readable",
       [](Socket& a, Socket&, int& done) -> Task<void> {
         while (done < kOps) {
           char c;
           IoResult r = a.ReadNow({&c, 1});
           if (r.n == 1) {
             ++done;
             continue;
           }
           if (!WouldBlock(r.err)) throw std::runtime_error(r.err.message());
           std::error_code err = co_await a.WaitReadable();
           if (err) throw std::runtime_error(err.message());
         }
       }},
      {"write",
       [](Socket&, Socket& b, int& done) -> Task<void> {
         for (; done < kOps; ++done) {
           std::error_code err = co_await b.WriteAll("y");
           if (err) throw std::runtime_error(err.message());
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GT(fill(b), static_cast<std::size_t>(kOps));
    int done = 0, atPost = -1, atTimer = -1;
    // The writes go the other way, into a's side, which a's reads have drained.
    if (std::string(c.name) == "write") {
      char sink[4096];
      while (::recv(a.Fd(), sink, sizeof sink, 0) > 0) {
      }
    }
    Timer due(loop);
    auto body = [&]() -> Task<void> {
      loop.Post([&] { atPost = done; });
      due.StartAfter(0ms, [&] { atTimer = done; });
      co_await c.run(a, b, done);
    };
    Run(body());
    EXPECT_EQ(done, kOps);
    EXPECT_GE(atPost, 0);
    EXPECT_LE(atPost, 64);
    EXPECT_GE(atTimer, 0);
    EXPECT_LE(atTimer, 64);
    // What is left is drained for the next case.
    char sink[4096];
    while (::recv(a.Fd(), sink, sizeof sink, 0) > 0) {
    }
    while (::recv(b.Fd(), sink, sizeof sink, 0) > 0) {
    }
  }
}

// Two tasks that never wait take turns: neither runs alone until its end.
TEST_F(SocketPair, TasksThatNeverWaitTakeTurns) {
  static constexpr int kOps = 2000;
  fill(b);
  fill(a);
  std::vector<char> order;
  auto reader = [&](Socket& s, char name) -> Task<void> {
    for (int i = 0; i < kOps; ++i) {
      char c;
      IoResult r = co_await s.Read({&c, 1});
      if (r.err) throw std::runtime_error(r.err.message());
      if (order.empty() || order.back() != name) order.push_back(name);
    }
  };
  int ended = 0;
  auto body = [&]() -> Task<void> {
    Spawn(reader(b, 'b'), [&](std::exception_ptr e) {
      EXPECT_FALSE(e);
      if (++ended == 2) loop.Stop();
    });
    co_await reader(a, 'a');
    if (++ended == 2) loop.Stop();
  };
  Spawn(body(), nullptr);
  loop.Run();
  ASSERT_FALSE(timedOut);
  // Each switch is a turn given up; without a budget there is one switch at most.
  EXPECT_GE(order.size(), 20u);
}

// An operation that gave up its turn is still an operation of its socket: cancelling, closing or
// destroying it while it waits in the queue behaves as for a parked one.
TEST_F(SocketPair, AnOperationThatGaveUpItsTurnCanBeCancelledOrDestroyed) {
  fill(b);
  int resumed = 0;
  std::error_code seen;
  auto spendThenRead = [&]() -> Eager {
    char c;
    for (int i = 0; i < Loop::kTurnBudget; ++i) co_await a.Read({&c, 1});
    IoResult r = co_await a.Read({&c, 1});  // queued: the budget is spent
    seen = r.err;
    ++resumed;
  };
  // Started from inside a turn, as the loop starts everything.
  loop.Post([&] {
    Eager destroyed = spendThenRead();
    destroyed.h.destroy();
  });
  std::coroutine_handle<> cancelled;
  loop.Post([&] {
    cancelled = spendThenRead().h;
    a.Cancel();
    loop.Post([&] {
      EXPECT_EQ(resumed, 1);
      EXPECT_EQ(seen, NetError::kCanceled);
      cancelled.destroy();
      loop.Stop();
    });
  });
  loop.Run();
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(resumed, 1);
}

// A listening socket on a free loopback port; addr gets its address. -1 on failure.
int listenOnLoopback(sockaddr_in& addr) {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 64) != 0 ||
      ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (lfd >= 0) ::close(lfd);
    return -1;
  }
  return lfd;
}

TEST(Acceptor, AcceptsAndConnectsOnLoopback) {
  Loop loop;
  sockaddr_in addr;
  int lfd = listenOnLoopback(addr);
  ASSERT_GE(lfd, 0);
  std::error_code err;
  Acceptor acceptor(loop, lfd, err);
  ASSERT_FALSE(err);

  constexpr int kClients = 20;
  int served = 0;
  std::string echoed;
  auto serve = [&]() -> Task<void> {
    for (int i = 0; i < kClients; ++i) {
      Acceptor::Accepted got = co_await acceptor.Accept();
      EXPECT_FALSE(got.err);
      if (got.err) co_return;
      std::error_code e;
      auto conn = std::make_unique<Socket>(loop, got.fd, e);
      char buf[8];
      IoResult r = co_await conn->Read(buf);
      co_await conn->WriteAll(std::string_view(buf, r.n));
      ++served;
    }
  };
  auto client = [&](int i) -> Task<void> {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    std::error_code e;
    Socket s(loop, fd, e);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      EXPECT_EQ(errno, EINPROGRESS);
      e = co_await s.FinishConnect();
      EXPECT_FALSE(e) << e.message();
    }
    std::string msg = std::to_string(i % 10);
    co_await s.WriteAll(msg);
    char buf[8];
    IoResult r = co_await s.Read(buf);
    echoed.append(buf, r.n);
    if (static_cast<int>(echoed.size()) == kClients) loop.Stop();
  };
  Spawn(serve(), nullptr);
  for (int i = 0; i < kClients; ++i) Spawn(client(i), nullptr);
  Timer deadline(loop);
  deadline.Start(Timer::Clock::now() + 10s, [&] { loop.Stop(); });
  loop.Run();
  EXPECT_EQ(served, kClients);
  EXPECT_EQ(echoed.size(), static_cast<std::size_t>(kClients));
  EXPECT_EQ(loop.Registered(), 1u);  // the listener; every connection closed itself
  acceptor.Close();
  ::close(lfd);
}

// Two loops watch one listener; one of them is held (here: never runs). Every connection must
// still be taken by the other.
TEST(Acceptor, ALoopThatIsHeldTakesNoConnectionFromTheOthers) {
  sockaddr_in addr;
  int lfd = listenOnLoopback(addr);
  ASSERT_GE(lfd, 0);
  Loop held, free;
  std::error_code err;
  Acceptor heldAcceptor(held, lfd, err);
  ASSERT_FALSE(err);
  Acceptor acceptor(free, lfd, err);
  ASSERT_FALSE(err);
  constexpr int kClients = 10;
  std::atomic<int> accepted{0};
  auto serve = [&]() -> Task<void> {
    while (accepted < kClients) {
      Acceptor::Accepted got = co_await acceptor.Accept();
      if (got.err) co_return;
      ::close(got.fd);
      ++accepted;
    }
    free.Stop();
  };
  std::vector<int> clients;
  std::thread connecting([&] {
    for (int i = 0; i < kClients; ++i) {
      // Each connection an event of its own: the next comes once the one before was taken.
      for (int wait = 0; wait < 10'000 && accepted.load() < i; ++wait) std::this_thread::sleep_for(1ms);
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      EXPECT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      clients.push_back(c);
    }
  });
  Timer deadline(free);
  deadline.StartAfter(10s, [&] { free.Stop(); });
  free.Post([&] { Spawn(serve(), nullptr); });
  free.Run();
  connecting.join();
  EXPECT_EQ(accepted, kClients);
  for (int c : clients) ::close(c);
  acceptor.Close();
  heldAcceptor.Close();
  ::close(lfd);
}

TEST(Acceptor, AConnectToAClosedPortFails) {
  Loop loop;
  // A port that was just bound and released has no listener.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(probe);
  std::error_code result;
  auto body = [&]() -> Task<void> {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    std::error_code e;
    Socket s(loop, fd, e);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      result = errno == EINPROGRESS ? co_await s.FinishConnect() : SystemError(errno);
    }
    loop.Stop();
  };
  Spawn(body(), nullptr);
  loop.Run();
  EXPECT_EQ(result, std::errc::connection_refused);
}

}  // namespace
}  // namespace platform::net

namespace platform::net {
namespace {

// Many idle connections, each parked on a watch without a coroutine.
TEST(ReadableWatch, OnlyTheConnectionThatGetsBytesIsCalledBack) {
  Loop loop;
  struct Idle {
    Socket server, client;
    std::optional<ReadableWatch> watch{std::in_place};
    int calls = 0;
    std::error_code last;
  };
  constexpr int kIdle = 200;
  std::vector<std::unique_ptr<Idle>> idle;
  for (int i = 0; i < kIdle; ++i) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    auto c = std::make_unique<Idle>();
    std::error_code err;
    c->server = Socket(loop, fds[0], err);
    c->client = Socket(loop, fds[1], err);
    idle.push_back(std::move(c));
  }
  auto onReadable = [](void* owner, std::error_code err) {
    auto* c = static_cast<Idle*>(owner);
    ++c->calls;
    c->last = err;
  };
  // A fresh socket has not been read to EAGAIN: the watch says so instead of arming.
  EXPECT_FALSE(idle[0]->watch->Arm(idle[0]->server, onReadable, idle[0].get()));
  for (auto& c : idle) {
    char buf[8];
    EXPECT_EQ(c->server.ReadNow(buf).err, std::errc::resource_unavailable_try_again);
    ASSERT_TRUE(c->watch->Arm(c->server, onReadable, c.get()));
  }
  // Runs the loop through the events it has been told of, and the turn after.
  auto runTurns = [&] {
    loop.Post([&] { loop.Post([&] { loop.Stop(); }); });
    loop.Run();
  };
  runTurns();
  for (auto& c : idle) ASSERT_EQ(c->calls, 0);

  ASSERT_EQ(::write(idle[117]->client.Fd(), "m", 1), 1);
  ::shutdown(idle[3]->client.Fd(), SHUT_WR);
  idle[42]->server.Cancel();
  // A watch destroyed while armed is never called.
  idle[7]->watch.reset();
  ASSERT_EQ(::write(idle[7]->client.Fd(), "x", 1), 1);
  runTurns();

  for (int i = 0; i < kIdle; ++i) {
    SCOPED_TRACE(i);
    Idle& c = *idle[i];
    if (i == 117 || i == 3) {
      EXPECT_EQ(c.calls, 1);
      EXPECT_FALSE(c.last);
    } else if (i == 42) {
      EXPECT_EQ(c.calls, 1);
      EXPECT_EQ(c.last, NetError::kCanceled);
    } else {
      EXPECT_EQ(c.calls, 0);
      EXPECT_EQ(c.watch.has_value() && c.watch->Armed(), i != 7);
    }
  }
  // The woken connection reads its byte and parks again.
  char buf[8];
  EXPECT_EQ(idle[117]->server.ReadNow(buf).n, 1u);
  EXPECT_EQ(idle[117]->server.ReadNow(buf).err, std::errc::resource_unavailable_try_again);
  EXPECT_TRUE(idle[117]->watch->Arm(idle[117]->server, onReadable, idle[117].get()));
}

}  // namespace
}  // namespace platform::net
