#include "platform/websocket/conn.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/http/conn.hpp"
#include "platform/websocket/serve.hpp"

namespace platform::websocket {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::literals;

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// A response writer that records what the handshake writes and hands over a given socket.
class FakeWriter final : public http::ResponseWriter {
 public:
  http::Header& Header() override { return header; }
  asio::awaitable<http::IoResult> Write(std::string_view bytes) override {
    if (!status) status = 200;
    body.append(bytes);
    co_return http::IoResult{bytes.size(), {}};
  }
  void WriteHeader(int code) override {
    if (!status) status = code;
  }
  asio::awaitable<http::HijackResult> Hijack() override {
    http::HijackResult out;
    if (hijackErr) {
      out.err = hijackErr;
      co_return out;
    }
    out.conn = std::make_unique<http::HijackedConn>(http::HijackedConn{std::move(*socket), buffered, {}, std::move(owed)});
    co_return out;
  }

  http::Header header;
  int status = 0;
  std::string body;
  http::ErrorCode hijackErr;
  tcp::socket* socket = nullptr;
  std::string buffered;
  std::unique_ptr<http::Owed> owed;  // handed over with the connection
};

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
  for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(static_cast<char>(payload[i] ^ (mask ? key[i & 3] : 0)));
  return out;
}

// A connected loopback pair; `server` is the side the handshake takes over.
struct Pair {
  asio::io_context io;
  tcp::socket client{io};
  tcp::socket server{io};

  Pair() {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
  }

  // Runs the two coroutines to their end, at most five seconds; exceptions fail the test.
  void Run(std::function<asio::awaitable<void>()> serverSide, std::function<asio::awaitable<void>()> clientSide) {
    auto rethrow = [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    };
    asio::co_spawn(io, serverSide, rethrow);
    asio::co_spawn(io, clientSide, rethrow);
    io.run_for(5s);
    EXPECT_TRUE(io.stopped()) << "did not finish in time";
  }

  // Reads exactly n bytes from the client side.
  asio::awaitable<std::string> Read(std::size_t n) {
    std::string out(n, '\0');
    auto [ec, got] = co_await asio::async_read(client, asio::buffer(out), kAsTuple);
    out.resize(got);
    co_return out;
  }

  asio::awaitable<void> Send(std::string bytes) {
    auto [ec, n] = co_await asio::async_write(client, asio::buffer(bytes), kAsTuple);
    EXPECT_FALSE(ec) << ec.message();
    (void)n;
  }

  // Everything the server side sends until it closes.
  asio::awaitable<std::string> ReadToEOF() {
    std::string out;
    char buf[256];
    for (int i = 0; i < 1000; ++i) {
      auto [ec, n] = co_await client.async_read_some(asio::buffer(buf), kAsTuple);
      out.append(buf, n);
      if (ec) break;
    }
    co_return out;
  }
};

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
    std::string_view text;
  } cases[] = {
      {"post", "POST", {}, 405, "Method Not Allowed\n",
       "websocket: the client is not using the websocket protocol: request method is not GET"},
      {"writer cannot hand over", "GET", asio::error::operation_not_supported, 500, "Internal Server Error\n",
       "websocket: the response writer does not support taking over the connection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    FakeWriter w;
    w.hijackErr = c.hijackErr;
    http::Request r = goodRequest();
    r.method = c.method;
    UpgradeResult got;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await Upgrade(w, r); },
                   [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
    io.run_for(5s);
    EXPECT_EQ(got.conn, nullptr);
    EXPECT_EQ(got.err.Text(), c.text);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(w.header.Get("Sec-Websocket-Version"), "13");
    EXPECT_EQ(w.header.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.header.Get("X-Content-Type-Options"), "nosniff");
  }
}

TEST(Upgrade, BufferedClientBytesCloseWithoutAnswer) {
  Pair p;
  FakeWriter w;
  w.socket = &p.server;
  w.buffered = clientFrame(0x81, "early");
  http::Request r = goodRequest();
  std::string seen;
  p.Run(
      [&]() -> asio::awaitable<void> {
        UpgradeResult up = co_await Upgrade(w, r);
        EXPECT_EQ(up.conn, nullptr);
        EXPECT_EQ(up.err.Text(), "websocket: client sent data before handshake is complete");
      },
      [&]() -> asio::awaitable<void> { seen = co_await p.ReadToEOF(); });
  EXPECT_EQ(seen, "");
  EXPECT_EQ(w.status, 0);
}

