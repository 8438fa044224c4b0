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

thread_local const Stream* streamThread = nullptr;  // the stream whose thread this is

// Writes all of bytes to fd, continuing short writes, and waiting for room where the descriptor
// does not block. Returns the first error that is not an interruption.
int writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return errno;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return errno;
  }
  return 0;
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

Stream::Gathered& Stream::gatheredHere() {
  static thread_local Gathered mine;
  return mine;
}

void Stream::Calls::Add(Writer* w, std::string_view text, const CallSite& site, bool siteLasts, std::size_t n) {
  if (siteLasts || w == nullptr) {
    calls.push_back({w, site, text.size(), 0, 0});
    texts.append(text);
  } else {
    calls.push_back({w, CallSite{{}, {}, site.line}, text.size(), site.function.size(), site.file.size()});
    texts.append(text).append(site.function).append(site.file);
  }
  counts += n;
}

void Stream::GatherTurns(std::function<bool(std::function<void()>)> fn) { atTurnEnd = std::move(fn); }

WriteResult Stream::Write(std::string_view bytes) { return add(nullptr, bytes, {}, true); }

WriteResult Stream::Queue(Writer& w, std::string_view text, const CallSite& site, bool siteLasts) {
  return add(&w, text, site, siteLasts);
}

WriteResult Stream::add(Writer* w, std::string_view text, const CallSite& site, bool siteLasts) {
  // On the thread, a writer's records join the run's, and a call made by a writer runs at once.
  if (streamThread == this) {
    if (w == nullptr) {
      ran.append(text);
    } else {
      (void)w->Write(text, site);
    }
    return {text.size(), {}};
  }
  std::size_t n = w == nullptr ? text.size() : text.size() + kRecordFields;
  Gathered& mine = gatheredHere();
  if (atTurnEnd && (mine.stream == this || mine.stream == nullptr)) {
    if (!mine.armed && (mine.armed = atTurnEnd([this] { handOver(); })) && mine.stream == nullptr) {
      mine.stream = this;
      gatherers.fetch_add(1);
    }
    if (mine.armed) {
      mine.calls.Add(w, text, site, siteLasts, n);
      if (mine.calls.counts >= limit / 2 / std::max<std::size_t>(gatherers.load(), 1)) take(mine.calls);
      return {text.size(), {}};
    }
  }
  MutexLock lock(mu);
  enter(n);
  queued.Add(w, text, site, siteLasts, n);
  ++callsTaken;
  wake();
  return {text.size(), {}};
}

void Stream::handOver() {
  Gathered& mine = gatheredHere();
  mine.armed = false;
  if (!mine.calls.calls.empty()) take(mine.calls);
}

void Stream::take(Calls& from) {
  MutexLock lock(mu);
  enter(from.counts);
  for (Call c : from.calls) {
    queued.calls.push_back(c);
  }
  queued.texts.append(from.texts);
  queued.counts += from.counts;
  callsTaken += from.calls.size();
  wake();
  from.calls.clear();
  from.texts.clear();
  from.counts = 0;
}

void Stream::enter(std::size_t n) {
  // Half the room is the gathering threads' when there are any.
  std::size_t most = gatherers.load() == 0 ? limit : limit - limit / 2;
  for (auto nap = kFirstNap; queued.counts + running != 0 && queued.counts + running + n > most;
       nap = std::min(nap * 2, kGather)) {
    if (thread != Thread::kBusy) {
      thread = Thread::kBusy;
      work.NotifyOne();
    }
    // The thread wakes nobody when a run ends: under load the wake-ups would cost it more than
    // its runs. A caller waits for room in naps instead.
    (void)room.WaitUntil(mu, std::chrono::steady_clock::now() + nap);
  }
}

void Stream::wake() {
  // The thread sleeps until something waits, and then until that has gathered for a while or
  // fills half the room.
  if (thread == Thread::kIdle) {
    thread = Thread::kGathering;
    work.NotifyOne();
  } else if (thread == Thread::kGathering && queued.counts >= limit / 4) {
    thread = Thread::kBusy;
    work.NotifyOne();
  }
}

void Stream::Flush() {
  if (streamThread == this) return;
  if (gatheredHere().stream == this) handOver();
  MutexLock lock(mu);
  std::uint64_t until = callsTaken;
  while (callsRun < until) {
    if (thread != Thread::kBusy) {
      thread = Thread::kBusy;
      work.NotifyOne();
    }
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
    // Calls that come close together after a quiet time share a run and a write; under load the
    // runs follow each other, and the callers need not wake the thread.
    if (thread == Thread::kGathering && !ending) {
      (void)work.WaitUntil(mu, std::chrono::steady_clock::now() + kGather);
    }
    thread = Thread::kBusy;
    std::swap(batch, queued);
    running = std::exchange(queued.counts, 0);
    mu.unlock();
    std::string_view all = batch.texts;
    for (const Call& c : batch.calls) {
      std::string_view text = all.substr(0, c.textSize);
      CallSite site = c.site;
      if (c.functionSize + c.fileSize != 0) {
        site.function = all.substr(c.textSize, c.functionSize);
        site.file = all.substr(c.textSize + c.functionSize, c.fileSize);
      }
      all.remove_prefix(c.textSize + c.functionSize + c.fileSize);
      if (c.writer == nullptr) {
        ran.append(text);
      } else {
        (void)c.writer->Write(text, site);
      }
    }
    // An error drops these bytes: the records that follow may yet get through.
    (void)writeAll(fd, ran);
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
  return output(
      text, CallSite{trace::LastingQualifiedName(loc.function_name()), loc.file_name(), static_cast<int>(loc.line())},
      true);
}

WriteResult Logger::Output(std::string_view text, const CallSite& site) { return output(text, site, false); }

WriteResult Logger::output(std::string_view text, const CallSite& site, bool siteLasts) {
  std::string owned;
  if (text.empty() || text.back() != '\n') text = owned = std::string(text) + '\n';
  if (through != nullptr) return through->Queue(*writer, text, site, siteLasts);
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
