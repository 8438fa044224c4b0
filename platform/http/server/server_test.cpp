#include "platform/http/server/server.hpp"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <regex>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/base/mutex.hpp"
#include "platform/http/handler/errors.hpp"
#include "platform/http/handler/hijacked_conn.hpp"
#include "platform/log/log.hpp"
#include "platform/net/loop.hpp"
#include "platform/net/task.hpp"
#include "platform/testing/system.hpp"

namespace platform::http {
namespace {

using net::Task;

class CaptureWriter final : public log::Writer {
 public:
  log::WriteResult Write(std::string_view text, const log::CallSite&) override {
    MutexLock lock(mu);
    captured.append(text);
    return {text.size(), {}};
  }
  std::string Text() {
    MutexLock lock(mu);
    return captured;
  }

 private:
  Mutex mu;
  std::string captured GUARDED_BY(mu);
};

// A count that handlers bump on the server's threads and the test waits on.
class Count {
 public:
  void Bump() {
    {
      MutexLock lock(mu);
      ++n;
    }
    changed.NotifyAll();
  }
  int Get() {
    MutexLock lock(mu);
    return n;
  }
  // Waits, at most 5 s, until the count is past was.
  bool WaitPast(int was) {
    MutexLock lock(mu);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (n <= was) {
      if (!changed.WaitUntil(mu, deadline)) return n > was;
    }
    return true;
  }

 private:
  Mutex mu;
  CondVar changed;
  int n GUARDED_BY(mu) = 0;
};

// A handler's wait that the test ends from its own thread. Open hands the wake-up to the
// handler's loop through two posts, one after the other, so that whatever the loop had been told
// of before (bytes that arrived meanwhile) is handled first.
class Gate {
 public:
  struct Wait {
    Gate& g;
    Context* ctx;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
      g.waiter = h;
      g.loop = net::Loop::Current();
      if (ctx != nullptr) g.cancelId = ctx->OnCancel([this] { g.wake(); });
      g.ctx = ctx;
      g.waiting.store(true);
    }
    void await_resume() noexcept {}
  };
  // Resumes once Open is called or ctx fires; one waiter at a time.
  Wait Until(Context* ctx) { return Wait{*this, ctx}; }
  bool Waiting() const { return waiting.load(); }
  // Any thread, once Waiting.
  void Open() {
    net::Loop* l = loop;
    l->Post([this, l] { l->Post([this] { wake(); }); });
  }

 private:
  void wake() {
    if (!waiter) return;
    waiting.store(false);
    if (ctx != nullptr) ctx->Remove(cancelId);
    std::exchange(waiter, {}).resume();
  }
  std::coroutine_handle<> waiter;
  net::Loop* loop = nullptr;
  Context* ctx = nullptr;
  std::size_t cancelId = 0;
  std::atomic<bool> waiting{false};
};

// Never destroyed: the server's threads use them until the process ends.
std::atomic<int> canceledRequests{0};
Count& abortsChecked = *new Count;
Count& echoReads = *new Count;
Gate& gate = *new Gate;

// Sleeps for d, or until ctx fires.
struct Sleep {
  Sleep(std::chrono::milliseconds d, Context* ctx) : d(d), ctx(ctx) {}
  std::chrono::milliseconds d;
  Context* ctx;
  net::Timer timer{*net::Loop::Current()};
  std::coroutine_handle<> waiter;
  std::size_t id = 0;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    waiter = h;
    timer.Start(net::Timer::Clock::now() + d, [this] { wake(); });
    if (ctx != nullptr) id = ctx->OnCancel([this] { wake(); });
  }
  void await_resume() {
    if (ctx != nullptr) ctx->Remove(id);
  }
  void wake() {
    timer.Cancel();
    if (waiter) std::exchange(waiter, {}).resume();
  }
};

Task<void> sleepFor(std::chrono::milliseconds d, Context* ctx = nullptr) { co_await Sleep{d, ctx}; }

[[noreturn]] __attribute__((noinline)) void failDeepInside() { throw std::runtime_error("boom"); }

