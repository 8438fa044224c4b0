/*
 * Runs a Client against a loopback upstream over real sockets and checks when its idle connections
 * are reused, closed, reset or taken over by another thread. In all tests but the last, the
 * upstream and the exchanges are coroutines on one io_context, so they take turns at each co_await
 * and what the upstream counted is checked after a sleep that lets it run. Those tests end by
 * stopping the context; run_for bounds a hang, and a flag or count set just before the stop tells
 * success from running out of time.
 */
#include "platform/http/client.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace platform::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
// Operations awaited with this give their error code as a value instead of throwing, so a closed
// connection is an ordinary branch in the coroutines below.
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

// Completion handler for co_spawn: an exception that escapes a coroutine comes out of the
// io_context's run call instead of being lost.
void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

// An upstream on a loopback port that answers every request "ok" and counts its connections.
class Upstream {
 public:
  // Port 0 lets the system pick a free port, so hostPort can be filled in only once the acceptor
  // is bound.
  explicit Upstream(asio::io_context& io) : io(io), acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    hostPort = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    asio::co_spawn(io, accept(), rethrow);
  }
  ~Upstream() {
    ErrorCode ignored;
    acceptor.close(ignored);
  }

  std::string hostPort;
  // Read from other threads while the upstream's own runs.
  std::atomic<int> accepted = 0;
  // Counts each connection whose read failed, resets included: one reset raises both this and
  // resetByProxy.
  std::atomic<int> closedByProxy = 0;
  std::atomic<int> resetByProxy = 0;

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kToken);
      if (ec) co_return;
      ++accepted;
      // The socket moves into the coroutine's frame, so it closes when serve returns, and
      // accepting goes on meanwhile.
      asio::co_spawn(io, serve(std::move(socket)), rethrow);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    std::string buf;
    for (;;) {
      auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buf), "\r\n\r\n", kToken);
      if (ec) {
        ++closedByProxy;
        if (ec == asio::error::connection_reset) ++resetByProxy;
        co_return;
      }
      // n counts through the blank line, while buf may already hold bytes after it: kHead alone
      // gives n = 27 and leaves buf empty.
      buf.erase(0, n);
      auto [werr, written] = co_await asio::async_write(socket, asio::buffer(kAnswer), kToken);
      (void)written;
      if (werr) co_return;
    }
  }

  static constexpr std::string_view kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  asio::io_context& io;
  tcp::acceptor acceptor;
};

constexpr std::string_view kHead = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";

// Runs one exchange; reads the body to its end unless abandon is set.
asio::awaitable<void> roundTrip(Client& client, const std::string& hostPort, bool abandon = false) {
  ClientRequest req;
  req.hostPort = hostPort;
  req.head = kHead;
  ClientResponse resp;
  Error err = co_await client.Do(req, resp);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(resp.status, 200);
  // The end is expected as a piece of its own after the data, hence two reads. An abandoned answer
  // is closed with its body unread.
  if (!abandon) {
    auto piece = co_await resp.Read();
    EXPECT_EQ(piece.data, "ok");
    piece = co_await resp.Read();
    EXPECT_TRUE(piece.end);
    EXPECT_FALSE(piece.err);
  }
  co_await resp.Close();
}

asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  auto [ec] = co_await t.async_wait(kToken);
  (void)ec;
}

TEST(Client, IdleConnectionsCloseAfterTheIdleTime) {
  asio::io_context io;
  Upstream up(io);
  ClientSettings settings;
  settings.idleTimeout = 100ms;
  Client client(settings);
  bool finished = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await roundTrip(client, up.hostPort);
    co_await roundTrip(client, up.hostPort);
    EXPECT_EQ(up.accepted, 1);  // reused while idle
    EXPECT_EQ(client.IdleCount(), 1u);
    // Frees the thread for the idle timer, due after 100 ms, and then for the upstream's read to
    // see the close.
    co_await sleepFor(400ms);
    EXPECT_EQ(client.IdleCount(), 0u);
    EXPECT_EQ(up.closedByProxy, 1);
    co_await roundTrip(client, up.hostPort);
    EXPECT_EQ(up.accepted, 2);
    finished = true;
    // The upstream's accept is still pending, so without this run_for would last its full 5 s.
    io.stop();
  }, rethrow);
  io.run_for(5s);
  EXPECT_TRUE(finished);
}

