#include "platform/net/splice.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/net/task.hpp"
#include "platform/testing/descriptors.hpp"
#include "platform/testing/system.hpp"

namespace platform::net {
namespace {

using namespace std::chrono_literals;

// The two ends of a loopback TCP connection, both non-blocking; false on failure.
bool tcpPair(int& a, int& b) {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bool ok = lfd >= 0 && ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(lfd, 1) == 0 &&
            ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  a = ok ? ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
  ok = ok && a >= 0 && ::connect(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  b = ok ? ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  if (lfd >= 0) ::close(lfd);
  if (b < 0) return false;
  ::fcntl(a, F_SETFL, O_NONBLOCK);
  ::fcntl(b, F_SETFL, O_NONBLOCK);
  return true;
}

// The upstream's side writes into `from`; the relay moves from `from` to `to`; the client's
// side reads what reaches `to`.
class Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);  // as the server has it from its start
    int upstream = -1, fromFd = -1, toFd = -1, client = -1;
    ASSERT_TRUE(tcpPair(upstream, fromFd));
    ASSERT_TRUE(tcpPair(toFd, client));
    std::error_code err;
    upstreamSide = Socket(loop, upstream, err);
    from = Socket(loop, fromFd, err);
    to = Socket(loop, toFd, err);
    clientSide = Socket(loop, client, err);
    ASSERT_FALSE(err);
    deadline.Start(Timer::Clock::now() + 20s, [this] {
      timedOut = true;
      loop.Stop();
    });
  }

  // Moves everything until the end of the stream; the bytes moved and the first error.
  Task<std::error_code> relayAll(std::size_t& moved) {
    Pipe pipe;
    std::error_code err = pipe.Open(loop.Sys(), 256 * 1024);
    if (err) co_return err;
    for (;;) {
      IoResult in = co_await SpliceIn(from, pipe, 256 * 1024);
      if (in.err) co_return in.err;
      std::error_code out = co_await SpliceOut(pipe, to);
      if (out) co_return out;
      moved += in.n;
    }
  }

  testing::TestSystem sys;
  Loop loop{sys};
  Socket upstreamSide, from, to, clientSide;
  Timer deadline{loop};
  bool timedOut = false;
};

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

