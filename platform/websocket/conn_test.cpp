#include "platform/websocket/conn.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <coroutine>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/handler/hijacked_conn.hpp"
#include "platform/net/loop.hpp"
#include "platform/net/socket.hpp"
#include "platform/net/task.hpp"
#include "platform/testing/loopback.hpp"
#include "platform/testing/response_writer.hpp"
#include "platform/testing/run.hpp"
#include "platform/testing/system.hpp"

namespace platform::websocket {
namespace {

using namespace std::literals;
using platform::testing::FakeWriter;

// Owed work that counts how often it was done.
struct CountingOwed final : http::Owed {
  explicit CountingOwed(int& done) : done(done) {}
  ~CountingOwed() override { ++done; }
  int& done;
};

http::Request goodRequest() {
  http::Request r;
  r.method = "GET";
  r.host = "127.0.0.1:4000";
  r.header.Add("Connection", "Upgrade");
  r.header.Add("Upgrade", "websocket");
  r.header.Add("Sec-WebSocket-Version", "13");
  r.header.Add("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
  return r;
}

// A masked client frame with FIN set.
std::string clientFrame(std::uint8_t b0, std::string_view payload, bool mask = true) {
  std::string out(1, static_cast<char>(b0));
  out.push_back(static_cast<char>((mask ? 0x80 : 0) | payload.size()));
  const char key[4] = {1, 2, 3, 4};
  if (mask) out.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i)
    out.push_back(static_cast<char>(payload[i] ^ (mask ? key[i & 3] : 0)));
  return out;
}

// Sends bytes that fit the socket buffers, without the loop.
void sendNow(net::Socket& s, std::string_view bytes) {
  ssize_t n = ::send(s.Fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ASSERT_EQ(n, static_cast<ssize_t>(bytes.size()));
}

// Bytes sent on fd that the peer has not acknowledged yet.
int inFlight(int fd) {
  int queued = 0, unsent = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || ::ioctl(fd, SIOCOUTQNSD, &unsent) != 0) return 0;
  return queued - unsent;
}

// Fills the send buffer of fd, and the peer's receive window, until a send finds no room even
// after the bytes in flight have landed. The count sent.
std::size_t fillSendBuffer(int fd) {
  std::size_t sent = 0;
  std::string chunk(64 * 1024, 'f');
  for (int round = 0; round < 200; ++round) {
    std::size_t before = sent;
    for (int i = 0; i < 1024; ++i) {
      ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    if (sent == before) return sent;
    // Acknowledgements of what landed may make room again, and a window the peer opens wider.
    for (int i = 0; i < 5000 && inFlight(fd) > 0; ++i) std::this_thread::sleep_for(1ms);
  }
  ADD_FAILURE() << "the send buffer never filled";
  return sent;
}

// Runs every coroutine to its end on loop, at most five seconds; exceptions fail the test.
void runAll(net::Loop& loop, std::vector<std::function<net::Task<void>()>> sides) {
  // One task that starts every side and ends with the last, bounded in real time by RunOn
  // whatever clock the loop keeps.
  auto all = [&]() -> net::Task<void> {
    std::size_t running = sides.size();
    std::coroutine_handle<> waiting;
    for (auto& side : sides) {
      net::Spawn(side(), [&](std::exception_ptr e) {
        if (e) {
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& ex) {
            ADD_FAILURE() << "exception: " << ex.what();
          } catch (...) {
            ADD_FAILURE() << "exception";
          }
        }
        if (--running == 0 && waiting) loop.Post([&] { waiting.resume(); });
      });
    }
    struct Last {
      std::size_t& running;
      std::coroutine_handle<>& waiting;
      bool await_ready() const { return running == 0; }
      void await_suspend(std::coroutine_handle<> h) { waiting = h; }
      void await_resume() {}
    };
    co_await Last{running, waiting};
  };
  EXPECT_NO_THROW(platform::testing::RunOn(loop, all(), 5s)) << "did not finish in time";
}

// Moves clock by d and resumes once the loop has fired what came due.
struct Advance {
  net::Loop& loop;
  platform::testing::TestSystem& clock;
  std::chrono::milliseconds d;
  bool await_ready() const { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    clock.Advance(d);
    loop.ClockMoved();
    loop.Post([h] { h.resume(); });
  }
  void await_resume() {}
};

// Waits on loop until done() holds, at most five seconds of the loop's clock.
net::Task<void> until(net::Loop& loop, const std::function<bool()>& done) {
  for (int i = 0; i < 5000 && !done(); ++i) co_await net::SleepFor(loop, 1ms);
  EXPECT_TRUE(done());
}

// Reads exactly n bytes, or what came before an error.
net::Task<std::string> readN(net::Socket& s, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    net::IoResult r = co_await s.Read(std::span<char>(out.data() + got, n - got));
    if (r.err) break;
    got += r.n;
  }
  out.resize(got);
  co_return out;
}

net::Task<void> sendAll(net::Socket& s, std::string bytes) {
  std::error_code err = co_await s.WriteAll(bytes);
  EXPECT_FALSE(err) << err.message();
}

// Everything the other side sends until it closes.
net::Task<std::string> readToEOF(net::Socket& s) {
  std::string out;
  char buf[256];
  for (int i = 0; i < 1000; ++i) {
    net::IoResult r = co_await s.Read(buf);
    out.append(buf, r.n);
    if (r.err) break;
  }
  co_return out;
}

// The next whole message or the read's failure: TryReadMessage, and between its tries the wait
// for readability.
net::Task<ReadResult> readMessage(Connection& conn) {
  for (;;) {
    ReadResult r = co_await conn.TryReadMessage();
    if (!r.wouldBlock) co_return r;
    std::error_code ec = co_await conn.WaitReadable();
    if (ec) co_return ReadResult{Opcode::kText, {}, Error(ec)};
  }
}

// A connected loopback pair on a loop of its own; `server` is the side the handshake takes over.
struct Pair {
  net::Loop loop;
  net::Socket client, server;