TEST(Conn, ControlFramesInsideTheReadAndCloseEcho) {
  Pair p;
  FakeWriter w;
  w.socket = &p.server;
  http::Request r = goodRequest();
  std::string handshake, pongs, closeEcho;
  p.Run(
      [&]() -> asio::awaitable<void> {
        UpgradeResult up = co_await Upgrade(w, r);
        EXPECT_FALSE(up.err) << up.err.Text();
        if (!up.conn) co_return;
        ReadResult m = co_await up.conn->ReadMessage();
        EXPECT_FALSE(m.err) << m.err.Text();
        EXPECT_EQ(m.type, Opcode::kText);
        EXPECT_EQ(m.payload, "Hello world");
        Error sent = co_await up.conn->WriteJSON("\"bye\"");
        EXPECT_FALSE(sent);
        ReadResult end = co_await up.conn->ReadMessage();
        EXPECT_EQ(end.err.Text(), "websocket: close 1000 (normal): done\\n");
        ReadResult again = co_await up.conn->ReadMessage();
        EXPECT_EQ(again.err.Text(), end.err.Text());
        Error late = co_await up.conn->WriteJSON("1");
        EXPECT_EQ(late.Text(), "websocket: close sent");
        up.conn->Close();
      },
      [&]() -> asio::awaitable<void> {
        handshake = co_await p.Read(kSwitching.size());
        // Both messages' frames and the close frame arrive in one write.
        co_await p.Send(clientFrame(0x89, "p1") + clientFrame(0x01, "Hello") + clientFrame(0x89, "p2") +
                        clientFrame(0x80, " world") + clientFrame(0x88, "\x03\xe8" "done\n"));
        pongs = co_await p.Read(8);
        std::string bye = co_await p.Read(8);
        EXPECT_EQ(bye, "\x81\x06\"bye\"\n");
        closeEcho = co_await p.ReadToEOF();
      });
  EXPECT_EQ(handshake, kSwitching);
  EXPECT_EQ(pongs, "\x8a\x02p1\x8a\x02p2");
  EXPECT_EQ(closeEcho, "\x88\x02\x03\xe8");
}

