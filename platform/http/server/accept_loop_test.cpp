#include "platform/http/server/accept_loop.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <coroutine>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http/server/listener.hpp"
#include "platform/http/server/server_conn.hpp"
#include "platform/log/log.hpp"
#include "platform/net/loop.hpp"
#include "platform/net/task.hpp"
#include "platform/testing/log_recorder.hpp"
#include "platform/testing/run.hpp"
#include "platform/testing/system.hpp"

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using testing::TestSystem;

class AcceptTest : public ::testing::Test {
 protected:
  void SetUp() override { log::Default().SetWriter(records); }
  void TearDown() override { log::Default().SetWriter(std::make_shared<log::PlainWriter>()); }

  TestSystem clock{TestSystem::ClockByHand{}};
  std::shared_ptr<testing::LogRecorder> records = std::make_shared<testing::LogRecorder>();
};

// The loops that accept from one listener share one pause: the first failure sets it and logs
// it; a failure on another loop before it has passed waits out what is left of it, without a
// record; a failure after it doubles it, up to a second; a success resets it, unless its call
// began before the latest failure, which it may then have come before.
TEST_F(AcceptTest, OnePauseForEveryLoop) {
  AcceptPause pause(clock);
  EXPECT_EQ(pause.Failed(clock.Now(), "one"), 5ms);
  clock.Advance(2ms);
  EXPECT_EQ(pause.Failed(clock.Now(), "another loop"), 3ms);
  clock.Advance(3ms);
  EXPECT_EQ(pause.Failed(clock.Now(), "two"), 10ms);
  pause.Succeeded(clock.Now() - 1ms);
  std::vector<std::chrono::milliseconds> ladder;
  for (int i = 0; i < 8; ++i) {
    clock.Advance(ladder.empty() ? 10ms : ladder.back());
    ladder.push_back(pause.Failed(clock.Now(), "more"));
  }
  EXPECT_EQ(ladder, (std::vector<std::chrono::milliseconds>{20ms, 40ms, 80ms, 160ms, 320ms, 640ms, 1000ms, 1000ms}));
  pause.Succeeded(clock.Now());
  EXPECT_EQ(pause.Failed(clock.Now(), "again"), 5ms);
  std::vector<std::string> want{"http: Accept error: one; retrying in 5ms\n",
                                "http: Accept error: two; retrying in 10ms\n"};
  for (const char* d : {"20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s", "1s"}) {
    want.push_back(std::string("http: Accept error: more; retrying in ") + d + "\n");
  }
  want.push_back("http: Accept error: again; retrying in 5ms\n");
  EXPECT_EQ(records->Texts(), want);
}

// Resumes once the loop has run what was posted before, and what that posted in turn.
struct Turns {
  net::Loop& loop;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    loop.Post([l = &loop, h] { l->Post([l, h] { l->Post([h] { h.resume(); }); }); });
  }
  void await_resume() noexcept {}
};

// After a temporary accept failure the loop tries no accept until the pause has passed on its
// clock; then it takes the connection that waited.
TEST_F(AcceptTest, TheLoopWaitsOutThePauseBeforeItAcceptsAgain) {
  Listener l;
  Error err = Listen("127.0.0.1:0", l);
  ASSERT_FALSE(err) << err.Text();
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(l.Fd(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  Handler handler = [](ResponseWriter&, Request&) -> net::Task<void> { co_return; };
  auto own = std::make_unique<Worker>(clock);
  Worker& w = *own;
  w.handler = &handler;
  std::error_code ec;
  net::Acceptor acceptor(w.loop, l.Fd(), ec);
  ASSERT_FALSE(ec) << ec.message();
  AcceptPause pause(clock);
  const std::string local = "here";
  Error result;
  std::vector<int> tried;  // accepts tried after each step
  clock.FailNth(TestSystem::kAccept, 1, EMFILE, 2);
  testing::RunOn(
      w.loop,
      [&]() -> net::Task<void> {
        net::Spawn(AcceptLoop(w, acceptor, local, pause, result), nullptr);
        co_await Turns{w.loop};
        tried.push_back(clock.Seen());
        for (auto step : {4ms, 1ms, 9ms, 1ms}) {
          clock.Advance(step);
          w.loop.ClockMoved();
          co_await Turns{w.loop};
          tried.push_back(clock.Seen());
        }
        StopConns(w);
        acceptor.Close();
        co_await Turns{w.loop};
      }(),
      5s);
  clock.StopFailing();
  // 0 ms: failed; 4 ms: still waiting; 5 ms: failed again; 14 ms: waiting; 15 ms: accepted, and
  // the accept after it found none waiting.
  EXPECT_EQ(tried, (std::vector<int>{1, 1, 2, 2, 4}));
  EXPECT_EQ(w.conns.size(), 0u);
  EXPECT_FALSE(result) << result.Text();
  EXPECT_EQ(records->Texts(), (std::vector<std::string>{"http: Accept error: accept tcp here: Too many open files; "
                                                        "retrying in 5ms\n",
                                                        "http: Accept error: accept tcp here: Too many open files; "
                                                        "retrying in 10ms\n"}));
  ::close(client);
}

// A failure that is not temporary ends accepting at once, with an error that names the address,
// and no pause or record.
TEST_F(AcceptTest, AFailureThatIsNotTemporaryEndsAccepting) {
  Listener l;
  Error err = Listen("127.0.0.1:0", l);
  ASSERT_FALSE(err) << err.Text();
  auto own = std::make_unique<Worker>(clock);
  Worker& w = *own;
  std::error_code ec;
  net::Acceptor acceptor(w.loop, l.Fd(), ec);
  ASSERT_FALSE(ec) << ec.message();
  AcceptPause pause(clock);
  const std::string local = "here";
  Error result;
  clock.FailNth(TestSystem::kAccept, 1, EINVAL);
  testing::RunOn(w.loop, AcceptLoop(w, acceptor, local, pause, result), 5s);
  clock.StopFailing();
  EXPECT_EQ(clock.Seen(), 1);
  EXPECT_EQ(result.Text(), "accept tcp here: Invalid argument");
  EXPECT_EQ(result.Code(), net::SystemError(EINVAL));
  EXPECT_TRUE(records->records.empty());
  acceptor.Close();
}

}  // namespace
}  // namespace platform::http
