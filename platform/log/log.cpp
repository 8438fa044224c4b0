#include "platform/log/log.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "platform/trace/function_name.hpp"

namespace platform::log {

namespace {

// Writes all of bytes to fd, continuing short writes, and waiting for room where the descriptor
// does not block. Gives up at the first error that is not an interruption: the records that
// follow may yet get through.
void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
    } else if (errno != EINTR) {
      return;
    }
  }
}

}  // namespace

Stream::Stream(int f, std::size_t l) : fd(f), limit(l), writer([this] { run(); }) {}

Stream::~Stream() {
  {
    MutexLock lock(mu);
    ending = true;
  }
  work.NotifyOne();
  writer.join();
}

// The calls of one thread's turn, for the one stream it gathers for.
struct Stream::Gathered {
  const Stream* stream = nullptr;
  bool armed = false;  // the hand-over is arranged at the turn's end
  Calls calls;
};

thread_local Stream::Gathered Stream::gathered;

namespace {
thread_local const Stream* streamThread = nullptr;  // the stream whose thread this is
}  // namespace

void Stream::Calls::Add(Writer* w, std::string_view text, const CallSite& site) {
  calls.push_back({w, site, text.size()});
  texts.append(text);
  counts += countOf(calls.back());
}

void Stream::GatherTurns(std::function<bool(std::function<void()>)> fn) { atTurnEnd = std::move(fn); }

WriteResult Stream::Write(std::string_view bytes) { return add(nullptr, bytes, {}); }

WriteResult Stream::Queue(Writer& w, std::string_view text, const CallSite& site) { return add(&w, text, site); }

WriteResult Stream::add(Writer* w, std::string_view text, const CallSite& site) {
  Gathered& mine = gathered;   // this thread's
  if (streamThread == this) {  // a writer's record joins the run's; a writer's own call runs at once
    w == nullptr ? (void)ran.append(text) : (void)w->Write(text, site);
    return {text.size(), {}};
  }
  if (!mine.armed && atTurnEnd && (mine.stream == nullptr || mine.stream == this)) {
    mine.armed = atTurnEnd([this] { handOver(); });
    if (mine.armed && mine.stream == nullptr) {
      mine.stream = this;
      gatherers.fetch_add(1);
    }
  }
  if (mine.armed && mine.stream == this) {
    mine.calls.Add(w, text, site);
    if (mine.calls.counts >= limit / 2 / gatherers.load()) take(mine.calls);
  } else {
    Calls one;
    one.Add(w, text, site);
    take(one);
  }
  return {text.size(), {}};
}

void Stream::handOver() {
  gathered.armed = false;
  if (!gathered.calls.calls.empty()) take(gathered.calls);
}

void Stream::take(Calls& from) {
  MutexLock lock(mu);
  // Half the room is the gathering threads' when there are any. A caller waits for room in naps:
  // under load, waking the callers when a run ends would cost the thread more than its runs.
  std::size_t most = gatherers.load() == 0 ? limit : limit - limit / 2;
  for (auto nap = kFirstNap; queued.counts + running != 0 && queued.counts + running + from.counts > most;
       nap = std::min(nap * 2, kGather)) {
    kick();
    mu.unlock();
    std::this_thread::sleep_for(nap);
    mu.lock();
  }
  callsTaken += from.calls.size();
  queued.calls.insert(queued.calls.end(), from.calls.begin(), from.calls.end());
  queued.texts.append(from.texts);
  queued.counts += std::exchange(from.counts, 0);
  from.calls.clear();
  from.texts.clear();
  // After a quiet time the thread gathers until kGather has passed or a quarter of the room is
  // full, so that calls close together share a write and callers seldom find no room.
  if (thread == Thread::kIdle) {
    thread = Thread::kGathering;
    work.NotifyOne();
  } else if (thread == Thread::kGathering && queued.counts >= limit / 4) {
    kick();
  }
}

void Stream::kick() {
  if (thread != Thread::kBusy) {
    thread = Thread::kBusy;
    work.NotifyOne();
  }
}