  explicit Pair(net::System& sys = net::System::Real()) : loop(sys) {
    platform::testing::ConnectOnLoopback(loop, client, server);
  }

  // Runs the two coroutines to their end, at most five seconds; exceptions fail the test.
  void Run(std::function<net::Task<void>()> serverSide, std::function<net::Task<void>()> clientSide) {
    runAll(loop, {std::move(serverSide), std::move(clientSide)});
  }
};

// Lets the writer hand over s, with bytes already read beyond the request and owed work.
void handOver(FakeWriter& w, net::Socket& s, std::string buffered = {}, std::unique_ptr<http::Owed> owed = {}) {
  w.conn = std::make_unique<http::HijackedConn>(http::HijackedConn{std::move(s), std::move(buffered), std::move(owed)});
}

constexpr std::string_view kSwitching =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

TEST(Upgrade, FailedCheckIsAnsweredThroughTheWriter) {
  struct Case {
    const char* name;
    std::string method;
    http::ErrorCode hijackErr;
    int status;
    std::string_view body;
    std::error_code err;
  } cases[] = {
      {"post", "POST", {}, 405, "Method Not Allowed\n", WebSocketError::kNotGet},
      {"writer cannot hand over", "GET", std::make_error_code(std::errc::operation_not_supported), 500,
       "Internal Server Error\n", WebSocketError::kNoHijack},
      {"take-over fails", "GET", std::make_error_code(std::errc::bad_file_descriptor), 500, "Internal Server Error\n",
       std::make_error_code(std::errc::bad_file_descriptor)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWriter w;
    w.hijackErr = c.hijackErr;
    http::Request r = goodRequest();
    r.method = c.method;
    UpgradeResult got;
    platform::testing::Run([&]() -> net::Task<void> { got = co_await Upgrade(w, r); }());
    EXPECT_EQ(got.conn, nullptr);
    EXPECT_EQ(got.err.Code(), c.err);
    EXPECT_EQ(got.err.Text(), c.err.message());
    EXPECT_EQ(w.codes, std::vector<int>{c.status});
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(w.header.Get("Sec-Websocket-Version"), "13");
    EXPECT_EQ(w.header.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.header.Get("X-Content-Type-Options"), "nosniff");
  }
}

TEST(Upgrade, BufferedClientBytesCloseWithoutAnswer) {
  Pair p;
  FakeWriter w;
  handOver(w, p.server, clientFrame(0x81, "early"));
  http::Request r = goodRequest();
  std::string seen = "unset";
  p.Run(
      [&]() -> net::Task<void> {
        UpgradeResult up = co_await Upgrade(w, r);
        EXPECT_EQ(up.conn, nullptr);
        EXPECT_EQ(up.err.Code(), WebSocketError::kDataBeforeHandshake);
      },
      [&]() -> net::Task<void> { seen = co_await readToEOF(p.client); });
  EXPECT_EQ(seen, "");
  EXPECT_TRUE(w.codes.empty());
  EXPECT_EQ(w.body, "");
}

TEST(Connection, ControlFramesInsideTheReadAndCloseEcho) {
  Pair p;
  FakeWriter w;
  handOver(w, p.server);
  http::Request r = goodRequest();
  std::string handshake, pongs, closeEcho;
  p.Run(
      [&]() -> net::Task<void> {
        UpgradeResult up = co_await Upgrade(w, r);
        EXPECT_FALSE(up.err) << up.err.Text();
        if (!up.conn) co_return;
        ReadResult m = co_await readMessage(*up.conn);
        EXPECT_FALSE(m.err) << m.err.Text();
        EXPECT_EQ(m.type, Opcode::kText);
        EXPECT_EQ(m.payload, "Hello world");
        Error sent = co_await up.conn->WriteJSON("\"bye\"");
        EXPECT_FALSE(sent);
        ReadResult end = co_await readMessage(*up.conn);
        EXPECT_EQ(end.err.Code(), WebSocketError::kClosed);
        EXPECT_EQ(end.err.Text(), "websocket: close 1000 (normal): done\\n");
        ReadResult again = co_await readMessage(*up.conn);
        EXPECT_EQ(again.err.Code(), end.err.Code());
        EXPECT_EQ(again.err.Text(), end.err.Text());
        Error late = co_await up.conn->WriteJSON("1");
        EXPECT_EQ(late.Code(), WebSocketError::kCloseSent);
        up.conn->Close();
      },
      [&]() -> net::Task<void> {
        handshake = co_await readN(p.client, kSwitching.size());
        // Both messages' frames and the close frame arrive in one write.
        std::string frames = clientFrame(0x89, "p1") + clientFrame(0x01, "Hello") + clientFrame(0x89, "p2") +
                             clientFrame(0x80, " world") +
                             clientFrame(0x88,
                                         "\x03\xe8"
                                         "done\n");
        co_await sendAll(p.client, frames);
        pongs = co_await readN(p.client, 8);
        std::string bye = co_await readN(p.client, 8);
        EXPECT_EQ(bye, "\x81\x06\"bye\"\n");
        closeEcho = co_await readToEOF(p.client);
      });
  EXPECT_EQ(handshake, kSwitching);
  EXPECT_EQ(pongs, "\x8a\x02p1\x8a\x02p2");
  EXPECT_EQ(closeEcho, "\x88\x02\x03\xe8");
}

TEST(Connection, ProtocolErrorAndEndOfStream) {
  struct Case {
    const char* name;
    std::string send;
    bool shutdown;
    WebSocketError code;
    std::string_view err, answer;  // the record's text, the bytes the client gets
  } cases[] = {
      {"unmasked", clientFrame(0x81, "x", false), false, WebSocketError::kProtocolError,
       "websocket: incorrect mask flag",
       "\x88\x15\x03\xea"
       "incorrect mask flag"},
      {"bad close code", clientFrame(0x88, "\x03\xed"), false, WebSocketError::kProtocolError,
       "websocket: invalid close code",
       "\x88\x14\x03\xea"
       "invalid close code"},
      {"empty close", clientFrame(0x88, ""), false, WebSocketError::kClosed, "websocket: close 1005 (no status)",
       "\x88\x00"sv},
      {"eof inside a frame", clientFrame(0x81, "abc").substr(0, 4), true, WebSocketError::kUnexpectedEOF,
       "websocket: close 1006 (abnormal closure): unexpected EOF", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    FakeWriter w;
    handOver(w, p.server);
    http::Request r = goodRequest();
    std::string answer = "unset";
    p.Run(
        [&]() -> net::Task<void> {
          UpgradeResult up = co_await Upgrade(w, r);
          EXPECT_TRUE(up.conn);
          if (!up.conn) co_return;
          ReadResult m = co_await readMessage(*up.conn);
          EXPECT_EQ(m.err.Code(), c.code);
          EXPECT_EQ(m.err.Text(), c.err);
          up.conn->Close();
        },
        [&]() -> net::Task<void> {
          std::string head = co_await readN(p.client, kSwitching.size());
          EXPECT_EQ(head, kSwitching);
          co_await sendAll(p.client, c.send);
          if (c.shutdown) ::shutdown(p.client.Fd(), SHUT_WR);
          answer = co_await readToEOF(p.client);
        });
    EXPECT_EQ(answer, c.answer);
  }
}

// Upgrades the server side of p on loop and reads the 101 answer on the client side.
std::shared_ptr<Connection> upgraded(net::Loop& loop, net::Socket& client, net::Socket& server, FakeWriter& w,
                                     http::Request& r) {
  if (!w.conn) handOver(w, server);
  std::shared_ptr<Connection> conn;
  std::string head;
  platform::testing::RunOn(loop, [&]() -> net::Task<void> {
    conn = (co_await Upgrade(w, r)).conn;
    head = co_await readN(client, kSwitching.size());
  }());
  EXPECT_EQ(head, kSwitching);
  return conn;
}

std::shared_ptr<Connection> upgraded(Pair& p, FakeWriter& w, http::Request& r) {
  return upgraded(p.loop, p.client, p.server, w, r);
}

TEST(Upgrade, WhatIsOwedForTheRequestIsDoneWhenTheConnectionEnds) {
  // Upgraded: done at the connection's Close, once; the destructor does it for one never closed.
  for (bool closes : {true, false}) {
    SCOPED_TRACE(closes);
    Pair p;
    FakeWriter w;
    int done = 0;
    handOver(w, p.server, {}, std::make_unique<CountingOwed>(done));
    http::Request r = goodRequest();
    std::shared_ptr<Connection> conn = upgraded(p, w, r);
    ASSERT_TRUE(conn);
    EXPECT_EQ(done, 0);
    if (closes) {
      conn->Close();
      EXPECT_EQ(done, 1);
      conn->Close();
    }
    conn.reset();
    EXPECT_EQ(done, 1);
  }
  // A handshake that fails after the take-over: done when the result goes, after the caller
  // has seen the failure.
  Pair p;
  FakeWriter w;
  int done = 0;
  handOver(w, p.server, clientFrame(0x81, "early"), std::make_unique<CountingOwed>(done));
  http::Request r = goodRequest();
  int doneWhenSeen = -1;
  p.Run(
      [&]() -> net::Task<void> {
        {
          UpgradeResult up = co_await Upgrade(w, r);
          EXPECT_TRUE(up.err);
          doneWhenSeen = done;
        }
        EXPECT_EQ(done, 1);
      },
      [&]() -> net::Task<void> { co_await readToEOF(p.client); });
  EXPECT_EQ(doneWhenSeen, 0);
}

TEST(Serve, MessagesInOrderAcrossIdleSpellsThenOneEndAndTheClose) {
  // The handler stops at "stop", or the client closes first.
  for (bool stops : {true, false}) {
    SCOPED_TRACE(stops);
    Pair p;
    FakeWriter w;
    int done = 0;
    handOver(w, p.server, {}, std::make_unique<CountingOwed>(done));
    http::Request r = goodRequest();
    std::shared_ptr<Connection> conn = upgraded(p, w, r);
    ASSERT_TRUE(conn);
    std::weak_ptr<Connection> watched = conn;
    std::vector<std::string> events;
    Handlers h;
    h.message = [&](const std::shared_ptr<Connection>&, ReadResult& in) -> net::Task<bool> {
      events.push_back(in.payload);
      co_return in.payload != "stop";
    };
    h.end = [&](Connection&, const Error& err) {
      events.push_back("end: " + err.Text() + ", owed done " + std::to_string(done));
    };
    h.failed = [&](std::exception_ptr) { events.push_back("failed"); };
    bool returned = false;
    std::string tail = "unset";
    p.Run(
        [&]() -> net::Task<void> {
          auto serving = Serve(std::move(conn), h);
          co_await std::move(serving);
          returned = true;
        },
        [&]() -> net::Task<void> {
          // Built before each co_await: g++ 12 mishandles temporaries inside its operand.
          std::string first = clientFrame(0x81, "a");
          std::string more = clientFrame(0x81, "b") + clientFrame(0x81, "c");
          std::string last = stops ? clientFrame(0x81, "stop") : clientFrame(0x88, "\x03\xe8");
          co_await sendAll(p.client, first);
          // Idle: the first run has returned, and the connection waits without it, yet alive.
          co_await until(p.loop, [&] { return returned && !events.empty(); });
          EXPECT_EQ(events, std::vector<std::string>{"a"});
          EXPECT_FALSE(watched.expired());
          co_await sendAll(p.client, more);
          co_await until(p.loop, [&] { return events.size() == 3; });
          co_await sendAll(p.client, last);
          tail = co_await readToEOF(p.client);
        });
    std::string end = stops ? "end: , owed done 0" : "end: websocket: close 1000 (normal), owed done 0";
    std::vector<std::string> want{"a", "b", "c"};
    if (stops) want.push_back("stop");
    want.push_back(end);
    EXPECT_EQ(events, want);
    // Closed after the end: the client saw the end of the stream (after the close echo), and
    // what was owed for the request is done.
    EXPECT_EQ(tail, stops ? "" : "\x88\x02\x03\xe8");
    EXPECT_EQ(done, 1);
    // Nothing holds the connection once its serving has ended.
    EXPECT_TRUE(watched.expired());
  }
}

// Two idle connections on one loop each find many messages in one read. Messages taken from a
// buffer cost no system call, yet each counts against the turn: in a turn, a connection handles
// at most a turn's budget of them after the one it resumed with, then lets the other have its
// turn.
TEST(Serve, ConnectionsWithMessagesBufferedTakeTurns) {
  net::Loop loop;
  constexpr int kMessages = 3 * net::Loop::kTurnBudget;
  struct Side {
    net::Socket client, server;
    FakeWriter w;
    std::shared_ptr<Connection> conn;
    int fd = -1;  // the served side's
  } sides[2];
  std::string burst;
  for (int i = 0; i < kMessages; ++i) burst += clientFrame(0x81, "m");
  for (Side& side : sides) {
    platform::testing::ConnectOnLoopback(loop, side.client, side.server);
    side.fd = side.server.Fd();
    http::Request r = goodRequest();
    side.conn = upgraded(loop, side.client, side.server, side.w, r);
    ASSERT_TRUE(side.conn);
  }
  std::string order;  // which connection each handled message came from
  Handlers h;
  h.message = [&](const std::shared_ptr<Connection>& from, ReadResult&) -> net::Task<bool> {
    order += from == sides[0].conn ? 'A' : 'B';
    co_return true;
  };
  h.end = [](Connection&, const Error&) {};
  h.failed = [](std::exception_ptr) { ADD_FAILURE() << "an exception escaped"; };
  // Both wait idle when their bursts come, so that the loop learns of both at once.
  runAll(loop, {[&]() -> net::Task<void> { co_await Serve(sides[0].conn, h); },
                [&]() -> net::Task<void> { co_await Serve(sides[1].conn, h); },
                [&]() -> net::Task<void> {
                  for (Side& side : sides) sendNow(side.client, burst);
                  // Both bursts are in before the loop looks again.
                  for (Side& side : sides) {
                    pollfd in{side.fd, POLLIN, 0};
                    EXPECT_EQ(::poll(&in, 1, 5000), 1);
                  }
                  co_await until(loop, [&] { return order.size() == 2 * kMessages; });
                }});
  ASSERT_EQ(order.size(), 2u * kMessages) << order;
  std::size_t longest = 0;
  for (std::size_t i = 0, run = 0; i < order.size(); ++i) {
    run = i > 0 && order[i] == order[i - 1] ? run + 1 : 1;
    // A run that reaches the end of the other's messages may go on.
    if (order.find(order[i] == 'A' ? 'B' : 'A', i) != std::string::npos) longest = std::max(longest, run);
  }
  EXPECT_LE(longest, static_cast<std::size_t>(net::Loop::kTurnBudget) + 1) << order;
  for (Side& side : sides) side.conn->Close();
}

TEST(Connection, ParkHoldsTheConnectionUntilBytesComeAndNothingWhileTheyAreThere) {
  Pair p;
  FakeWriter w;
  http::Request r = goodRequest();
  std::shared_ptr<Connection> conn = upgraded(p, w, r);
  ASSERT_TRUE(conn);
  std::weak_ptr<Connection> watched = conn;
  std::vector<std::string> got;
  Handlers h;
  h.message = [&](const std::shared_ptr<Connection>&, ReadResult& in) -> net::Task<bool> {
    got.push_back(in.payload);
    co_return false;
  };
  h.end = [](Connection&, const Error&) {};
  bool parked = false;
  p.Run(
      [&]() -> net::Task<void> {
        // Not yet read to its end: readable as far as the loop knows, so nothing is kept.
        EXPECT_FALSE(Connection::Park(conn, h));
        EXPECT_TRUE(conn);
        EXPECT_TRUE((co_await conn->TryReadMessage()).wouldBlock);
        parked = Connection::Park(conn, h);
        EXPECT_FALSE(conn);
      },
      [&]() -> net::Task<void> {
        EXPECT_TRUE(parked);
        EXPECT_FALSE(watched.expired());
        std::string message = clientFrame(0x81, "a");
        co_await sendAll(p.client, message);
        co_await readToEOF(p.client);
      });
  EXPECT_EQ(got, std::vector<std::string>{"a"});
  EXPECT_TRUE(watched.expired());
}

TEST(Connection, TryReadMessageKeepsAPartialFrameUntilTheWaitSaysMoreCame) {
  Pair p;
  FakeWriter w;
  http::Request r = goodRequest();
  std::shared_ptr<Connection> conn = upgraded(p, w, r);
  ASSERT_TRUE(conn);
  std::string frame = clientFrame(0x81, "split message");
  sendNow(p.client, frame.substr(0, 5));
  bool blockedOnHalf = false;
  std::string got;
  p.Run(
      [&]() -> net::Task<void> {
        ReadResult half = co_await conn->TryReadMessage();
        blockedOnHalf = half.wouldBlock && !half.err;
        // Tells the client that the first half has been read.
        co_await conn->WriteJSON("1");
        for (int i = 0; i < 100; ++i) {
          std::error_code ec = co_await conn->WaitReadable();
          EXPECT_FALSE(ec);
          ReadResult m = co_await conn->TryReadMessage();
          EXPECT_FALSE(m.err) << m.err.Text();
          if (m.err || !m.wouldBlock) {
            got = m.payload;
            break;
          }
        }
        conn->Close();
      },
      [&]() -> net::Task<void> {
        std::string note = co_await readN(p.client, 4);
        EXPECT_EQ(note,
                  "\x81\x02"
                  "1\n");
        std::string rest = frame.substr(5);
        co_await sendAll(p.client, rest);
        co_await readToEOF(p.client);
      });
  EXPECT_TRUE(blockedOnHalf);
  EXPECT_EQ(got, "split message");
}

TEST(Connection, BytesLeftInTheScratchBufferSurviveAnotherConnectionsRead) {
  // Two connections on one thread. A's ping makes it await the pong with its text frame still
  // unread (A's send buffer is full, so the pong has to wait); B reads meanwhile, into the same
  // per-thread buffer.
  Pair a;
  net::Socket bClient, bServer;
  platform::testing::ConnectOnLoopback(a.loop, bClient, bServer);
  FakeWriter aw, bw;
  http::Request r = goodRequest();
  int aFd = a.server.Fd(), bFd = bServer.Fd();
  std::shared_ptr<Connection> aConn = upgraded(a, aw, r);
  std::shared_ptr<Connection> bConn = upgraded(a.loop, bClient, bServer, bw, r);
  ASSERT_TRUE(aConn && bConn);
  // Sent first: a segment from the client would advertise a wider window, making room again.
  sendNow(a.client, clientFrame(0x89, "p") + clientFrame(0x81, "from A") + clientFrame(0x81, "A again") +
                        clientFrame(0x81, "A's last"));
  std::size_t filler = fillSendBuffer(aFd);
  sendNow(bClient, clientFrame(0x81, "from B, longer than A's"));
  // B's bytes are there before the sides start, so B reads while A waits, however loaded the
  // machine.
  pollfd ready{bFd, POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 5000), 1);
  std::string aGot, bGot, pong;
  bool bFirst = false;
  runAll(a.loop, {
                     [&]() -> net::Task<void> {
                       aGot = (co_await readMessage(*aConn)).payload;
                       bFirst = !bGot.empty();
                       // The rest of A's bytes were moved out of the buffer: each frame once.
                       aGot += "|" + (co_await readMessage(*aConn)).payload;
                       aGot += "|" + (co_await readMessage(*aConn)).payload;
                     },
                     [&]() -> net::Task<void> { bGot = (co_await readMessage(*bConn)).payload; },
                     [&]() -> net::Task<void> {
                       std::string skipped = co_await readN(a.client, filler);
                       EXPECT_EQ(skipped.size(), filler);
                       pong = co_await readN(a.client, 3);
                     },
                 });
  EXPECT_TRUE(bFirst);
  EXPECT_EQ(aGot, "from A|A again|A's last");
  EXPECT_EQ(bGot, "from B, longer than A's");
  EXPECT_EQ(pong, "\x8a\x01p");
}

TEST(Connection, APongThatCannotGoOutInASecondLeavesTheReadGoing) {
  // The client reads nothing: the pong waits for room until its deadline, one second of the
  // loop's clock, and the message after the ping still arrives. Sends after that fail with the
  // timeout.
  platform::testing::TestSystem clock{platform::testing::TestSystem::ClockByHand{}};
  Pair p(clock);
  FakeWriter w;
  http::Request r = goodRequest();
  int fd = p.server.Fd();
  std::shared_ptr<Connection> conn = upgraded(p, w, r);
  ASSERT_TRUE(conn);
  // Sent first: a segment from the client would advertise a wider window, making room again.
  sendNow(p.client, clientFrame(0x89, "p") + clientFrame(0x81, "after"));
  fillSendBuffer(fd);
  ReadResult m;
  bool read = false, beforeDeadline = true;
  Error late;
  runAll(p.loop, {[&]() -> net::Task<void> {
                    m = co_await readMessage(*conn);
                    read = true;
                    late = co_await conn->WriteJSON("1");
                  },
                  [&]() -> net::Task<void> {
                    co_await Advance{p.loop, clock, 999ms};
                    co_await Advance{p.loop, clock, 0ms};
                    beforeDeadline = !read;
                    co_await Advance{p.loop, clock, 1ms};
                    for (int i = 0; i < 10 && !read; ++i) co_await Advance{p.loop, clock, 0ms};
                  }});
  EXPECT_TRUE(beforeDeadline) << "the message came before the pong's deadline";
  EXPECT_FALSE(m.err) << m.err.Text();
  EXPECT_EQ(m.payload, "after");
  EXPECT_EQ(late.Code(), WebSocketError::kControlDeadline);
}

}  // namespace
}  // namespace platform::websocket

