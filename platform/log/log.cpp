#include "platform/log/log.hpp"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "platform/trace/function_name.hpp"

namespace platform::log {

namespace {

thread_local int holding = 0;            // HoldWakes alive on this thread
thread_local Stream* owed = nullptr;     // the stream whose thread they hold a wake of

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

// One cached name per call site: function_name() points to static storage.
struct CacheEntry {
  const char* key = nullptr;
  std::string_view name;
};

// The qualified names of the call sites seen so far, never freed, so that the threads' caches
// may refer to them, even while the process exits.
std::string_view lastingName(const char* pretty) {
  struct Names {
    Mutex mu;
    std::unordered_map<const char*, std::string> byKey GUARDED_BY(mu);
  };
  static auto* names = new Names;  // NOLINT: left to the end of the process
  MutexLock lock(names->mu);
  auto [at, added] = names->byKey.try_emplace(pretty);
  if (added) at->second = trace::QualifiedName(pretty);
  return at->second;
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

WriteResult Stream::Write(std::string_view bytes) {
  bool wake = false;
  {
    MutexLock lock(mu);
    // Waiting bytes leave room for these, or there are none: a longer write stands alone. A
    // writer that finds no room writes the buffer out itself when nobody writes, rather than wait
    // for the thread to be scheduled.
    while (pending.size() + writing != 0 && pending.size() + writing + bytes.size() > limit) {
      if (writing == 0) {
        writeOut();
      } else {
        room.Wait(mu);
      }
    }
    pending.append(bytes);
    taken += bytes.size();
    // The thread sleeps until bytes wait, and then until they have gathered for a while or fill
    // half the buffer.
    if (thread == Thread::kIdle || (thread == Thread::kGathering && pending.size() >= limit / 2)) {
      thread = Thread::kWriting;
      wake = true;
    }
  }
  // Woken after the lock is let go, the thread does not wait for it at once; under a HoldWakes,
  // after the caller's own lock too.
  if (wake && holding > 0) {
    if (Stream* other = std::exchange(owed, this); other != nullptr && other != this) other->work.NotifyOne();
  } else if (wake) {
    work.NotifyOne();
  }
  return {bytes.size(), {}};
}

Stream::HoldWakes::HoldWakes() { ++holding; }

Stream::HoldWakes::~HoldWakes() {
  if (--holding == 0) {
    if (Stream* s = std::exchange(owed, nullptr)) s->work.NotifyOne();
  }
}

void Stream::Flush() {
  MutexLock lock(mu);
  std::uint64_t until = taken;
  while (done < until) {
    if (writing == 0) {
      writeOut();
    } else {
      room.Wait(mu);
    }
  }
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
  MutexLock lock(mu);
  for (;;) {
    while (pending.empty() && !ending) {
      thread = Thread::kIdle;
      work.Wait(mu);
    }
    if (pending.empty()) return;
    // Records that come close together share a write; under a steady load the thread gathers
    // again at once after a write, so the writers need not wake it.
    do {
      if (!ending && pending.size() < limit / 2) {
        thread = Thread::kGathering;
        (void)work.WaitUntil(mu, std::chrono::steady_clock::now() + kGather);
      }
      thread = Thread::kWriting;
      while (writing != 0) room.Wait(mu);
      if (pending.empty()) break;
      writeOut();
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

Logger::Logger(std::shared_ptr<Writer> w) : writer(std::move(w)) {}

void Logger::SetWriter(std::shared_ptr<Writer> w) {
  BriefMutexLock lock(mu);
  writer = std::move(w);
}

WriteResult Logger::Output(std::string_view text, const std::source_location& loc) {
  thread_local std::array<CacheEntry, 16> cache;
  CacheEntry& entry = cache[(reinterpret_cast<std::uintptr_t>(loc.function_name()) >> 3) % cache.size()];
  if (entry.key != loc.function_name()) {
    entry.name = lastingName(loc.function_name());
    entry.key = loc.function_name();
  }
  return Output(text, CallSite{entry.name, loc.file_name(), static_cast<int>(loc.line())});
}

WriteResult Logger::Output(std::string_view text, const CallSite& site) {
  std::string owned;
  if (text.empty() || text.back() != '\n') text = owned = std::string(text) + '\n';
  Stream::HoldWakes wakes;  // until the lock below is let go
  BriefMutexLock lock(mu);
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