Task<void> testHandler(ResponseWriter& w, Request& r) {
  const std::string& p = r.url.path;
  if (p == "/small") {
    co_await w.Write("hello");
  } else if (p == "/big") {
    std::string part(4000, 'b');
    for (int i = 0; i < 3; ++i) co_await w.Write(part);
  } else if (p == "/trailer") {
    w.Header().Set("Trailer", "X-Sum");
    w.Header().Set("Content-Type", "text/plain");
    co_await w.Write("data");
    w.Header().Set("X-Sum", "42");
    w.Header().Set("X-Ignored", "late");  // after the header block: never sent
    w.Header().Set(std::string(wire::kTrailerPrefix) + "X-Late", "7");
  } else if (p == "/throw") {
    co_await w.Write("lost");
    failDeepInside();
  } else if (p == "/wait-cancel") {
    co_await sleepFor(std::chrono::seconds(5), r.ctx);
    if (r.ctx->Done()) canceledRequests++;
  } else if (p == "/gate") {
    co_await gate.Until(r.ctx);
    co_await w.Write(r.ctx->Done() ? "canceled" : "intact");
  } else if (p == "/hijack") {
    HijackResult h = co_await w.Hijack();
    if (!h.conn) co_return;
    std::string reply = "raw:" + h.conn->buffered;
    co_await h.conn->socket.WriteAll(reply);
    IoResult again = co_await w.Write("x");
    if (again.err != MakeErrorCode(ServerError::kHijacked)) co_await h.conn->socket.WriteAll("!");
  } else if (p == "/abort") {
    // X-Length: the handler's Content-Length; X-Body: how many body bytes go before the abort.
    if (r.header.Has("X-Length")) w.Header().Set("Content-Length", std::string(r.header.Get("X-Length")));
    std::string body(std::stoul(std::string(r.header.Get("X-Body"))), 'a');
    if (!body.empty()) co_await w.Write(body);
    ErrorCode ec = co_await w.Abort();
    // The answer is over: every later call fails, and nothing more reaches the client.
    ErrorCode aborted = MakeErrorCode(ServerError::kAborted);
    IoResult again = co_await w.Write("!");
    HijackResult taken = co_await w.Hijack();
    ErrorCode twice = co_await w.Abort();
    char byte;
    IoResult read = co_await r.body->Read(std::span<char>(&byte, 1));
    if (!ec && again.err == aborted && taken.err == aborted && !taken.conn && twice == aborted && read.err == aborted) {
      abortsChecked.Bump();
    }
  } else if (p == "/complete-then-linger") {
    w.Header().Set("Content-Length", "8");
    co_await w.Write("complete");
    co_await sleepFor(std::chrono::seconds(3), r.ctx);
  } else if (p == "/length") {
    w.Header().Set("Content-Length", "3");
    IoResult tooMuch = co_await w.Write("abcd");
    co_await w.Write(tooMuch.err == MakeErrorCode(ServerError::kContentLength) ? "ab" : "??");
  } else if (p == "/nobody") {
    w.WriteHeader(204);
    IoResult res = co_await w.Write("x");
    if (res.err != MakeErrorCode(ServerError::kBodyNotAllowed)) throw std::logic_error("body allowed");
  } else if (p == "/echo") {
    std::array<char, 7> buf;
    std::string body;
    for (int i = 0; i < 100000; ++i) {
      IoResult got = co_await r.body->Read(buf);
      echoReads.Bump();
      body.append(buf.data(), got.n);
      if (got.err) break;
    }
    co_await w.Write(body);
  } else {
    w.WriteHeader(404);
  }
}

class ServeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    capture = std::make_shared<CaptureWriter>();
    log::Default().SetWriter(capture);
    Listener l;
    Error err = Listen("127.0.0.1:0", l);
    ASSERT_FALSE(err) << err.Text();
    sockaddr_in sa{};
    socklen_t len = sizeof(sa);
    getsockname(l.Fd(), reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    // Serve runs for the rest of the test process.
    std::thread([l = std::move(l)]() mutable { (void)Serve(l, testHandler, sys); }).detach();
  }

  // The server's threads run until the process ends and may still log: they get a writer that
  // outlives the capture, swapped in under the logger's lock.
  static void TearDownTestSuite() { log::Default().SetWriter(std::make_shared<log::PlainWriter>()); }

  static int dial() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    return fd;
  }

  static void sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Everything until the server closes, within the socket's deadline.
  static std::string readToClose(int fd) {
    std::string out;
    char buf[65536];
    for (int i = 0; i < 10000; ++i) {
      ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  static std::string exchange(std::string_view request) {
    int fd = dial();
    sendAll(fd, request);
    std::string out = readToClose(fd);
    ::close(fd);
    return withoutDate(out);
  }

  static std::string withoutDate(const std::string& s) {
    return std::regex_replace(s, std::regex("Date: [^\r]*\r\n"), "");
  }

  // Bytes sent on fd that the server's side has not acknowledged yet.
  static int inFlight(int fd) {
    int queued = 0, unsent = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || ::ioctl(fd, SIOCOUTQNSD, &unsent) != 0) return 0;
    return queued - unsent;
  }

  // Waits, at most 5 s, until the server's sockets are all closed.
  static bool serverSocketsClosed() {
    for (int i = 0; i < 500 && sys.OpenDescriptors() != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return sys.OpenDescriptors() == 0;
  }

  // The server's system: its calls fail where a test says so. Never destroyed: the server's
  // threads use it until the process ends.
  static inline testing::TestSystem& sys = *new testing::TestSystem;
  static inline std::shared_ptr<CaptureWriter> capture;
  static inline std::uint16_t port = 0;
};

TEST_F(ServeTest, SmallAnswerGetsLengthAndSniffedType) {
  EXPECT_EQ(exchange("GET /small HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5\r\nContent-Type: text/plain; "
            "charset=utf-8\r\n\r\nhello");
}

TEST_F(ServeTest, LargeAnswerIsChunkedForHTTP11AndCloseDelimitedForHTTP10) {
  std::string part(4000, 'b');
  std::string chunked = exchange("GET /big HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  std::string expected11 =
      "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  // The first 2 KiB are held back while the framing is open: they go out as a chunk of their own.
  expected11 += "800\r\n" + part.substr(0, 2048) + "\r\n" + "7a0\r\n" + part.substr(2048) + "\r\n";
  expected11 += "fa0\r\n" + part + "\r\n" + "fa0\r\n" + part + "\r\n0\r\n\r\n";
  EXPECT_TRUE(chunked == expected11) << chunked.substr(0, 200) << " ... " << chunked.size();

  std::string plain = exchange("GET /big HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  std::string expected10 = "HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + part + part + part;
  EXPECT_TRUE(plain == expected10) << plain.substr(0, 200) << " ... " << plain.size();
}

TEST_F(ServeTest, TrailersFollowTheLastChunk) {
  EXPECT_EQ(exchange("GET /trailer HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/plain\r\nTrailer: X-Sum\r\n"
            "Transfer-Encoding: chunked\r\n\r\n4\r\ndata\r\n0\r\nX-Sum: 42\r\nX-Late: 7\r\n\r\n");
  EXPECT_EQ(exchange("GET /trailer HTTP/1.0\r\n\r\n"),
            "HTTP/1.0 200 OK\r\nContent-Length: 4\r\nContent-Type: text/plain\r\nTrailer: X-Sum\r\n\r\ndata");
}

TEST_F(ServeTest, FailingHandlerIsLoggedWithStackAndConnectionClosed) {
  int fd = dial();
  sendAll(fd, "GET /throw HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(readToClose(fd), "");  // the answer had not reached the connection buffer
  sockaddr_in local{};
  socklen_t len = sizeof(local);
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  ::close(fd);
  std::string log = capture->Text();
  std::string who = "http: panic serving 127.0.0.1:" + std::to_string(ntohs(local.sin_port)) + ": boom\n";
  EXPECT_NE(log.find(who), std::string::npos) << log;
  EXPECT_NE(log.find("failDeepInside"), std::string::npos) << log;
  // The server goes on serving.
  EXPECT_NE(exchange("GET /small HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n").find("hello"), std::string::npos);
}

TEST_F(ServeTest, ClientShutdownFiresTheCancellationSignal) {
  int before = canceledRequests.load();
  int fd = dial();
  sendAll(fd, "GET /wait-cancel HTTP/1.1\r\nHost: a\r\n\r\n");
  ::shutdown(fd, SHUT_WR);
  std::string answer = readToClose(fd);
  ::close(fd);
  EXPECT_EQ(canceledRequests.load(), before + 1);
  EXPECT_NE(answer.find("HTTP/1.1 200 OK"), std::string::npos);
}

TEST_F(ServeTest, PipelinedBytesDoNotFireTheSignalAndAreNotLost) {
  // The second request arrives while the first handler runs, and the server has seen it before
  // the handler goes on.
  int fd = dial();
  sendAll(fd, "GET /gate HTTP/1.1\r\nHost: a\r\n\r\n");
  for (int i = 0; i < 5000 && !gate.Waiting(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(gate.Waiting());
  sendAll(fd, "GET /small HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  for (int i = 0; i < 5000 && inFlight(fd) > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  gate.Open();
  std::string answers = withoutDate(readToClose(fd));
  ::close(fd);
  EXPECT_EQ(answers,
            "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nintact"
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5\r\nContent-Type: text/plain; "
            "charset=utf-8\r\n\r\nhello");
}

TEST_F(ServeTest, HijackHandsOverSocketAndBufferedBytes) {
  EXPECT_EQ(exchange("GET /hijack HTTP/1.1\r\nHost: a\r\n\r\nextra bytes"), "raw:extra bytes");
}

// An aborted answer goes out as far as it was written, in a framing that shows the end is
// missing, and the connection closes without that end.
TEST_F(ServeTest, AbortEndsTheAnswerShort) {
  const std::string plain = "Content-Type: text/plain; charset=utf-8\r\n";
  const std::string held(2048, 'a'), rest(952, 'a');
  struct Case {
    const char* name;
    std::string request;
    std::string want;
  };
  const Case cases[] = {
      {"nothing begun", "GET /abort HTTP/1.1\r\nHost: a\r\nX-Body: 0\r\n\r\n", ""},
      {"held back, chunked without the last chunk", "GET /abort HTTP/1.1\r\nHost: a\r\nX-Body: 3\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + plain + "Transfer-Encoding: chunked\r\n\r\n3\r\naaa\r\n"},
      {"sent in part, chunked", "GET /abort HTTP/1.1\r\nHost: a\r\nX-Body: 3000\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + plain + "Transfer-Encoding: chunked\r\n\r\n800\r\n" + held + "\r\n3b8\r\n" + rest +
           "\r\n"},
      {"short of the handler's length", "GET /abort HTTP/1.1\r\nHost: a\r\nX-Body: 3\r\nX-Length: 10\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n" + plain + "\r\naaa"},
      {"delimited by the close: nothing could show the cut", "GET /abort HTTP/1.0\r\nX-Body: 3\r\n\r\n", ""},
      {"a request after it is never read",
       "GET /abort HTTP/1.1\r\nHost: a\r\nX-Body: 3\r\n\r\nGET /small HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + plain + "Transfer-Encoding: chunked\r\n\r\n3\r\naaa\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int before = abortsChecked.Get();
    EXPECT_EQ(exchange(c.request), c.want);
    // The handler checks the later calls after the close the client has seen.
    EXPECT_TRUE(abortsChecked.WaitPast(before));
    EXPECT_EQ(abortsChecked.Get(), before + 1);
  }
}

TEST_F(ServeTest, AnswerReachingItsContentLengthGoesOutBeforeTheHandlerReturns) {
  int fd = dial();
  timeval tv{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sendAll(fd, "GET /complete-then-linger HTTP/1.1\r\nHost: a\r\n\r\n");
  std::string answer;
  char buf[4096];
  for (int i = 0; i < 100 && answer.find("complete") == std::string::npos; ++i) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  EXPECT_EQ(withoutDate(answer),
            "HTTP/1.1 200 OK\r\nContent-Length: 8\r\nContent-Type: text/plain; charset=utf-8\r\n\r\ncomplete");
}

TEST_F(ServeTest, HandlerContentLengthIsKeptAndEnforced) {
  // "abcd" is refused, "ab" goes out; the answer is short of its length, so the connection ends.
  EXPECT_EQ(exchange("GET /length HTTP/1.1\r\nHost: a\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nab");
}

TEST_F(ServeTest, NoBodyFor204) {
  EXPECT_EQ(exchange("GET /nobody HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"),
            "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
}

TEST_F(ServeTest, HeadGetsHeaderOnly) {
  EXPECT_EQ(
      exchange("HEAD /small HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"),
      "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n");
}

TEST_F(ServeTest, ChunkedRequestBodyIsStreamedAndConnectionReused) {
  int fd = dial();
  int reads = echoReads.Get();
  sendAll(fd,
          "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
          "3\r\nabc\r\n");
  // The rest comes once the handler has read the first chunk.
  EXPECT_TRUE(echoReads.WaitPast(reads));
  sendAll(fd,
          "10\r\n0123456789abcdef\r\n0\r\n\r\n"
          "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\nConnection: close\r\n\r\nzz");
  std::string answers = withoutDate(readToClose(fd));
  ::close(fd);
  EXPECT_EQ(
      answers,
      "HTTP/1.1 200 OK\r\nContent-Length: 19\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nabc0123456789abcdef"
      "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nzz");
}

TEST_F(ServeTest, ListenErrorNamesAddressAndReason) {
  Listener first;
  ASSERT_FALSE(Listen("127.0.0.1:0", first));
  sockaddr_in sa{};
  socklen_t len = sizeof(sa);
  getsockname(first.Fd(), reinterpret_cast<sockaddr*>(&sa), &len);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  Listener second;
  Error inUse = Listen(addr, second);
  EXPECT_EQ(inUse.Code(), std::errc::address_in_use);
  EXPECT_EQ(inUse.Text(), "listen tcp " + addr + ": bind: address already in use");
  struct Case {
    std::string addr;
    ServerError code;
    std::string text;
  };
  const Case cases[] = {
      {":65536", ServerError::kInvalidPort, "listen tcp :65536: address 65536: invalid port"},
      {"127.0.0.1", ServerError::kMissingPortInAddress,
       "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
      {"no.such:80", ServerError::kInvalidAddress, "listen tcp no.such:80: address no.such: invalid IP address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    Error err = Listen(c.addr, second);
    EXPECT_EQ(err.Code(), c.code);
    EXPECT_EQ(err.Text(), c.text);
  }
}

// One loop per CPU while the loops' three descriptors each take at most half of what the three
// standard descriptors and the listener leave; one all the same where it leaves room for a client
// and an upstream connection; none below that.
TEST(LoopsForDescriptors, HalfOfTheLimitAtMostAndOneWhereItLeavesRoomForAProxiedConnection) {
  struct Case {
    unsigned cpus;
    std::uint64_t limit, open;
    unsigned loops;
  };
  // Under 6 CPUs the limits where the count changes; more CPUs; descriptors open below the
  // listener, which count as taken; a limit at or under what is open; 0 CPUs, taken as one.
  const Case cases[] = {{6, 5, 4, 0},          {6, 8, 4, 0},    {6, 9, 4, 1},   {6, 15, 4, 1},  {6, 16, 4, 2},
                        {6, 21, 4, 2},         {6, 22, 4, 3},   {6, 39, 4, 5},  {6, 40, 4, 6},  {6, 1024, 4, 6},
                        {6, UINT64_MAX, 4, 6}, {1, 9, 4, 1},    {1, 40, 4, 1},  {2, 40, 4, 2},  {15, 1024, 4, 15},
                        {15, 94, 4, 15},       {15, 93, 4, 14}, {6, 40, 10, 5}, {6, 14, 10, 0}, {6, 15, 10, 1},
                        {6, 4, 4, 0},          {6, 3, 4, 0},    {0, 40, 4, 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(LoopsForDescriptors(c.cpus, c.limit, c.open), c.loops)
        << c.cpus << " CPUs, limit " << c.limit << ", " << c.open << " open";
  }
}

}  // namespace
}  // namespace platform::http

namespace platform::http {
namespace {

// The server's accept, its registration of the connection, reads, writes and shutdowns fail
// once each, the first call, then the second and so on, until an exchange runs past the
// countdown. Every failure ends the connection or is retried; none leaves a socket open once its
// close is done, and the server goes on serving.
TEST_F(ServeTest, EveryFailingCallOfTheServerEndsItsConnectionCleanly) {
  using testing::TestSystem;
  struct Case {
    const char* name;
    unsigned kinds;
    int err;
  };
  const Case cases[] = {
      {"accept aborted", TestSystem::kAccept, ECONNABORTED},
      {"accept out of descriptors", TestSystem::kAccept, EMFILE},
      {"registration refused", TestSystem::kRegister, ENOMEM},
      {"read reset", TestSystem::kRead, ECONNRESET},
      {"write broken", TestSystem::kWrite, EPIPE},
      {"shutdown refused", TestSystem::kShutdown, ENOTCONN},
  };
  const std::string request = "GET /big HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  const std::string whole = exchange(request);
  ASSERT_GT(whole.size(), 12000u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool reached = false;
    for (int nth = 1; nth <= 40 && !reached; ++nth) {
      SCOPED_TRACE(nth);
      // The close of the exchange before may still be under way on the server's threads.
      ASSERT_TRUE(serverSocketsClosed());
      sys.FailNth(c.kinds, nth, c.err);
      std::string got = exchange(request);
      // A connection that failed may linger for its close; its calls until then count too.
      EXPECT_TRUE(serverSocketsClosed());
      sys.StopFailing();
      reached = sys.Seen() < nth;
      if (reached) {
        EXPECT_EQ(got, whole);
      }
      // What was sent is a prefix of the answer: a failure never garbles it.
      EXPECT_EQ(got, whole.substr(0, got.size()));
    }
    EXPECT_TRUE(reached) << "the exchange still met the failure after 40 calls";
    EXPECT_EQ(exchange(request), whole);
  }
}

}  // namespace
}  // namespace platform::http