namespace platform::websocket {
namespace {

// The served connection's reads and writes fail once each, the first, then the second and so on,
// until a run of messages no longer meets the failure. Each failure ends the connection with one
// end, does what was owed, and leaves nothing holding it.
TEST(Serve, EveryFailingReadOrWriteEndsTheConnectionOnce) {
  struct Case {
    const char* name;
    unsigned kinds;
    int err;
  };
  const Case cases[] = {
      {"read reset", platform::testing::TestSystem::kRead, ECONNRESET},
      {"write broken", platform::testing::TestSystem::kWrite, EPIPE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool reached = false;
    for (int nth = 1; nth <= 40 && !reached; ++nth) {
      SCOPED_TRACE(nth);
      platform::testing::TestSystem sys;
      Pair p(sys);
      FakeWriter w;
      int done = 0;
      handOver(w, p.server, {}, std::make_unique<CountingOwed>(done));
      http::Request r = goodRequest();
      std::shared_ptr<Connection> conn = upgraded(p, w, r);
      ASSERT_TRUE(conn);
      std::weak_ptr<Connection> watched = conn;
      // The client's side goes by plain system calls, which the countdown does not count.
      sendNow(p.client, clientFrame(0x81, "a") + clientFrame(0x89, "p") + clientFrame(0x81, "b"));
      ::shutdown(p.client.Fd(), SHUT_WR);
      int ends = 0, messages = 0;
      Handlers h;
      h.message = [&](const std::shared_ptr<Connection>& from, ReadResult& in) -> net::Task<bool> {
        ++messages;
        Error err = co_await from->WriteMessage(Opcode::kText, in.payload);
        co_return !err;
      };
      h.end = [&](Connection&, const Error&) { ++ends; };
      h.failed = [&](std::exception_ptr) { ADD_FAILURE() << "an exception escaped"; };
      sys.FailNth(c.kinds, nth, c.err);
      p.Run([&]() -> net::Task<void> { co_await Serve(std::move(conn), h); }, [&]() -> net::Task<void> { co_return; });
      // Run again until every idle spell has ended.
      for (int i = 0; i < 50 && !watched.expired(); ++i) {
        p.Run([&]() -> net::Task<void> { co_await net::SleepFor(p.loop, 1ms); },
              [&]() -> net::Task<void> { co_return; });
      }
      sys.StopFailing();
      reached = !sys.Fired();
      EXPECT_EQ(ends, 1);
      EXPECT_EQ(done, 1);
      EXPECT_TRUE(watched.expired());
      EXPECT_EQ(p.loop.Registered(), 1u);  // the client's side alone
      if (reached) {
        EXPECT_EQ(messages, 2);
      }
    }
    EXPECT_TRUE(reached) << "the connection still met the failure after 40 calls";
  }
}

}  // namespace
}  // namespace platform::websocket