void Stream::Flush() {
  if (streamThread == this) return;
  if (gathered.stream == this) handOver();
  MutexLock lock(mu);
  for (std::uint64_t until = callsTaken; callsRun < until;) {
    kick();
    done.Wait(mu);
  }
}

void Stream::run() {
  streamThread = this;
  MutexLock lock(mu);
  for (;;) {
    while (queued.calls.empty() && !ending) {
      thread = Thread::kIdle;
      work.Wait(mu);
    }
    if (queued.calls.empty()) return;
    if (thread == Thread::kGathering && !ending) (void)work.WaitUntil(mu, std::chrono::steady_clock::now() + kGather);
    // Under load the runs follow each other, and nobody need wake the thread.
    thread = Thread::kBusy;
    // A run takes about a quarter of the room from the front, so that callers find room while
    // it runs instead of waiting for its end.
    std::size_t n = 0, bytes = 0;
    for (; n < queued.calls.size() && (n == 0 || running < limit / 4); ++n) {
      running += countOf(queued.calls[n]);
      bytes += queued.calls[n].textSize;
    }
    batch.calls.assign(queued.calls.begin(), queued.calls.begin() + static_cast<std::ptrdiff_t>(n));
    batch.texts.assign(queued.texts, 0, bytes);
    queued.calls.erase(queued.calls.begin(), queued.calls.begin() + static_cast<std::ptrdiff_t>(n));
    queued.texts.erase(0, bytes);
    queued.counts -= running;
    mu.unlock();
    std::string_view texts = batch.texts;
    for (const Call& c : batch.calls) {
      std::string_view text = texts.substr(0, c.textSize);
      texts.remove_prefix(c.textSize);
      c.writer == nullptr ? (void)ran.append(text) : (void)c.writer->Write(text, c.site);
    }
    writeAll(fd, ran);
    ran.clear();
    mu.lock();
    callsRun += batch.calls.size();
    running = 0;
    batch.calls.clear();
    batch.texts.clear();
    done.NotifyAll();
  }
}

Stream& Stderr() {
  // Never destroyed: threads log until the process ends. What waits is written at exit.
  static Stream* out = [] {
    auto* s = new Stream(2);  // NOLINT(cppcoreguidelines-owning-memory)
    std::atexit([] { Stderr().Flush(); });
    return s;
  }();
  return *out;
}

WriteResult PlainWriter::Write(std::string_view text, const CallSite&) { return Stderr().Write(text); }

Logger::Logger(std::shared_ptr<Writer> w, Stream* t) : writer(std::move(w)), through(t) {}

Logger::~Logger() {
  if (through != nullptr) through->Flush();
}

void Logger::SetWriter(std::shared_ptr<Writer> w, Stream* t) {
  if (through != nullptr) through->Flush();
  MutexLock lock(mu);
  writer = std::move(w);
  through = t;
}

WriteResult Logger::Output(std::string_view text, const std::source_location& loc) {
  return Output(text,
                {trace::LastingQualifiedName(loc.function_name()), loc.file_name(), static_cast<int>(loc.line())});
}

WriteResult Logger::Output(std::string_view text, const CallSite& site) {
  std::string owned;
  if (text.empty() || text.back() != '\n') text = owned = std::string(text) + '\n';
  if (through != nullptr) return through->Queue(*writer, text, site);
  MutexLock lock(mu);
  return writer->Write(text, site);
}

WriteResult Logger::OutputFormatted(fmt::string_view format, fmt::format_args args, const std::source_location& loc) {
  fmt::memory_buffer buf;
  fmt::vformat_to(std::back_inserter(buf), format, args);
  if (buf.size() == 0 || buf[buf.size() - 1] != '\n') buf.push_back('\n');
  return Output(std::string_view(buf.data(), buf.size()), loc);
}

void Logger::Fatal(FirstOperand operand) {
  (void)Output(operand.text, operand.loc);
  // The record must be out before the process ends; exit handlers are not run.
  Stderr().Flush();
  std::_Exit(1);
}

Logger& Default() {
  static Logger logger(std::make_shared<PlainWriter>());
  return logger;
}

}  // namespace platform::log
