#include "platform/http/client/client.hpp"

#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstddef>
#include <exception>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http/client/client_test_upstream.hpp"
#include "platform/net/loop.hpp"
#include "platform/net/task.hpp"
#include "platform/testing/run.hpp"
#include "platform/testing/system.hpp"

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using namespace clienttest;

// A loop whose timers follow a clock of the test; its runs are bounded in real time (RunOn).
class ClockLoop {
 public:
  ClockLoop() : loop(clock) {}

  void Run(net::Task<void> task) { testing::RunOn(loop, std::move(task), 5s); }

  // Moves the clock by d; resumes once the loop has fired what came due.
  auto Advance(std::chrono::milliseconds d) {
    struct Fired {
      net::Loop& loop;
      bool await_ready() const noexcept { return false; }
      // Posted work runs in order: the firing, then this resumption.
      void await_suspend(std::coroutine_handle<> h) {
        loop.Post([h] { h.resume(); });
      }
      void await_resume() noexcept {}
    };
    clock.Advance(d);
    loop.ClockMoved();
    return Fired{loop};
  }

  testing::TestSystem clock{testing::TestSystem::ClockByHand{}};
  net::Loop loop;
};

// Resumes in a turn of its own once the loop's current turn has ended, what the pool does at a
// turn's end done.
struct TurnEnd {
  net::Loop& loop;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    loop.AtTurnEnd([l = &loop, h] { l->Post([h] { h.resume(); }); });
  }
  void await_resume() noexcept {}
};

TEST(Client, IdleConnectionsCloseAfterTheIdleTime) {
  ClockLoop on;
  Upstream up;
  ClientSettings settings;
  settings.idleTimeout = 100ms;
  Client client(settings);
  on.Run([&]() -> net::Task<void> {
    co_await roundTrip(client, up.hostPort);
    co_await on.Advance(60ms);
    co_await roundTrip(client, up.hostPort);
    EXPECT_EQ(up.accepted, 1);  // reused while idle
    EXPECT_EQ(client.IdleCount(), 1u);
    co_await on.Advance(99ms);
    EXPECT_EQ(client.IdleCount(), 1u);
    co_await on.Advance(1ms);
    EXPECT_EQ(client.IdleCount(), 0u);
    EXPECT_TRUE(eventually([&] { return up.closedByProxy == 1; }));
    co_await roundTrip(client, up.hostPort);
    EXPECT_EQ(up.accepted, 2);
  }());
}

TEST(Client, AConnectionUsedAgainIsNotClosedByTheTimerOfAnEarlierIdleSpell) {
  ClockLoop on;
  Upstream up;
  ClientSettings settings;
  settings.idleTimeout = 400ms;
  Client client(settings);
  on.Run([&]() -> net::Task<void> {
    co_await roundTrip(client, up.hostPort);
    co_await on.Advance(250ms);
    co_await roundTrip(client, up.hostPort);
    // 500 ms since the connection first went idle, 250 ms since it last did: the first spell's
    // timer has fired and waits again.
    co_await on.Advance(250ms);
    EXPECT_EQ(client.IdleCount(), 1u);
    co_await on.Advance(149ms);
    EXPECT_EQ(client.IdleCount(), 1u);
    EXPECT_EQ(up.closedByProxy, 0);
    co_await on.Advance(1ms);
    EXPECT_EQ(client.IdleCount(), 0u);
    EXPECT_TRUE(eventually([&] { return up.closedByProxy == 1; }));
    EXPECT_EQ(up.accepted, 1);
  }());
}

TEST(Client, AnAbandonedAnswerClosesItsConnection) {
  net::Loop loop;
  Upstream up;
  Client client;
  auto body = [&]() -> net::Task<void> {
    co_await roundTrip(client, up.hostPort, true);
    EXPECT_EQ(client.IdleCount(), 0u);
    EXPECT_TRUE(co_await until([&] { return up.closedByProxy == 1; }));
  };
  runBounded(loop, body());
}

