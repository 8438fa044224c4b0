#include "platform/log/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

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

TEST(QualifiedName, Table) {
  struct Case {
    std::string_view pretty;
    std::string_view want;
  } cases[] = {
      {"int main()", "main"},
      {"platform::http::ErrorCode orvantserver::OrvantServer::ListenAndServe()",
       "orvantserver.OrvantServer.ListenAndServe"},
      {"void ns::C::ServeHTTP(ns::C::ServeHTTP(int)::_ZN2ns1C9ServeHTTPEi.Frame*)", "ns.C.ServeHTTP"},
      {"void ns::T1(T) [with T = int]", "ns.T1"},
      {"ns::T1<int>(int)::<lambda()>", "ns.T1"},
      {"std::vector<int> ns::F<a::b>(const std::map<int, int>&) const", "ns.F"},
      {"void ns::C::operator()(int)", "ns.C.operator()"},
      // clang's spellings of the same names.
      {"void ns::(anonymous namespace)::C::M(const std::map<int, int> &) const", "ns.{anonymous}.C.M"},
      {"std::vector<int> ns::(anonymous namespace)::T1(T, int &&) [T = int]", "ns.{anonymous}.T1"},
      {"auto ns::(anonymous namespace)::T1(int, int &&)::(anonymous class)::operator()() const", "ns.{anonymous}.T1"},
      {"auto main()::(anonymous class)::operator()() const", "main"},
      {"task ns::D::Co()", "ns.D.Co"},
      {"int &ns::C::operator[](int)", "ns.C.operator[]"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pretty);
    EXPECT_EQ(QualifiedName(c.pretty), c.want);
  }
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

// Keeps the processor busy for about as long as a record holds the logger's lock.
void holdForARecord() {
  std::atomic<int> work{0};
  for (int i = 0; i < 100; ++i) work.fetch_add(1, std::memory_order_relaxed);
}

// A thread that takes the lock again and again cannot go ahead of one that asked while it held
// the lock: the other gets it next. The median of several rounds decides, since the asking
// thread may be preempted before it asks.
TEST(RecordLock, GoesToWaitersInTheOrderTheyAsked) {
  constexpr int kRounds = 9;
  constexpr long kMaxTurns = 100000;
  HangGuard guard;
  std::vector<long> overtakes;
  for (int round = 0; round < kRounds; ++round) {
    RecordLock mu;
    std::atomic<long> turns{0};  // the busy thread's, counted while it holds the lock
    std::atomic<bool> asking{false}, granted{false};
    std::thread busy([&] {
      mu.lock();
      turns = 1;
      while (!asking) std::this_thread::yield();
      // Long enough for the other thread to be waiting, as a rule.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      mu.unlock();
      for (long i = 0; i < kMaxTurns && !granted.load(std::memory_order_relaxed); ++i) {
        mu.lock();
        turns.fetch_add(1, std::memory_order_relaxed);
        holdForARecord();
        mu.unlock();
      }
    });
    while (turns.load() == 0) std::this_thread::yield();
    asking = true;
    mu.lock();
    long after = turns.load();
    granted = true;
    mu.unlock();
    busy.join();
    overtakes.push_back(after - 1);
  }
  std::vector<long> sorted = overtakes;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_LE(sorted[kRounds / 2], 1) << ::testing::PrintToString(overtakes);
}

// Threads that queue for the lock, more of them than a small machine has processors; the
// counters start just short of their wrap-around and cross it.
TEST(RecordLock, ExcludesAcrossTheTicketWrapAround) {
  constexpr int kThreads = 4;
  constexpr int kTurns = 5000;
  HangGuard guard;
  RecordLock mu(UINT32_MAX - kThreads * kTurns / 2);
  long shared = 0;  // plain: only the lock keeps the threads apart
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // All at once, so that they queue.
      started.fetch_add(1);
      while (started.load() < kThreads) std::this_thread::yield();
      for (int i = 0; i < kTurns; ++i) {
        mu.lock();
        long v = shared;
        shared = v + 1;
        mu.unlock();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared, long{kThreads} * kTurns);
}

// A writer slow enough that the threads logging through it find the lock held, and queue.
class SlowRecorder final : public Writer {
 public:
  WriteResult Write(std::string_view text, const CallSite& site) override {
    holdForARecord();
    holdForARecord();
    texts.emplace_back(text);
    functions.emplace_back(site.function);
    return {text.size(), {}};
  }
  std::vector<std::string> texts;  // under the logger's lock
  std::vector<std::string> functions;
};

void logFromAThread(Logger& log, int thread, int count) {
  for (int i = 0; i < count; ++i) log.Println("t" + std::to_string(thread), i);
}

void checkThreadsLogInOrder(bool deferring);

std::atomic<Logger*> toDrain{nullptr};
bool deferToTheTest(Logger& l) {
  toDrain.store(&l);
  return true;
}

// Threads that log at once, more of them than a small machine has processors, and far more
// records than the queue holds: every record is written once, each thread's in its order, with
// its own call site. Without a deferral they are all out once the threads have returned; with
// one, once what it was given has run.
TEST(Logger, RecordsOfThreadsThatFindTheLockHeldAllComeOutInTheirOrder) {
  for (bool deferring : {false, true}) {
    SCOPED_TRACE(deferring ? "with a deferral" : "without");
    checkThreadsLogInOrder(deferring);
  }
}

void checkThreadsLogInOrder(bool deferring) {
  constexpr int kThreads = 6;
  constexpr int kEach = 3000;
  HangGuard guard;
  auto writer = std::make_shared<SlowRecorder>();
  Logger log(writer);
  if (deferring) SetDeferral(&deferToTheTest);
  std::atomic<bool> producing{true};
  std::thread drainer([&] {
    while (producing.load() || toDrain.load() != nullptr) {
      if (Logger* l = toDrain.exchange(nullptr)) l->DrainQueued();
      std::this_thread::yield();
    }
  });
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      started.fetch_add(1);
      while (started.load() < kThreads) std::this_thread::yield();
      logFromAThread(log, t, kEach);
    });
  }
  for (auto& t : threads) t.join();
  producing = false;
  drainer.join();
  SetDeferral(nullptr);
  ASSERT_EQ(writer->texts.size(), std::size_t{kThreads} * kEach);
  std::vector<int> next(kThreads, 0);
  for (std::size_t i = 0; i < writer->texts.size(); ++i) {
    int thread = 0, seq = 0;
    ASSERT_EQ(std::sscanf(writer->texts[i].c_str(), "t%d %d", &thread, &seq), 2) << writer->texts[i];
    ASSERT_EQ(seq, next[thread]) << "thread " << thread;
    ++next[thread];
    EXPECT_EQ(ownName(writer->functions[i]), "logFromAThread");
  }
}

