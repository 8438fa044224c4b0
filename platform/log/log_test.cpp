#include "platform/log/log.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/base/mutex.hpp"
#include "platform/net/loop.hpp"
#include "platform/net/task.hpp"
#include "platform/testing/log_recorder.hpp"
#include "platform/testing/run.hpp"

namespace platform::log {
namespace {

using RecordingWriter = testing::LogRecorder;

std::string ownName(const std::string& qualified) { return qualified.substr(qualified.rfind('.') + 1); }

// Suspends the coroutine and resumes it from the loop's queue, so that what follows runs in
// a resumed frame.
struct ThroughTheLoop {
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    net::Loop::Current()->Post([h] { h.resume(); });
  }
  void await_resume() const noexcept {}
};

struct Component {
  void Member(Logger& log) { log.Println("member"); }
  net::Task<void> ServeHTTP(Logger& log) {
    log.Println("before");
    co_await ThroughTheLoop{};
    log.Println("after");
  }
};

template <typename T>
void TemplateFunction(Logger& log, T) {
  log.Println("template");
}

TEST(Logger, LineFormJoinsOperandsWithOneBlank) {
  auto w = std::make_shared<RecordingWriter>();
  Logger log(w);
  log.Println("Listening at:", ":4000");
  log.Println("Err:", std::make_error_code(std::errc::connection_reset));
  log.Println("n", 42, std::string("x"));
  ASSERT_EQ(w->records.size(), 3u);
  EXPECT_EQ(w->records[0].text, "Listening at: :4000\n");
  EXPECT_EQ(w->records[1].text, "Err: Connection reset by peer\n");
  EXPECT_EQ(w->records[2].text, "n 42 x\n");
}

TEST(Logger, NewlineAddedOnlyWhenMissing) {
  auto w = std::make_shared<RecordingWriter>();
  Logger log(w);
  log.Printf("a {}", 1);
  log.Printf("b\n");
  log.Printf("");
  log.Printf("two\nlines\n");
  ASSERT_EQ(w->records.size(), 4u);
  EXPECT_EQ(w->records[0].text, "a 1\n");
  EXPECT_EQ(w->records[1].text, "b\n");
  EXPECT_EQ(w->records[2].text, "\n");
  EXPECT_EQ(w->records[3].text, "two\nlines\n");
}

TEST(Logger, CallSiteNamesTheCallingFunction) {
  auto w = std::make_shared<RecordingWriter>();
  Logger log(w);
  Component c;
  c.Member(log);
  TemplateFunction(log, 3);
  [&] { log.Println("lambda"); }();
  int line = __LINE__ + 1;
  log.Println("here");
  platform::testing::Run(c.ServeHTTP(log));

  ASSERT_EQ(w->records.size(), 6u);
  EXPECT_EQ(w->records[0].function, "platform.log.{anonymous}.Component.Member");
  EXPECT_EQ(ownName(w->records[1].function), "TemplateFunction");
  EXPECT_EQ(ownName(w->records[2].function), "TestBody");
  EXPECT_EQ(ownName(w->records[3].function), "TestBody");
  EXPECT_EQ(w->records[3].line, line);
  EXPECT_TRUE(w->records[3].file.ends_with("log_test.cpp"));
  EXPECT_EQ(w->records[4].function, "platform.log.{anonymous}.Component.ServeHTTP");
  EXPECT_EQ(w->records[5].function, "platform.log.{anonymous}.Component.ServeHTTP");
}

// Ends the process if the scope is not left within a minute: a lock that deadlocks fails its
// test instead of hanging the suite.
class HangGuard {
 public:
  HangGuard() : watch([this] { waitForLeaving(); }) {}
  ~HangGuard() {
    {
      platform::MutexLock lock(mu);
      left = true;
    }
    done.NotifyOne();
    watch.join();
  }

 private:
  void waitForLeaving() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    platform::MutexLock lock(mu);
    while (!left) {
      if (!done.WaitUntil(mu, deadline) && !left) {
        std::fprintf(stderr, "the lock test hangs\n");
        std::abort();
      }
    }
  }

  platform::Mutex mu;
  platform::CondVar done;
  bool left GUARDED_BY(mu) = false;
  std::thread watch;
};

// Threads that log at once, more of them than a small machine has processors: every record is
// written once, each thread's in its order, with its own call site.
TEST(Logger, RecordsOfThreadsThatLogAtOnceAllComeOutInTheirOrder) {
  HangGuard guard;
  auto w = std::make_shared<RecordingWriter>();
  Logger log(w);
  constexpr int kThreads = 6;
  constexpr int kRecords = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kRecords; ++i) log.Println("t" + std::to_string(t), i);
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(w->records.size(), std::size_t{kThreads} * kRecords);
  std::vector<int> next(kThreads, 0);
  for (const auto& r : w->records) {
    int t = r.text[1] - '0';
    ASSERT_EQ(r.text, "t" + std::to_string(t) + " " + std::to_string(next[t]++) + "\n");
    ASSERT_EQ(ownName(r.function), "TestBody");
  }
}

