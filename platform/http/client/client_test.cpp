#include "platform/http/client/client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http/client/client_test_upstream.hpp"
#include "platform/http/handler/errors.hpp"
#include "platform/net/loop.hpp"
#include "platform/net/task.hpp"
#include "platform/testing/descriptors.hpp"
#include "platform/testing/loopback.hpp"
#include "platform/testing/response_writer.hpp"
#include "platform/testing/system.hpp"
#include "platform/wire/errors.hpp"

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using namespace clienttest;

TEST(Client, ARefusedConnectionReadsAsADialError) {
  // A port that was bound and let go has no listener.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = testing::BindLoopback(fd);
  ::close(fd);
  std::string hostPort = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  struct Case {
    std::string hostPort;
    std::error_code code;
    std::string want;  // the record's text, which names the address
  };
  const Case cases[] = {
      {hostPort, net::SystemError(ECONNREFUSED), "dial tcp " + hostPort + ": connect: Connection refused"},
      {"127.0.0.1", ServerError::kMissingPort, "dial tcp 127.0.0.1: missing port"},
      {"127.0.0.1:99999", ServerError::kInvalidPort, "dial tcp 127.0.0.1:99999: invalid port"},
      // The upstream is configured as an address; a name is not looked up.
      {"localhost:8081", ServerError::kNotNumericAddress, "dial tcp localhost:8081: lookup: not a numeric address"},
  };
  net::Loop loop;
  Client client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hostPort);
    auto body = [&]() -> net::Task<void> {
      Error err = co_await failedExchange(client, c.hostPort);
      EXPECT_EQ(err.Code(), c.code);
      EXPECT_EQ(err.Text(), c.want);
    };
    runBounded(loop, body());
  }
  EXPECT_EQ(client.IdleCount(), 0u);
}

