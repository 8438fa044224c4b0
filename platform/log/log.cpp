#include "platform/log/log.hpp"

#include <poll.h>
#include <unistd.h>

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

void Stream::wake() {
  // The thread sleeps until something waits, and then until that has gathered for a while or
  // fills half the room.
  if (thread == Thread::kIdle) {
    thread = Thread::kGathering;
    work.NotifyOne();
  } else if (thread == Thread::kGathering && waiting() >= limit / 2) {
    thread = Thread::kBusy;
    work.NotifyOne();
  }
}

WriteResult Stream::Write(std::string_view bytes) {
  // The records of queued calls gather on the thread, without the lock, until their run ends.
  if (streamThread == this) {
    ran.append(bytes);
    return {bytes.size(), {}};
  }
  MutexLock lock(mu);
  // A writer that finds no room writes the buffer out itself when nobody writes, rather than
  // wait for the thread to be scheduled.
  while (!roomFor(bytes.size())) {
    if (writing == 0 && !pending.empty()) {
      writeOut();
    } else {
      room.Wait(mu);
    }
  }
  pending.append(bytes);
  taken += bytes.size();
  wake();
  return {bytes.size(), {}};
}

WriteResult Stream::Queue(Writer& w, std::string_view text, const CallSite& site, bool siteLasts) {
  std::size_t counts = text.size() + kRecordFields;
  MutexLock lock(mu);
  while (!roomFor(counts)) room.Wait(mu);
  if (siteLasts) {
    calls.push_back({&w, site, text.size(), 0, 0});
    texts.append(text);
  } else {
    calls.push_back({&w, CallSite{{}, {}, site.line}, text.size(), site.function.size(), site.file.size()});
    texts.append(text).append(site.function).append(site.file);
  }
  queued += counts;
  ++callsTaken;
  wake();
  return {text.size(), {}};
}

void Stream::Flush() {
  MutexLock lock(mu);
  std::uint64_t callsUntil = callsTaken;
  while (callsRun < callsUntil) {
    if (thread != Thread::kBusy) {
      thread = Thread::kBusy;
      work.NotifyOne();
    }
    room.Wait(mu);
  }
  std::uint64_t until = taken;
  while (done < until) {
    if (writing == 0) {
      writeOut();
    } else {
      room.Wait(mu);
    }
  }
}

void Stream::runQueued() {
  running.swap(calls);
  runningTexts.swap(texts);
  mu.unlock();
  std::string_view all = runningTexts;
  std::size_t counted = 0;
  for (const Call& c : running) {
    std::string_view text = all.substr(0, c.textSize);
    CallSite site = c.site;
    if (c.functionSize + c.fileSize != 0) {
      site.function = all.substr(c.textSize, c.functionSize);
      site.file = all.substr(c.textSize + c.functionSize, c.fileSize);
    }
    all.remove_prefix(c.textSize + c.functionSize + c.fileSize);
    (void)c.writer->Write(text, site);
    counted += c.textSize + kRecordFields;
  }
  mu.lock();
  // The thread writes the records itself, after what others handed it, without holding the lock
  // meanwhile; what the calls counted for is let go once they are out.
  while (writing != 0) room.Wait(mu);
  if (!pending.empty()) writeOut();
  if (!ran.empty()) {
    writing = ran.size();
    mu.unlock();
    (void)writeAll(fd, ran);
    ran.clear();
    mu.lock();
    writing = 0;
  }
  queued -= counted;
  callsRun += running.size();
  running.clear();
  runningTexts.clear();
  room.NotifyAll();
}

void Stream::writeOut() {
  out.swap(pending);
  writing = out.size();
  mu.unlock();
  // An error drops these bytes: the records that follow may yet get through.
  (void)writeAll(fd, out);
  out.clear();
  mu.lock();
  done += std::exchange(writing, 0);
  room.NotifyAll();
}

void Stream::run() {
  streamThread = this;
  MutexLock lock(mu);
  for (;;) {
    while (waiting() == 0 && !ending) {
      thread = Thread::kIdle;
      work.Wait(mu);
    }
    if (waiting() == 0) return;
    // Calls and records that come close together share a run and a write; under a steady load
    // the thread gathers again at once after a write, so the writers need not wake it.
    do {
      if (!ending && thread != Thread::kBusy && waiting() < limit / 2) {
        thread = Thread::kGathering;
        (void)work.WaitUntil(mu, std::chrono::steady_clock::now() + kGather);
      }
      thread = Thread::kGathering;  // a writer that fills half the room wakes it
      if (!calls.empty()) runQueued();
      while (writing != 0) room.Wait(mu);
      if (pending.empty() && calls.empty()) break;
      if (!pending.empty()) writeOut();
    } while (!ending);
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