TEST(Client, AConnectionThePoolHasNoRoomForEndsWithAReset) {
  net::Loop loop;
  Upstream up;
  Client client;
  int done = 0;
  auto body = [&]() -> net::Task<void> {
    for (int i = 0; i < 3; ++i) {
      net::Spawn(roundTrip(client, up.hostPort), [&](std::exception_ptr e) {
        EXPECT_FALSE(e);
        ++done;
      });
    }
    EXPECT_TRUE(co_await until([&] { return done == 3; }));
    EXPECT_TRUE(co_await until([&] { return up.closedByProxy == 1 && up.resetByProxy == 1; }));
  };
  runBounded(loop, body());
  EXPECT_EQ(done, 3);
  EXPECT_EQ(up.accepted, 3);
  EXPECT_EQ(client.IdleCount(), 2u);
  EXPECT_EQ(up.closedByProxy, 1);
  EXPECT_EQ(up.resetByProxy, 1);
}

// Answers whose header has been read and whose bodies wait in their buffers: reading each to
// its end gives its connection back without a wait, so all of them come back in one turn.
net::Task<void> openAnswers(Client& client, const std::string& hostPort, std::vector<ClientResponse>& out) {
  ClientRequest req;
  req.hostPort = hostPort;
  req.head = kHead;
  for (ClientResponse& resp : out) {
    Error err = co_await client.Do(req, resp);
    EXPECT_FALSE(err) << err.Text();
  }
  // Each answer came in one send, so the read of its head took its body along.
}

net::Task<void> readToEnd(ClientResponse& resp) {
  auto piece = co_await resp.Read();
  EXPECT_EQ(piece.data, "ok");
  EXPECT_TRUE(piece.end);
}

// A take that finds nothing idle waits for the end of the turn: a connection that comes back
// later in the same turn serves it, and nothing is dialed.
TEST(Client, AConnectionThatComesBackServesATakeOfTheSameTurn) {
  net::Loop loop;
  Upstream up;
  Client client;
  auto body = [&]() -> net::Task<void> {
    std::vector<ClientResponse> first(1);
    co_await openAnswers(client, up.hostPort, first);
    bool done = false;
    net::Spawn(roundTrip(client, up.hostPort), [&](std::exception_ptr e) {
      EXPECT_FALSE(e);
      done = true;
    });
    EXPECT_FALSE(done);
    co_await readToEnd(first[0]);
    EXPECT_EQ(client.IdleCount(), 1u);
    EXPECT_TRUE(co_await until([&] { return done; }));
    co_await first[0].Close();
  };
  runBounded(loop, body());
  EXPECT_EQ(up.accepted, 1);
  EXPECT_EQ(client.IdleCount(), 1u);
  EXPECT_EQ(up.closedByProxy, 0);
}

// Connections that come back in one turn all stay idle until its end, whatever the limit; then
// the pool keeps 2 and resets the rest. The takes of a later turn find those 2 at once and dial
// only for the third.
TEST(Client, IdleConnectionsAreCutBackToTheLimitAtTheEndOfTheTurn) {
  net::Loop loop;
  Upstream up;
  Client client;
  auto body = [&]() -> net::Task<void> {
    std::vector<ClientResponse> answers(4);
    co_await openAnswers(client, up.hostPort, answers);
    EXPECT_EQ(up.accepted, 4);
    for (ClientResponse& resp : answers) co_await readToEnd(resp);
    EXPECT_EQ(client.IdleCount(), 4u);
    co_await TurnEnd{loop};
    EXPECT_EQ(client.IdleCount(), 2u);
    EXPECT_TRUE(eventually([&] { return up.resetByProxy == 2; }));
    for (ClientResponse& resp : answers) co_await resp.Close();
    int done = 0;
    for (int i = 0; i < 3; ++i) {
      net::Spawn(roundTrip(client, up.hostPort), [&](std::exception_ptr e) {
        EXPECT_FALSE(e);
        ++done;
      });
    }
    EXPECT_TRUE(co_await until([&] { return done == 3; }));
  };
  runBounded(loop, body());
  EXPECT_EQ(up.accepted, 5);
  EXPECT_EQ(client.IdleCount(), 2u);
  EXPECT_EQ(up.closedByProxy, 3);
  EXPECT_EQ(up.resetByProxy, 3);
}