// A pipe whose reader the test controls.
struct PipeEnds {
  PipeEnds() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    readEnd = fds[0];
    writeEnd = fds[1];
  }
  ~PipeEnds() {
    if (readEnd >= 0) ::close(readEnd);
    CloseWriteEnd();
  }
  void CloseWriteEnd() {
    if (writeEnd >= 0) ::close(std::exchange(writeEnd, -1));
  }
  // Reads until the write end is closed, taking at most `chunk` bytes every `pause`.
  std::string ReadAll(std::size_t chunk, std::chrono::microseconds pause) const {
    std::string all;
    std::string buf(chunk, '\0');
    for (;;) {
      ssize_t n = ::read(readEnd, buf.data(), buf.size());
      if (n <= 0) return all;
      all.append(buf.data(), static_cast<std::size_t>(n));
      std::this_thread::sleep_for(pause);
    }
  }
  std::size_t Unread() const {
    int n = 0;
    ::ioctl(readEnd, FIONREAD, &n);
    return static_cast<std::size_t>(n);
  }
  int readEnd = -1;
  int writeEnd = -1;
};

// Lines of several writers through a reader slower than they are, longer than a pipe writes at
// once and shorter, on a descriptor that blocks and on one that does not: each comes out whole,
// and each writer's in its order.
TEST(Stream, LinesOfAnyLengthStayWholeThroughASlowReader) {
  for (bool nonBlocking : {false, true}) {
    SCOPED_TRACE(nonBlocking ? "non-blocking" : "blocking");
    HangGuard guard;
    PipeEnds p;
    if (nonBlocking) {
      ASSERT_EQ(::fcntl(p.writeEnd, F_SETFL, O_NONBLOCK), 0);
    }
    std::string read;
    std::thread reader([&] { read = p.ReadAll(1000, std::chrono::microseconds(200)); });
    constexpr int kWriters = 3;
    constexpr int kLines = 60;
    {
      Stream out(p.writeEnd);
      std::vector<std::thread> writers;
      for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&out, w] {
          for (int i = 0; i < kLines; ++i) {
            std::size_t length = i % 3 == 0 ? 20000 : i % 3 == 1 ? 5000 : 40;
            std::string line = fmt::format("{} {} ", w, i);
            line.append(length, static_cast<char>('a' + w));
            line.push_back('\n');
            EXPECT_EQ(out.Write(line).n, line.size());
          }
        });
      }
      for (auto& t : writers) t.join();
      out.Flush();
    }
    p.CloseWriteEnd();
    reader.join();
    std::vector<int> next(kWriters, 0);
    std::size_t lines = 0;
    for (std::string_view rest = read; !rest.empty(); ++lines) {
      auto end = rest.find('\n');
      ASSERT_NE(end, std::string_view::npos);
      std::string_view line = rest.substr(0, end);
      rest.remove_prefix(end + 1);
      int w = line[0] - '0';
      ASSERT_TRUE(w >= 0 && w < kWriters) << line.substr(0, 40);
      int i = next[w]++;
      std::size_t length = i % 3 == 0 ? 20000 : i % 3 == 1 ? 5000 : 40;
      std::string head = fmt::format("{} {} ", w, i);
      ASSERT_EQ(line, head + std::string(length, static_cast<char>('a' + w))) << line.substr(0, 40);
    }
    EXPECT_EQ(lines, std::size_t{kWriters} * kLines);
  }
}

// A reader that stops reading: the writers stop too, once the pipe is full and at most the
// stream's limit of bytes wait in the process, and go on when it reads again.
TEST(Stream, AReaderThatStopsHoldsTheWritersAtTheLimit) {
  HangGuard guard;
  PipeEnds p;
  constexpr std::size_t kLine = 1000;
  constexpr std::size_t kLimit = 4 * kLine;
  std::atomic<std::size_t> written{0};
  constexpr std::size_t kLines = 400;  // far more than the pipe and the limit hold
  {
    Stream out(p.writeEnd, kLimit);
    std::thread writer([&] {
      std::string line(kLine - 1, 'x');
      line.push_back('\n');
      for (std::size_t i = 0; i < kLines; ++i) {
        out.Write(line);
        written.fetch_add(1);
      }
    });
    // Settled: no Write has returned for a while.
    std::size_t seen = 0;
    for (int quiet = 0; quiet < 20;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::size_t now = written.load();
      quiet = now == seen ? quiet + 1 : 0;
      seen = now;
    }
    ASSERT_LT(seen, kLines);
    std::size_t waiting = seen * kLine - p.Unread();
    EXPECT_LE(waiting, kLimit);
    std::string read;
    std::thread reader([&] { read = p.ReadAll(64 * 1024, std::chrono::microseconds(0)); });
    writer.join();
    out.Flush();
    p.CloseWriteEnd();
    reader.join();
    EXPECT_EQ(read.size(), kLines * kLine);
  }
}