TEST(Conn, ProtocolErrorAndEndOfStream) {
  struct Case {
    const char* name;
    std::string send;
    bool shutdown;
    std::string_view err, answer;
  } cases[] = {
      {"unmasked", clientFrame(0x81, "x", false), false, "websocket: incorrect mask flag",
       "\x88\x15\x03\xea" "incorrect mask flag"},
      {"bad close code", clientFrame(0x88, "\x03\xed"), false, "websocket: invalid close code",
       "\x88\x14\x03\xea" "invalid close code"},
      {"empty close", clientFrame(0x88, ""), false, "websocket: close 1005 (no status)", "\x88\x00"sv},
      {"eof inside a frame", clientFrame(0x81, "abc").substr(0, 4), true,
       "websocket: close 1006 (abnormal closure): unexpected EOF", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    FakeWriter w;
    w.socket = &p.server;
    http::Request r = goodRequest();
    std::string answer;
    p.Run(
        [&]() -> asio::awaitable<void> {
          UpgradeResult up = co_await Upgrade(w, r);
          if (!up.conn) co_return;
          ReadResult m = co_await up.conn->ReadMessage();
          EXPECT_EQ(m.err.Text(), c.err);
          up.conn->Close();
        },
        [&]() -> asio::awaitable<void> {
          std::string head = co_await p.Read(kSwitching.size());
          co_await p.Send(c.send);
          if (c.shutdown) p.client.shutdown(tcp::socket::shutdown_send);
          answer = co_await p.ReadToEOF();
        });
    EXPECT_EQ(answer, c.answer);
  }
}

// Upgrades the server side of p on p.io and reads the 101 answer on the client side.
std::shared_ptr<Conn> upgraded(Pair& p, FakeWriter& w, http::Request& r) {
  w.socket = &p.server;
  std::shared_ptr<Conn> conn;
  asio::co_spawn(p.io, [&]() -> asio::awaitable<void> { conn = (co_await Upgrade(w, r)).conn; },
                 [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  p.io.run_for(5s);
  p.io.restart();
  std::string head(kSwitching.size(), '\0');
  asio::read(p.client, asio::buffer(head));
  EXPECT_EQ(head, kSwitching);
  return conn;
}

TEST(Upgrade, WhatIsOwedForTheRequestIsDoneWhenTheConnectionEnds) {
  // Upgraded: done at the connection's Close, once; the destructor does it for one never closed.
  for (bool closes : {true, false}) {
    SCOPED_TRACE(closes);
    Pair p;
    FakeWriter w;
    int done = 0;
    w.owed = std::make_unique<CountingOwed>(done);
    http::Request r = goodRequest();
    std::shared_ptr<Conn> conn = upgraded(p, w, r);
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
  w.owed = std::make_unique<CountingOwed>(done);
  w.socket = &p.server;
  w.buffered = clientFrame(0x81, "early");
  http::Request r = goodRequest();
  int doneWhenSeen = -1;
  p.Run(
      [&]() -> asio::awaitable<void> {
        {
          UpgradeResult up = co_await Upgrade(w, r);
          EXPECT_TRUE(up.err);
          doneWhenSeen = done;
        }
        EXPECT_EQ(done, 1);
      },
      [&]() -> asio::awaitable<void> { co_await p.ReadToEOF(); });
  EXPECT_EQ(doneWhenSeen, 0);
}

TEST(Serve, MessagesInOrderAcrossIdleSpellsThenOneEndAndTheClose) {
  // The handler stops at "stop", or the client closes first.
  for (bool stops : {true, false}) {
    SCOPED_TRACE(stops);
    Pair p;
    FakeWriter w;
    int done = 0;
    w.owed = std::make_unique<CountingOwed>(done);
    http::Request r = goodRequest();
    std::shared_ptr<Conn> conn = upgraded(p, w, r);
    ASSERT_TRUE(conn);
    std::vector<std::string> events;
    Handlers h;
    h.message = [&](const std::shared_ptr<Conn>&, ReadResult& in) -> asio::awaitable<bool> {
      events.push_back(in.payload);
      co_return in.payload != "stop";
    };
    h.end = [&](Conn&, const Error& err) {
      events.push_back("end: " + err.Text() + ", owed done " + std::to_string(done));
    };
    h.failed = [&](std::exception_ptr) { events.push_back("failed"); };
    bool returned = false;
    std::string tail;
    p.Run(
        [&]() -> asio::awaitable<void> {
          auto serving = Serve(std::move(conn), h);
          co_await std::move(serving);
          returned = true;
        },
        [&]() -> asio::awaitable<void> {
          // Built before each co_await: g++ 12 mishandles temporaries inside its operand.
          std::string first = clientFrame(0x81, "a");
          std::string more = clientFrame(0x81, "b") + clientFrame(0x81, "c");
          std::string last = stops ? clientFrame(0x81, "stop") : clientFrame(0x88, "\x03\xe8");
          co_await p.Send(first);
          // Idle: the first run has returned, and the connection waits without it.
          asio::steady_timer idle(p.io, 20ms);
          co_await idle.async_wait(kAsTuple);
          EXPECT_TRUE(returned);
          co_await p.Send(more);
          idle.expires_after(20ms);
          co_await idle.async_wait(kAsTuple);
          co_await p.Send(last);
          tail = co_await p.ReadToEOF();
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
  }
}

TEST(Conn, TryReadMessageKeepsAPartialFrameUntilTheWaitSaysMoreCame) {
  Pair p;
  FakeWriter w;
  http::Request r = goodRequest();
  std::shared_ptr<Conn> conn = upgraded(p, w, r);
  ASSERT_TRUE(conn);
  std::string frame = clientFrame(0x81, "split message");
  asio::write(p.client, asio::buffer(frame.substr(0, 5)));
  bool blockedOnHalf = false;
  std::string got;
  p.Run(
      [&]() -> asio::awaitable<void> {
        ReadResult half = co_await conn->TryReadMessage();
        blockedOnHalf = half.wouldBlock && !half.err;
        // Tells the client that the first half has been read.
        co_await conn->WriteJSON("1");
        for (int i = 0; i < 100; ++i) {
          auto [ec] = co_await conn->AsyncWaitReadable(kAsTuple);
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
      [&]() -> asio::awaitable<void> {
        std::string note = co_await p.Read(4);
        EXPECT_EQ(note, "\x81\x02" "1\n");
        co_await p.Send(frame.substr(5));
        co_await p.ReadToEOF();
      });
  EXPECT_TRUE(blockedOnHalf);
  EXPECT_EQ(got, "split message");
}

TEST(Conn, BytesLeftInTheScratchBufferSurviveAnotherConnectionsRead) {
  // Two connections on one thread. A's ping makes it await the pong with its text frame still
  // unread; B reads meanwhile, into the same per-thread buffer.
  Pair a;
  tcp::acceptor acceptor(a.io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket bClient(a.io), bServer(a.io);
  bClient.connect(acceptor.local_endpoint());
  acceptor.accept(bServer);
  FakeWriter aw, bw;
  http::Request r = goodRequest();
  std::shared_ptr<Conn> aConn = upgraded(a, aw, r);
  std::swap(a.client, bClient);
  std::swap(a.server, bServer);
  std::shared_ptr<Conn> bConn = upgraded(a, bw, r);
  std::swap(a.client, bClient);
  ASSERT_TRUE(aConn && bConn);
  asio::write(a.client, asio::buffer(clientFrame(0x89, "p") + clientFrame(0x81, "from A")));
  asio::write(bClient, asio::buffer(clientFrame(0x81, "from B, longer than A's")));
  std::string aGot, bGot;
  auto rethrow = [](std::exception_ptr e) { if (e) std::rethrow_exception(e); };
  asio::co_spawn(a.io, [&]() -> asio::awaitable<void> { aGot = (co_await aConn->ReadMessage()).payload; }, rethrow);
  asio::co_spawn(a.io, [&]() -> asio::awaitable<void> { bGot = (co_await bConn->ReadMessage()).payload; }, rethrow);
  a.io.run_for(5s);
  EXPECT_EQ(aGot, "from A");
  EXPECT_EQ(bGot, "from B, longer than A's");
  std::string pong(3, '\0');
  asio::read(a.client, asio::buffer(pong));
  EXPECT_EQ(pong, "\x8a\x01p");
}

}  // namespace
}  // namespace platform::websocket