// Keeps each batch it is given; the first one waits until the test opens the gate, so that the
// test logs while a holder is in its writer.
class GatedBatchRecorder final : public Writer {
 public:
  struct Record {
    std::string text;
    std::string function;
    std::string file;
  };
  WriteResult Write(std::string_view text, const CallSite&) override {
    ADD_FAILURE() << "the front end hands texts over in batches";
    return {text.size(), {}};
  }
  WriteResult WriteBatch(std::span<const Entry> entries) override {
    if (batches.empty()) {
      entered = true;
      while (!open) std::this_thread::yield();
    }
    auto& b = batches.emplace_back();
    for (const Entry& e : entries)
      b.push_back({std::string(e.text), std::string(e.site.function), std::string(e.site.file)});
    return {entries.back().text.size(), {}};
  }
  std::atomic<bool> entered{false}, open{false};
  std::vector<std::vector<Record>> batches;  // under the logger's lock
};

bool deferNowhere(Logger&) { return true; }

// What others queue while a holder writes goes to the writer in batches of a share, in the order
// it came; a call site that does not last is copied. The holder that empties the queue puts its
// own text last in the same batch.
TEST(Logger, HolderHandsTheQueueOverInBatchesOfAShare) {
  struct Case {
    const char* name;
    Deferral deferral;
    std::vector<std::size_t> sizes;  // of the batches: the holder's text, then the queue
  };
  const Case cases[] = {
      {"without a deferral the holder writes all of it", nullptr, {1, 32, 8, 1}},
      {"with one, the rest waits for the next holder", &deferNowhere, {1, 32, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HangGuard guard;
    auto writer = std::make_shared<GatedBatchRecorder>();
    Logger log(writer);
    SetDeferral(c.deferral);
    std::thread holder([&] { log.Println("holder"); });
    while (!writer->entered) std::this_thread::yield();
    for (int i = 0; i < 40; ++i) {
      if (i % 3 == 0) {
        std::string function = "ns.Passing" + std::to_string(i);
        std::string file = "dir/passing.cpp";
        log.Output("two\nlines " + std::to_string(i), CallSite{function, file, i});
        function.assign(function.size(), '?');
        file.assign(file.size(), '?');
      } else {
        log.Println("queued", i);
      }
    }
    writer->open = true;
    holder.join();
    log.Println("last");
    SetDeferral(nullptr);

    std::vector<std::size_t> sizes;
    std::vector<GatedBatchRecorder::Record> all;
    for (const auto& b : writer->batches) {
      sizes.push_back(b.size());
      all.insert(all.end(), b.begin(), b.end());
    }
    EXPECT_EQ(sizes, c.sizes);
    ASSERT_EQ(all.size(), 42u);
    EXPECT_EQ(all.front().text, "holder\n");
    EXPECT_EQ(all.back().text, "last\n");
    EXPECT_EQ(ownName(all.back().function), "TestBody");
    for (int i = 0; i < 40; ++i) {
      const auto& r = all[static_cast<std::size_t>(i) + 1];
      if (i % 3 == 0) {
        EXPECT_EQ(r.text, "two\nlines " + std::to_string(i) + "\n");
        EXPECT_EQ(r.function, "ns.Passing" + std::to_string(i));
        EXPECT_EQ(r.file, "dir/passing.cpp");
      } else {
        EXPECT_EQ(r.text, "queued " + std::to_string(i) + "\n");
        EXPECT_EQ(ownName(r.function), "TestBody");
        EXPECT_TRUE(r.file.ends_with("log_test.cpp"));
      }
    }
  }
}

}  // namespace
}  // namespace platform::log