// Reads each answer to its end in one turn; once the turn has ended, counts what the pool kept,
// then lets the other loop go on.
net::Task<void> giveBackInOneTurn(Client& client, std::vector<ClientResponse>& answers, std::size_t& kept,
                                  std::atomic<bool>& turnEnded) {
  for (ClientResponse& resp : answers) co_await readToEnd(resp);
  co_await TurnEnd{*net::Loop::Current()};
  kept = client.IdleCount();
  turnEnded = true;
  for (ClientResponse& resp : answers) co_await resp.Close();
}

// Stops both loops when the test ends, however it ends: the client closes its idle connections
// once their loops have stopped.
struct StopBoth {
  LoopThread& a;
  LoopThread& b;
  ~StopBoth() {
    a.Stop();
    b.Stop();
  }
};

// Takes that wait on one loop while another loop's turn ends with connections over the limit:
// that loop keeps as many over the limit as wait, and the waiting takes move them over instead
// of dialing.
TEST(Client, ConnectionsOverTheLimitServeTheTakesWaitingOnAnotherLoop) {
  LoopThread first, second;
  Upstream up;
  Client client;
  StopBoth stopLoops{first, second};
  std::vector<ClientResponse> answers(3);
  first.Run([&] { return openAnswers(client, up.hostPort, answers); });
  EXPECT_EQ(up.accepted, 3);
  std::atomic<bool> waiting = false, turnEnded = false;
  std::atomic<int> done = 0;
  second.loop.Post([&] {
    for (int i = 0; i < 3; ++i) {
      net::Spawn(roundTrip(client, up.hostPort), [&](std::exception_ptr e) {
        EXPECT_FALSE(e);
        ++done;
      });
    }
    waiting = true;
    // The takes wait for the end of this turn, held open until the first loop's has ended.
    for (int i = 0; i < 2000 && !turnEnded; ++i) std::this_thread::sleep_for(1ms);
  });
  ASSERT_TRUE(eventually([&] { return waiting.load(); }));
  std::size_t kept = 0;
  first.Run([&] { return giveBackInOneTurn(client, answers, kept, turnEnded); });
  EXPECT_EQ(kept, 3u);
  EXPECT_TRUE(eventually([&] { return done == 3; }));
  EXPECT_EQ(up.accepted, 3);
  // Back on the second loop, the three are cut to the limit there.
  EXPECT_TRUE(eventually([&] { return up.resetByProxy == 1; }));
  EXPECT_EQ(client.IdleCount(), 2u);
}

TEST(Client, AnIdleConnectionOfOneLoopServesAnother) {
  LoopThread first, second;
  Upstream up;
  Client client;
  StopBoth stopLoops{first, second};
  first.Run([&] { return roundTrip(client, up.hostPort); });
  EXPECT_EQ(client.IdleCount(), 1u);
  // Each exchange takes the one idle connection onto its own loop, back and forth.
  second.Run([&] { return roundTrip(client, up.hostPort); });
  second.Run([&] { return roundTrip(client, up.hostPort); });
  first.Run([&] { return roundTrip(client, up.hostPort); });
  EXPECT_EQ(up.accepted, 1);
  EXPECT_EQ(client.IdleCount(), 1u);
  // A stopped loop never lets go of what it kept for the connection, but the connection moves.
  first.Stop();
  second.Run([&] { return roundTrip(client, up.hostPort); });
  EXPECT_EQ(up.accepted, 1);
  EXPECT_EQ(up.closedByProxy, 0);
  EXPECT_EQ(client.IdleCount(), 1u);
}

}  // namespace
}  // namespace platform::http
