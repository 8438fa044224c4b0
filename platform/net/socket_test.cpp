#include "platform/net/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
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

TEST_F(SocketPair, ReadWaitsForBytesWrittenLater) {
  std::string got;
  auto writer = [&]() -> Task<void> {
    co_await SleepFor(loop, 5ms);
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
    std::error_code err = co_await b.WriteAll(std::string_view(big).substr(0, 3 << 20),
                                              std::string_view(big).substr(3 << 20));
    EXPECT_FALSE(err);
    ::shutdown(b.Fd(), SHUT_WR);
  };
  auto reader = [&]() -> Task<void> {
    Spawn(writer(), nullptr);
    std::string buf(100000, '\0');
    for (int i = 0;; ++i) {
      if (i % 16 == 0) co_await SleepFor(loop, 1ms);  // a slow reader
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
    Timer cancel(loop);
    cancel.Start(Timer::Clock::now() + 2ms, [&] { a.Cancel(); });
    IoResult r = co_await a.Read(buf);
    EXPECT_EQ(r.err, NetError::kCanceled);
    // The socket stays usable after a cancel.
    co_await b.WriteAll("z");
    r = co_await a.Read(buf);
    EXPECT_EQ(r.n, 1u);
    cancel.Start(Timer::Clock::now() + 2ms, [&] { a.Close(); });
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
    co_await SleepFor(loop, 2ms);
    char buf[16];
    IoResult r = co_await a.Read(buf);
    EXPECT_EQ(std::string(buf, r.n), "late");
  };
  Run(body());
  EXPECT_EQ(resumed, 0);
}

TEST(Acceptor, AcceptsAndConnectsOnLoopback) {
  Loop loop;
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(lfd, 64), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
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
  Timer step(loop);
  auto runFor = [&](auto d) {
    step.Start(Timer::Clock::now() + d, [&] { loop.Stop(); });
    loop.Run();
  };
  runFor(std::chrono::milliseconds(5));
  for (auto& c : idle) ASSERT_EQ(c->calls, 0);

  ASSERT_EQ(::write(idle[117]->client.Fd(), "m", 1), 1);
  ::shutdown(idle[3]->client.Fd(), SHUT_WR);
  idle[42]->server.Cancel();
  // A watch destroyed while armed is never called.
  idle[7]->watch.reset();
  ASSERT_EQ(::write(idle[7]->client.Fd(), "x", 1), 1);
  runFor(std::chrono::milliseconds(20));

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
