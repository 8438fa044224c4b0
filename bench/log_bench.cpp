// One log record through lumora's Writter and through spdlog, each formatting a record of the
// same fields (record number, local time, coloured prefix, message, elapsed time, call site)
// into memory and handing it to an output that drops it: the write system call is left out of
// both, so the figures compare the cost of making a record. The last two put several threads on
// one logger, whose lock is then contended.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <spdlog/details/null_mutex.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/null_sink.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "lumora/lumora.hpp"

namespace {

constexpr std::string_view kAccessLine = "(127.0.0.1) GET /index.html - [200 OK]";
constexpr platform::log::CallSite kSite{"orvantserver.OrvantServer.ListenAndServe", "orvantserver/orvantserver.cpp",
                                        49};
const spdlog::source_loc kSpdSite{"orvantserver/orvantserver.cpp", 49, "ListenAndServe"};

// Takes every record and drops it.
class NullOutput final : public platform::log::Output {
 public:
  platform::log::WriteResult Write(std::string_view bytes) override {
    benchmark::DoNotOptimize(bytes.data());
    benchmark::ClobberMemory();
    return {bytes.size(), {}};
  }
};

// A spdlog sink that formats each record like a file sink would, then drops the bytes.
template <typename Mutex>
class FormattingNullSink final : public spdlog::sinks::base_sink<Mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    buf.clear();
    this->formatter_->format(msg, buf);
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
  void flush_() override {}

 private:
  spdlog::memory_buf_t buf;
};

// %* record number of this logger, from 0.
class counterFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg&, const std::tm&, spdlog::memory_buf_t& dest) override {
    fmt::format_to(std::back_inserter(dest), "{}", counter++);
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<counterFlag>(); }

 private:
  long long counter = 0;
};

// %& time since the previous record, in milliseconds with two decimals.
class elapsedFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    auto ms = std::chrono::duration<double, std::milli>(msg.time - last).count();
    last = msg.time;
    fmt::format_to(std::back_inserter(dest), "{:.2f}ms", ms);
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<elapsedFlag>(); }

 private:
  spdlog::log_clock::time_point last = spdlog::log_clock::now();
};

// The record of lumora, field for field, with a colour around each field.
constexpr const char* kPattern =
    "[\033[90m%*\033[0m:\033[36m%Y-%m-%d %H:%M:%S.%e\033[0m \033[01;32m%n\033[0m]: \033[97m%v\033[0m "
    "\033[33m%&\033[0m \033[90m%s:%#\033[0m";

std::shared_ptr<spdlog::logger> spdLogger(spdlog::sink_ptr sink) {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<counterFlag>('*').add_flag<elapsedFlag>('&').set_pattern(kPattern);
  sink->set_formatter(std::move(formatter));
  return std::make_shared<spdlog::logger>("req", std::move(sink));
}

// One access-record line through a lumora writer with the prefix "req".
void BM_LumoraWriterLine(benchmark::State& state) {
  NullOutput out;
  auto w = lumora::NewWriter("req", {&out});
  for (auto _ : state) benchmark::DoNotOptimize(w->Write(kAccessLine, kSite));
}
BENCHMARK(BM_LumoraWriterLine);

// The same line through spdlog, sink with a mutex as a logger shared by threads needs.
void BM_SpdlogLine(benchmark::State& state) {
  auto log = spdLogger(std::make_shared<FormattingNullSink<std::mutex>>());
  for (auto _ : state) log->log(kSpdSite, spdlog::level::info, kAccessLine);
}
BENCHMARK(BM_SpdlogLine);

// The whole access record as the middleware makes it: formatted text, then the record.
void BM_LumoraAccessRecord(benchmark::State& state) {
  NullOutput out;
  auto log = lumora::New("req", {&out});
  for (auto _ : state) log->Printf("({}) {} {} - [{} {}]", "127.0.0.1", "GET", "/index.html", 200, "OK");
}
BENCHMARK(BM_LumoraAccessRecord);

void BM_SpdlogAccessRecord(benchmark::State& state) {
  auto log = spdLogger(std::make_shared<FormattingNullSink<std::mutex>>());
  for (auto _ : state) {
    log->log(kSpdSite, spdlog::level::info, "({}) {} {} - [{} {}]", "127.0.0.1", "GET", "/index.html", 200, "OK");
  }
}
BENCHMARK(BM_SpdlogAccessRecord);

// For reference: spdlog's own null sink, which skips formatting altogether.
void BM_SpdlogNullSinkNoFormat(benchmark::State& state) {
  auto log = std::make_shared<spdlog::logger>("req", std::make_shared<spdlog::sinks::null_sink_mt>());
  for (auto _ : state) log->log(kSpdSite, spdlog::level::info, kAccessLine);
}
BENCHMARK(BM_SpdlogNullSinkNoFormat);

// The access record from several threads at once through one logger, records dropped: the
// throughput of the logger's lock when every thread wants it all the time.
void BM_LumoraAccessRecordShared(benchmark::State& state) {
  static NullOutput out;
  static auto log = lumora::New("req", {&out});
  for (auto _ : state) log->Printf("({}) {} {} - [{} {}]", "127.0.0.1", "GET", "/index.html", 200, "OK");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LumoraAccessRecordShared)->ThreadRange(1, 16)->UseRealTime();

// Writes each record to /dev/null, so that a record holds the lock for one write(2) as on
// standard error.
class DevNullOutput final : public platform::log::Output {
 public:
  DevNullOutput() : fd(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {}
  ~DevNullOutput() override { ::close(fd); }
  platform::log::WriteResult Write(std::string_view bytes) override {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    return {n < 0 ? 0 : static_cast<std::size_t>(n), {}};
  }

 private:
  int fd;
};

// The access record from several threads at once through one logger onto a stream to
// /dev/null, as the request logger writes standard error: the logger's lock, the stream's and
// its writes together.
void BM_LumoraAccessRecordToStream(benchmark::State& state) {
  static int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  static platform::log::Stream stream(devNull);
  static auto log = lumora::New("req", {&stream});
  for (auto _ : state) log->Printf("({}) {} {} - [{} {}]", "127.0.0.1", "GET", "/index.html", 200, "OK");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LumoraAccessRecordToStream)->ThreadRange(1, 16)->UseRealTime();

// One thread's occasional records while state.range(0) others log without pause, as an I/O
// thread does under a flood of WebSocket messages: the time of the occasional record, its
// median and 99th percentile, is what an unfair lock makes long.
void BM_RecordBesideFlood(benchmark::State& state) {
  DevNullOutput out;
  auto log = lumora::New("req", {&out});
  std::atomic<bool> stop{false};
  std::vector<std::thread> flood;
  for (int i = 0; i < state.range(0); ++i) {
    flood.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) log->Printf("ws message {}", 42);
    });
  }
  std::vector<double> waits;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    log->Printf("({}) {} {} - [{} {}]", "127.0.0.1", "GET", "/index.html", 200, "OK");
    waits.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    // The request's own work between two records.
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    state.ResumeTiming();
  }
  stop = true;
  for (auto& t : flood) t.join();
  std::sort(waits.begin(), waits.end());
  state.counters["p50_us"] = waits[waits.size() / 2];
  state.counters["p99_us"] = waits[waits.size() * 99 / 100];
}
BENCHMARK(BM_RecordBesideFlood)->Arg(1)->Arg(3)->Iterations(2000)->UseRealTime();

}  // namespace