// A reader that has gone: writing fails there, the writers go on, and what they write is dropped.
TEST(Stream, AReaderThatHasGoneDropsTheBytesAndEndsNothing) {
  HangGuard guard;
  ::signal(SIGPIPE, SIG_IGN);  // as the server has it from its start
  PipeEnds p;
  ::close(std::exchange(p.readEnd, -1));
  Stream out(p.writeEnd);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(out.Write("gone\n").n, 5u);
  out.Flush();
  EXPECT_EQ(out.Write("still\n").n, 6u);
}

// Records the thread of every call, and its text.
class ThreadRecorder final : public Writer {
 public:
  WriteResult Write(std::string_view text, const CallSite& site) override {
    calls.push_back({std::string(text), site.line, std::this_thread::get_id()});
    return {text.size(), {}};
  }
  struct Call {
    std::string text;
    int line;
    std::thread::id thread;
  };
  std::vector<Call> calls;  // by the stream's thread alone
};

// A logger that queues through a stream: its writer runs on the stream's thread alone, never on
// a caller's, with every call of every thread, each thread's in its order and with its own call
// site; Flush waits until all of them have run.
TEST(Stream, QueuedCallsRunOnTheStreamsThreadInTheirOrder) {
  HangGuard guard;
  PipeEnds p;
  auto w = std::make_shared<ThreadRecorder>();
  constexpr int kThreads = 4;
  constexpr int kCalls = 2000;
  std::vector<std::thread::id> callers;
  {
    Stream out(p.writeEnd);
    Logger log(w, &out);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&log, t] {
        for (int i = 0; i < kCalls; ++i) log.Printf("t{} {}", t, i);
      });
      callers.push_back(threads.back().get_id());
    }
    for (auto& t : threads) t.join();
    out.Flush();
    ASSERT_EQ(w->calls.size(), std::size_t{kThreads} * kCalls);
  }
  std::thread::id runner = w->calls.front().thread;
  int line = w->calls.front().line;
  EXPECT_GT(line, 0);
  std::vector<int> next(kThreads, 0);
  for (const auto& c : w->calls) {
    ASSERT_EQ(c.thread, runner);
    int t = c.text[1] - '0';
    ASSERT_EQ(c.text, fmt::format("t{} {}\n", t, next[t]++));
    ASSERT_EQ(c.line, line);
  }
  for (std::thread::id caller : callers) EXPECT_NE(runner, caller);
  EXPECT_NE(runner, std::this_thread::get_id());
}

// A loop's calls, gathered through its turns: a turn's calls beyond its share go at once and the
// rest at the turn's end, so every call runs, each in its order, on the stream's thread, and a
// Flush after the last turn finds them all.
TEST(Stream, ALoopHandsOverItsCallsByTheEndOfEachTurn) {
  HangGuard guard;
  PipeEnds p;
  std::thread reader([&] { (void)p.ReadAll(64 * 1024, std::chrono::microseconds(0)); });
  auto w = std::make_shared<ThreadRecorder>();
  std::vector<std::string> expected;
  {
    Stream out(p.writeEnd);
    out.GatherTurns([](std::function<void()> handOver) {
      net::Loop* loop = net::Loop::Current();
      if (loop != nullptr) loop->AtTurnEnd(std::move(handOver));
      return loop != nullptr;
    });
    Logger log(w, &out);
    net::Loop loop;
    std::thread::id loopThread;
    std::promise<void> turnsDone;
    for (int turn = 0; turn < 40; ++turn) {
      int calls = turn % 2 == 0 ? 300 : 1;  // 300 outgrow a turn's share, 1 stays to its end
      for (int i = 0; i < calls; ++i) expected.push_back(fmt::format("{} {}\n", turn, i));
      loop.Post([&log, turn, calls] {
        for (int i = 0; i < calls; ++i) log.Printf("{} {}", turn, i);
      });
    }
    // Turn-end work runs in the order it was arranged, so this comes after the last hand-over.
    loop.Post([&] {
      loopThread = std::this_thread::get_id();
      net::Loop::Current()->AtTurnEnd([&] { turnsDone.set_value(); });
    });
    std::thread runner([&] { loop.Run(); });
    turnsDone.get_future().wait();
    out.Flush();
    ASSERT_EQ(w->calls.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      ASSERT_EQ(w->calls[i].text, expected[i]);
      ASSERT_NE(w->calls[i].thread, loopThread);
    }
    loop.Stop();
    runner.join();
  }
  p.CloseWriteEnd();
  reader.join();
}

// Flush returns once everything written before it is in the descriptor.
TEST(Stream, FlushWaitsForEverythingWrittenBefore) {
  HangGuard guard;
  PipeEnds p;
  Stream out(p.writeEnd);
  std::string all;
  for (int i = 0; i < 50; ++i) {
    std::string line = fmt::format("line {}\n", i);
    out.Write(line);
    all += line;
  }
  out.Flush();
  EXPECT_EQ(p.Unread(), all.size());
}

}  // namespace
}  // namespace platform::log