TEST(Client, AnAbandonedAnswerClosesItsConnection) {
  asio::io_context io;
  Upstream up(io);
  Client client;
  bool finished = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await roundTrip(client, up.hostPort, true);
    EXPECT_EQ(client.IdleCount(), 0u);
    co_await sleepFor(100ms);
    EXPECT_EQ(up.closedByProxy, 1);
    finished = true;
    io.stop();
  }, rethrow);
  io.run_for(5s);
  EXPECT_TRUE(finished);
}


TEST(Client, AConnectionUsedAgainIsNotClosedByTheTimerOfAnEarlierIdleSpell) {
  asio::io_context io;
  Upstream up(io);
  ClientSettings settings;
  settings.idleTimeout = 400ms;
  Client client(settings);
  bool finished = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await roundTrip(client, up.hostPort);
    co_await sleepFor(250ms);
    co_await roundTrip(client, up.hostPort);
    // 500 ms since the connection first went idle, 250 ms since it last did.
    co_await sleepFor(250ms);
    EXPECT_EQ(client.IdleCount(), 1u);
    EXPECT_EQ(up.closedByProxy, 0);
    // The last idle spell began at about 250 ms and ends at about 650 ms; this sleep lasts until
    // about 1100 ms.
    co_await sleepFor(600ms);
    EXPECT_EQ(client.IdleCount(), 0u);
    EXPECT_EQ(up.closedByProxy, 1);
    EXPECT_EQ(up.accepted, 1);
    finished = true;
    io.stop();
  }, rethrow);
  io.run_for(5s);
  EXPECT_TRUE(finished);
}

TEST(Client, AConnectionThePoolHasNoRoomForEndsWithAReset) {
  asio::io_context io;
  Upstream up(io);
  Client client;
  int done = 0;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await roundTrip(client, up.hostPort);
      // Only the last exchange to finish waits and stops the context. A plain int will do, as all
      // three run on one thread.
      if (++done < 3) co_return;
      co_await sleepFor(100ms);
      io.stop();
    }, rethrow);
  }
  io.run_for(5s);
  EXPECT_EQ(done, 3);
  EXPECT_EQ(up.accepted, 3);
  EXPECT_EQ(client.IdleCount(), 2u);
  EXPECT_EQ(up.closedByProxy, 1);
  EXPECT_EQ(up.resetByProxy, 1);
}

// One I/O thread with its own io_context, as the server runs them.
class IoThread {
 public:
  // The guard keeps run from returning while there is no work. The thread is the last member, so
  // it starts after the context and guard exist.
  IoThread() : guard(io.get_executor()), thread([this] { io.run(); }) {}
  ~IoThread() { Stop(); }
  void Stop() {
    guard.reset();
    io.stop();
    // Stop may be called by the test and again by the destructor; the second call finds nothing to
    // join.
    if (thread.joinable()) thread.join();
  }
  // Runs fn's coroutine on this thread and waits for its end, at most 5 s.
  void Run(std::function<asio::awaitable<void>()> fn) {
    // Shared with the completion handler, which may still run after a timed-out wait has made Run
    // return.
    auto done = std::make_shared<std::promise<void>>();
    asio::co_spawn(io, fn(), [done](std::exception_ptr e) {
      if (e) {
        done->set_exception(e);
      } else {
        done->set_value();
      }
    });
    auto f = done->get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    f.get();
  }

  asio::io_context io;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::thread thread;
};

TEST(Client, AConnectionOpenedOnOneThreadServesAnotherAfterTheFirstStopped) {
  IoThread upstreamThread, first, second;
  auto up = std::make_unique<Upstream>(upstreamThread.io);
  Client client;
  first.Run([&] { return roundTrip(client, up->hostPort); });
  EXPECT_EQ(client.IdleCount(), 1u);
  // Completions of a socket still tied to the stopped thread's io_context would never run.
  first.Stop();
  second.Run([&] { return roundTrip(client, up->hostPort); });
  // Shows that the connection, once moved to the second thread, went back to the pool and serves
  // again there.
  second.Run([&] { return roundTrip(client, up->hostPort); });
  EXPECT_EQ(up->accepted, 1);
  EXPECT_EQ(client.IdleCount(), 1u);
  // The thread is joined first, so that nothing is using the acceptor when the upstream is
  // destroyed.
  upstreamThread.Stop();
  up.reset();
}

}  // namespace
}  // namespace platform::http