// Small socket buffers and a client that reads a little at a time make the relay wait for room,
// and an upstream that writes in pieces makes it wait for bytes; what arrives is what was sent,
// in order, and the end of the stream comes back as such.
TEST_F(Relay, MovesEveryByteInOrderWaitingOnEitherSide) {
  int small = 32 * 1024;
  ASSERT_EQ(::setsockopt(to.Fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  ASSERT_EQ(::setsockopt(clientSide.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  const std::string sent = pattern(3 * 1024 * 1024 + 123);
  std::string got;
  std::size_t moved = 0;
  std::error_code relayErr;
  auto upstream = [&]() -> Task<void> {
    for (std::size_t at = 0; at < sent.size(); at += 100 * 1024) {
      co_await upstreamSide.WriteAll(std::string_view(sent).substr(at, 100 * 1024));
      co_await NextTurn(loop);
    }
    upstreamSide.Close();
  };
  auto client = [&]() -> Task<void> {
    char buf[4096];
    for (;;) {
      IoResult r = co_await clientSide.Read(buf);
      if (r.err) break;
      got.append(buf, r.n);
      co_await NextTurn(loop);
    }
    loop.Stop();
  };
  auto relay = [&]() -> Task<void> {
    relayErr = co_await relayAll(moved);
    to.Close();
  };
  Spawn(relay(), nullptr);
  Spawn(client(), nullptr);
  Spawn(upstream(), nullptr);
  loop.Run();
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(relayErr, NetError::kEof);
  EXPECT_EQ(moved, sent.size());
  EXPECT_TRUE(got == sent) << "got " << got.size() << " of " << sent.size() << " bytes";
}

// A client that has gone makes the relay fail with the system's error, and, with SIGPIPE
// ignored as the server has it, the process is not ended by a write to it.
TEST_F(Relay, AClientThatHasGoneIsAnErrorAndNoSignal) {
  linger hard{1, 0};
  ASSERT_EQ(::setsockopt(clientSide.Fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
  clientSide.Close();  // a reset
  std::error_code relayErr;
  std::size_t moved = 0;
  bool writerDone = false, relayDone = false;
  auto upstream = [&]() -> Task<void> {
    const std::string chunk = pattern(256 * 1024);
    for (int i = 0; i < 64 && !relayErr; ++i) {
      if (co_await upstreamSide.WriteAll(chunk)) break;
    }
    writerDone = true;
    if (relayDone) loop.Stop();
  };
  std::error_code again;
  auto relay = [&]() -> Task<void> {
    relayErr = co_await relayAll(moved);
    // After the reset has been reported, a write to the socket is EPIPE, the case that signals.
    Pipe pipe;
    if (!pipe.Open(loop.Sys(), 64 * 1024)) {
      IoResult in = co_await SpliceIn(from, pipe, 64 * 1024);
      if (!in.err) again = co_await SpliceOut(pipe, to);
    }
    relayDone = true;
    // The writer may wait for room that nobody makes now.
    upstreamSide.Close();
    if (writerDone) loop.Stop();
  };
  Spawn(upstream(), nullptr);
  Spawn(relay(), nullptr);
  loop.Run();
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(relayErr == std::errc::broken_pipe || relayErr == std::errc::connection_reset) << relayErr.message();
  EXPECT_EQ(again, std::errc::broken_pipe) << again.message();
}

// The pipe and every splice of a relay fail once each, the first call, then the second and so
// on, until the relay runs past the countdown: each failure ends the relay with that error, after
// a prefix of the body, and the pipe's descriptors go with it.
TEST(RelayFailing, EveryFailingCallEndsTheRelayWithItsError) {
  ::signal(SIGPIPE, SIG_IGN);
  struct Case {
    const char* name;
    unsigned kinds;
    int err;
  };
  const Case cases[] = {
      {"pipe refused", testing::TestSystem::kSocket, EMFILE},
      {"splice reset", testing::TestSystem::kSplice, ECONNRESET},
      {"splice broken", testing::TestSystem::kSplice, EPIPE},
  };
  const std::string sent = pattern(600 * 1024 + 7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool reached = false;
    for (int nth = 1; nth <= 60 && !reached; ++nth) {
      SCOPED_TRACE(nth);
      std::size_t before = testing::OpenDescriptors();
      {
        testing::TestSystem sys;
        Loop loop(sys);
        int upstream = -1, fromFd = -1, toFd = -1, client = -1;
        ASSERT_TRUE(tcpPair(upstream, fromFd));
        ASSERT_TRUE(tcpPair(toFd, client));
        std::error_code err;
        Socket upstreamSide(loop, upstream, err), from(loop, fromFd, err), to(loop, toFd, err),
            clientSide(loop, client, err);
        ASSERT_FALSE(err);
        std::string got;
        std::error_code relayErr;
        std::size_t moved = 0;
        auto upstreamTask = [&]() -> Task<void> {
          for (std::size_t at = 0; at < sent.size(); at += 64 * 1024) {
            if (co_await upstreamSide.WriteAll(std::string_view(sent).substr(at, 64 * 1024))) break;
            co_await NextTurn(loop);
          }
          upstreamSide.Close();
        };
        auto clientTask = [&]() -> Task<void> {
          char buf[16 * 1024];
          for (;;) {
            IoResult r = co_await clientSide.Read(buf);
            if (r.err) break;
            got.append(buf, r.n);
          }
          loop.Stop();
        };
        auto relay = [&]() -> Task<void> {
          sys.FailNth(c.kinds, nth, c.err);
          Pipe pipe;
          relayErr = pipe.Open(loop.Sys(), 64 * 1024);
          while (!relayErr) {
            IoResult in = co_await SpliceIn(from, pipe, 64 * 1024);
            relayErr = in.err ? in.err : co_await SpliceOut(pipe, to);
            if (!relayErr) moved += in.n;
          }
          sys.StopFailing();
          // The upstream may wait for room that nobody makes now.
          from.Close();
          to.Close();
        };
        Timer deadline(loop);
        deadline.StartAfter(20s, [&] { loop.Stop(); });
        Spawn(relay(), nullptr);
        Spawn(clientTask(), nullptr);
        Spawn(upstreamTask(), nullptr);
        loop.Run();
        ASSERT_FALSE(from.IsOpen()) << "the relay did not end in time";
        if (!sys.Fired()) {
          reached = true;
          EXPECT_EQ(relayErr, NetError::kEof);
          EXPECT_TRUE(got == sent) << "got " << got.size() << " of " << sent.size() << " bytes";
        } else {
          EXPECT_EQ(relayErr, std::error_code(c.err, std::system_category())) << relayErr.message();
          EXPECT_EQ(got.size(), moved);
          EXPECT_TRUE(got == sent.substr(0, got.size()));
        }
      }
      EXPECT_EQ(testing::OpenDescriptors(), before);
    }
    EXPECT_TRUE(reached) << "the relay still met the failure after 60 calls";
  }
}

}  // namespace
}  // namespace platform::net