// The record of a malformed answer says so, in its head and in its chunked framing alike.
TEST(Client, AMalformedAnswerReadsAsOne) {
  struct Case {
    std::string name;
    std::string answer;
    std::error_code code;
    std::string want;
  };
  const Case cases[] = {
      {"status line", "HTTZ/1.1 200 OK\r\n\r\n", wire::WireError::kBadStatusLine,
       "malformed upstream answer: bad status line"},
      {"chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", wire::WireError::kBadChunkSize,
       "malformed upstream answer: bad chunk size"},
      {"trailer line end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: 1\n\r\n",
       wire::WireError::kBadTrailerLineEnd, "malformed upstream answer: bad trailer line end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::Loop loop;
    Upstream up(std::vector<Step>{{"\r\n\r\n", c.answer}});
    Client client;
    auto body = [&]() -> net::Task<void> {
      Error err = co_await failedExchange(client, up.hostPort);
      EXPECT_EQ(err.Code(), c.code);
      EXPECT_EQ(err.Text(), c.want);
    };
    runBounded(loop, body());
  }
}

TEST(Client, TheRequestsContextEndsAnExchangeWaitingForItsAnswer) {
  net::Loop loop;
  Upstream silent(std::vector<Step>{{"\r\n\r\n", ""}});
  Client client;
  Context ctx;
  std::error_code why = MakeErrorCode(ServerError::kCanceled);
  auto body = [&]() -> net::Task<void> {
    net::Timer cancel(*net::Loop::Current());
    cancel.Start(net::Timer::Clock::now() + 50ms, [&] { ctx.Cancel(why); });
    ClientRequest req;
    req.hostPort = silent.hostPort;
    req.head = kHead;
    req.ctx = &ctx;
    ClientResponse resp;
    auto started = std::chrono::steady_clock::now();
    Error err = co_await client.Do(req, resp);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(err.Text(), why.message());
    EXPECT_EQ(err.Code(), why);
    co_await resp.Close();
    EXPECT_TRUE(co_await until([&] { return silent.closedByProxy == 1; }));
  };
  runBounded(loop, body());
  EXPECT_EQ(client.IdleCount(), 0u);
}

TEST(Client, BodyPiecesAreAtMost32KiBAndComeWhole) {
  std::string big(200'000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  char size[24];
  std::snprintf(size, sizeof size, "%zx", big.size() / 2);
  struct Case {
    std::string name;
    std::string answer;
    std::string trailer;  // the value of X-Sum in the trailer, if any
  };
  const Case cases[] = {
      {"by length", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big, ""},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" +
           big.substr(0, big.size() / 2) + "\r\n" + std::string(size) + "\r\n" + big.substr(big.size() / 2) +
           "\r\n0\r\nX-Sum: 42\r\n\r\n",
       "42"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::Loop loop;
    Upstream up(std::vector<Step>{{"\r\n\r\n", c.answer}});
    Client client;
    auto body = [&]() -> net::Task<void> {
      for (int round = 0; round < 2; ++round) {
        ClientRequest req;
        req.hostPort = up.hostPort;
        req.head = kHead;
        ClientResponse resp;
        Error err = co_await client.Do(req, resp);
        EXPECT_FALSE(err) << err.Text();
        std::string got;
        for (int i = 0; i < 1000; ++i) {
          auto piece = co_await resp.Read();
          EXPECT_LE(piece.data.size(), 32u * 1024);
          got.append(piece.data);
          EXPECT_FALSE(piece.err) << piece.err.Text();
          if (piece.end || piece.err) break;
        }
        EXPECT_EQ(got, big);
        EXPECT_EQ(resp.trailer.Get("X-Sum"), c.trailer);
        co_await resp.Close();
      }
    };
    runBounded(loop, body());
    // Both rounds on one connection: the answer was read to its end and no further.
    EXPECT_EQ(up.accepted, 1);
    EXPECT_EQ(client.IdleCount(), 1u);
  }
}

// A request body that hands out the given pieces, one per Read.
class PiecesBody final : public Body {
 public:
  explicit PiecesBody(std::vector<std::string> pieces) : pieces(std::move(pieces)) {}
  net::Task<IoResult> Read(std::span<char> buf) override {
    if (next == pieces.size()) co_return IoResult{0, net::NetError::kEof};
    const std::string& p = pieces[next++];
    std::memcpy(buf.data(), p.data(), p.size());
    co_return IoResult{p.size(), {}};
  }

 private:
  std::vector<std::string> pieces;
  std::size_t next = 0;
};

// Until the upstream holds n bytes: a bounded count of loop turns, at most five seconds.
net::Task<bool> untilReceived(Upstream& up, std::size_t n) {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  for (int i = 0; i < 10'000'000 && std::chrono::steady_clock::now() < deadline; ++i) {
    if (up.Received().size() >= n) co_return true;
    co_await net::NextTurn(*net::Loop::Current());
  }
  co_return false;
}

// The wait for "100 Continue" that runs out runs on a clock of the test's, moved past its limit.
// The other cases keep the system's clock: the go-ahead and the final answer end the wait
// through a timer due at once, which a test's clock fires only when it is moved.
TEST(Client, TheBodyGoesUpBesideTheAnswerRead) {
  const std::string continued = "HTTP/1.1 100 Continue\r\n\r\n";
  struct Case {
    std::string name;
    std::int64_t contentLength;
    bool expectContinue;
    std::vector<Step> steps;
    std::chrono::milliseconds continueTimeout;
    std::string wire;  // the body as the upstream gets it
    bool bodyGoes;
    bool timesOut = false;  // the clock moves past the wait's limit once the head is up
  };
  const Case cases[] = {
      {"by length", 15, false, {{"#end", std::string(kOk)}}, 1000ms, "hello world#end", true},
      {"chunked",
       -1,
       false,
       {{"0\r\n\r\n", std::string(kOk)}},
       1000ms,
       "5\r\nhello\r\n6\r\n world\r\n4\r\n#end\r\n0\r\n\r\n",
       true},
      // The upstream's go-ahead ends the wait long before its time limit.
      {"after 100 Continue",
       15,
       true,
       {{"\r\n\r\n", continued}, {"#end", std::string(kOk)}},
       4000ms,
       "hello world#end",
       true},
      // No word from the upstream: the body goes once the wait's time limit is over.
      {"after the wait for 100 Continue", 15, true, {{"#end", std::string(kOk)}}, 100ms, "hello world#end", true, true},
      // A final answer before the go-ahead: the body is not wanted, and the connection cannot
      // carry another request.
      {"not after a final answer", 15, true, {{"\r\n\r\n", std::string(kOk)}}, 4000ms, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::testing::TestSystem clock{platform::testing::TestSystem::ClockByHand{}};
    net::Loop loop(c.timesOut ? static_cast<net::System&>(clock) : net::System::Real());
    Upstream up(c.steps);
    ClientSettings settings;
    settings.expectContinueTimeout = c.continueTimeout;
    Client client(settings);
    PiecesBody reqBody({"hello", " world", "#end"});
    std::string head = "POST /up HTTP/1.1\r\nHost: h\r\n\r\n";
    // The head goes up before the wait starts, in the same turn of the loop: once the upstream
    // has it, the wait is armed, and nothing of the body can have gone while the clock stood.
    auto timeOut = [&]() -> net::Task<void> {
      EXPECT_TRUE(co_await untilReceived(up, head.size()));
      EXPECT_EQ(up.Received(), head);
      clock.Advance(c.continueTimeout);
      loop.ClockMoved();
    };
    auto body = [&]() -> net::Task<void> {
      if (c.timesOut) net::Spawn(timeOut(), [](const std::exception_ptr&) {});
      ClientRequest req;
      req.hostPort = up.hostPort;
      req.head = head;
      req.body = &reqBody;
      req.contentLength = c.contentLength;
      req.expectContinue = c.expectContinue;
      ClientResponse resp;
      auto started = std::chrono::steady_clock::now();
      Error err = co_await client.Do(req, resp);
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(resp.status, 200);
      auto piece = co_await resp.Read();
      EXPECT_EQ(piece.data, "ok");
      piece = co_await resp.Read();
      EXPECT_TRUE(piece.end);
      EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
      co_await resp.Close();
    };
    runBounded(loop, body());
    // The upstream's threads see the body and any close on their own time.
    EXPECT_TRUE(eventually([&] { return up.Received() == head + c.wire && up.closedByProxy == (c.bodyGoes ? 0 : 1); }))
        << up.Received();
    EXPECT_EQ(client.IdleCount(), c.bodyGoes ? 1u : 0u);
  }
}

// Takes every descriptor below a low limit, so that the process has none free, until Free.
class NoDescriptors {
 public:
  NoDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &old);
    int top = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    held.push_back(top);
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(top) + 1;
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
  }
  ~NoDescriptors() { Free(held.size()); }
  // Gives n back, and lifts the limit once all are.
  void Free(std::size_t n) {
    for (; n > 0 && !held.empty(); --n) {
      ::close(held.back());
      held.pop_back();
    }
    if (held.empty()) ::setrlimit(RLIMIT_NOFILE, &old);
  }

 private:
  rlimit old{};
  std::vector<int> held;
};

// A dial that finds no descriptor free tries again for a little while, as accepting does: it
// gets through when descriptors come free meanwhile, and fails with the system's reason when
// none do.
TEST(Client, ADialWaitsBrieflyForADescriptor) {
  net::Loop loop;
  Upstream up;
  Client client;
  testing::RunOn(
      loop,
      [&]() -> net::Task<void> {
        {
          NoDescriptors none;
          net::Timer later(loop);
          // Some for the dial and the upstream's accept, and some to spare.
          later.Start(net::Timer::Clock::now() + 25ms, [&] { none.Free(6); });
          co_await roundTrip(client, up.hostPort);
        }
        EXPECT_EQ(up.accepted, 1);
        co_await roundTrip(client, up.hostPort);
        EXPECT_EQ(up.accepted, 1);

        Client fresh;
        ClientRequest req;
        req.hostPort = up.hostPort;
        req.head = kHead;
        ClientResponse resp;
        auto started = std::chrono::steady_clock::now();
        Error err;
        {
          NoDescriptors none;
          err = co_await fresh.Do(req, resp);
        }
        auto waited = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(err.Code(), std::errc::too_many_files_open);
        EXPECT_EQ(err.Text(), "dial tcp " + up.hostPort + ": socket: Too many open files");
        EXPECT_GE(waited, 150ms);
        EXPECT_EQ(up.accepted, 1);
      }(),
      5s);
}

}  // namespace
}  // namespace platform::http

namespace platform::http {
namespace {

// Every system call of an exchange fails once, the first, then the second and so on, until the
// exchange makes fewer calls than the countdown: each failure ends in an error value or a retry
// that succeeds, and leaves no descriptor and no registration behind. Where a connect is in
// progress first, the exchange waits for it as for a connect that completes later.
TEST(Client, EveryFailingCallOfAnExchangeEndsCleanly) {
  using testing::TestSystem;
  struct Case {
    const char* name;
    unsigned kinds;
    int err;
    bool inProgress = false;  // the connect completes later
  };
  const Case cases[] = {
      {"socket refused", TestSystem::kSocket, EACCES},
      {"out of descriptors", TestSystem::kSocket, EMFILE},
      {"registration refused", TestSystem::kRegister, ENOMEM},
      {"options refused", TestSystem::kOption, ENOPROTOOPT},
      {"connect refused", TestSystem::kConnect, ECONNREFUSED},
      {"read reset", TestSystem::kRead, ECONNRESET},
      {"write broken", TestSystem::kWrite, EPIPE},
      {"connect in progress, then refused", TestSystem::kOption, ECONNREFUSED, true},
      {"connect in progress, then writes broken", TestSystem::kWrite, EPIPE, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool reached = false;
    for (int nth = 1; nth <= 40 && !reached; ++nth) {
      SCOPED_TRACE(nth);
      std::size_t before = testing::OpenDescriptors();
      testing::TestSystem sys;
      {
        net::Loop loop(sys);
        Upstream up;
        {
          Client client;
          Error err;
          int status = 0;
          std::string body;
          auto exchange = [&]() -> net::Task<void> {
            sys.FailNth(c.kinds, nth, c.err);
            if (c.inProgress) sys.FailNth(TestSystem::kConnect, 1, EINPROGRESS);
            ClientRequest req;
            req.hostPort = up.hostPort;
            req.head = kHead;
            ClientResponse resp;
            err = co_await client.Do(req, resp);
            status = resp.status;
            if (!err) {
              for (int i = 0; i < 100; ++i) {
                auto piece = co_await resp.Read();
                if (piece.err) err = piece.err;
                body += piece.data;
                if (piece.err || piece.end) break;
              }
            }
            co_await resp.Close();
            sys.StopFailing();
          };
          runBounded(loop, exchange());
          // The countdown of the case, not the connect in progress, tells whether it ran past.
          if (sys.Seen() < nth) {
            reached = true;
            EXPECT_FALSE(err) << err.Text();
            EXPECT_EQ(status, 200);
            EXPECT_EQ(body, "ok");
          } else if (!err) {
            EXPECT_EQ(body, "ok") << status;  // a failure that was retried still gives the whole answer
          }
        }
        EXPECT_EQ(loop.Registered(), 0u);
      }
      EXPECT_EQ(sys.OpenDescriptors(), 0u);
      EXPECT_EQ(testing::OpenDescriptors(), before);
    }
    EXPECT_TRUE(reached) << "the exchange still met the failure after 40 calls";
  }
}

// Each step of the dial fails in turn: the error names the step with the system's reason, and
// the dial leaves nothing open. The completion of a connect in progress is asked for after the
// three keep-alive options.
TEST(Client, AFailingStepOfTheDialNamesItInItsError) {
  using testing::TestSystem;
  Upstream up;
  const std::string dial = "dial tcp " + up.hostPort + ": ";
  struct Case {
    const char* name;
    unsigned kinds;
    int nth;
    int err;
    bool inProgress;
    std::string want;
  };
  const Case cases[] = {
      {"socket", TestSystem::kSocket, 1, EACCES, false, dial + "socket: Permission denied"},
      {"registration", TestSystem::kRegister, 1, ENOMEM, false, dial + "socket: Cannot allocate memory"},
      {"connect", TestSystem::kConnect, 1, ENETUNREACH, false, dial + "connect: Network is unreachable"},
      {"first send", TestSystem::kWrite, 1, ECONNRESET, false, dial + "connect: Connection reset by peer"},
      {"completion", TestSystem::kOption, 4, ECONNREFUSED, true, dial + "connect: Connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestSystem sys;
    {
      net::Loop loop(sys);
      Client client;
      Error err;
      runBounded(loop, [&]() -> net::Task<void> {
        sys.FailNth(c.kinds, c.nth, c.err);
        if (c.inProgress) sys.FailNth(TestSystem::kConnect, 1, EINPROGRESS);
        ClientRequest req;
        req.hostPort = up.hostPort;
        req.head = kHead;
        ClientResponse resp;
        err = co_await client.Do(req, resp);
        co_await resp.Close();
        sys.StopFailing();
      }());
      EXPECT_TRUE(sys.Fired());
      EXPECT_EQ(err.Text(), c.want);
      EXPECT_EQ(err.Code(), net::SystemError(c.err));
      EXPECT_EQ(loop.Registered(), 0u);
    }
    EXPECT_EQ(sys.OpenDescriptors(), 0u);
  }
}

// A large body relayed inside the kernel meets a failing splice at each of its calls in turn, on
// the upstream's side or the receiving one: the relay stops there with that side's error, after
// a prefix of the body, and leaves nothing open.
TEST(Client, EveryFailingSpliceOfARelayedBodyEndsIt) {
  using testing::TestSystem;
  std::string big(600 * 1024 + 11, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big;
  bool reached = false;
  for (int nth = 1; nth <= 60 && !reached; ++nth) {
    SCOPED_TRACE(nth);
    TestSystem sys;
    {
      net::Loop loop(sys);
      Upstream up(std::vector<Step>{{"\r\n\r\n", answer}});
      net::Socket to, reader;
      testing::ConnectOnLoopback(loop, reader, to);
      Client client;
      std::string got;
      ClientResponse::RawResult moved;
      Error err;
      auto relay = [&]() -> net::Task<void> {
        sys.FailNth(TestSystem::kSplice, nth, EPIPE);
        ClientRequest req;
        req.hostPort = up.hostPort;
        req.head = kHead;
        ClientResponse resp;
        err = co_await client.Do(req, resp);
        // What came with the head is read as it is; the rest goes through the pipe.
        while (!err && resp.RawLeft() == 0) {
          auto piece = co_await resp.Read();
          got += piece.data;
          if (piece.err) err = piece.err;
          if (piece.end || piece.err) break;
        }
        {
          net::Pipe pipe;
          std::error_code opened = pipe.Open(loop.Sys(), 256 * 1024);
          EXPECT_FALSE(opened) << opened.message();
          if (!err && !opened) moved = co_await resp.RelayRaw(to, pipe);
        }
        co_await resp.Close();
        to.Close();
        sys.StopFailing();
      };
      auto receive = [&]() -> net::Task<void> {
        char buf[64 * 1024];
        for (int i = 0; i < 10'000; ++i) {
          net::IoResult r = co_await reader.Read(buf);
          got.append(buf, r.n);
          if (r.err) break;
        }
      };
      runBounded(loop, [&]() -> net::Task<void> {
        bool relayed = false;
        net::Spawn(relay(), [&](const std::exception_ptr&) { relayed = true; });
        co_await receive();
        EXPECT_TRUE(relayed);
      }());
      ASSERT_FALSE(err) << err.Text();
      if (sys.Seen() < nth) {
        reached = true;
        EXPECT_FALSE(moved.err) << moved.err.Text();
        EXPECT_FALSE(moved.writeErr);
        EXPECT_TRUE(got == big) << got.size() << " of " << big.size();
      } else {
        // One side failed, and only one.
        EXPECT_NE(moved.err.Code() == net::SystemError(EPIPE), moved.writeErr == net::SystemError(EPIPE))
            << moved.err.Text() << " / " << moved.writeErr.message();
        EXPECT_TRUE(got == big.substr(0, got.size())) << got.size();
        EXPECT_LT(got.size(), big.size());
      }
      reader.Close();
    }
    EXPECT_EQ(sys.OpenDescriptors(), 0u);
  }
  EXPECT_TRUE(reached) << "the relay still met the failure after 60 splices";
}

// A connect that does not complete (a listener whose queue is full drops the handshake) fails
// once the connect time limit has passed on the loop's clock, and closes its socket.
TEST(Client, AConnectThatDoesNotCompleteTimesOut) {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = testing::BindLoopback(lfd);
  ASSERT_EQ(::listen(lfd, 0), 0);
  // Takes the one place in the queue, never accepted.
  int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string hostPort = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  testing::TestSystem clock{testing::TestSystem::ClockByHand{}};
  {
    net::Loop loop(clock);
    ClientSettings settings;
    settings.connectTimeout = 1000ms;
    Client client(settings);
    Error err;
    runBounded(loop, [&]() -> net::Task<void> {
      // Posted work runs once the dial waits: the clock moves to just short of the limit, then
      // to it.
      loop.Post([&] {
        clock.Advance(999ms);
        loop.ClockMoved();
        loop.Post([&] {
          EXPECT_EQ(clock.OpenDescriptors(), 1u);
          clock.Advance(1ms);
          loop.ClockMoved();
        });
      });
      ClientRequest req;
      req.hostPort = hostPort;
      req.head = kHead;
      ClientResponse resp;
      err = co_await client.Do(req, resp);
      co_await resp.Close();
    }());
    EXPECT_EQ(err.Text(), "dial tcp " + hostPort + ": i/o timeout");
    EXPECT_EQ(err.Code(), net::NetError::kTimedOut);
    EXPECT_EQ(loop.Registered(), 0u);
  }
  EXPECT_EQ(clock.OpenDescriptors(), 0u);
  ::close(filler);
  ::close(lfd);
}

}  // namespace
}  // namespace platform::http
