#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/base/mutex.hpp"
#include "platform/base/thread_annotations.hpp"

namespace platform::log {

// Where a log call was made. `function` is the qualified name with "." between its components,
// so that the text after the last "." is the function's own name; an unknown site is empty with
// line 0. The views refer to storage that lasts as long as the process.
struct CallSite {
  std::string_view function;
  std::string_view file;
  int line = 0;
};

struct WriteResult {
  std::size_t n = 0;
  std::error_code err;
};

// A byte sink: standard error is one.
class Output {
 public:
  virtual ~Output() = default;
  virtual WriteResult Write(std::string_view bytes) = 0;
};

// Takes the whole text of one log call together with its call site. A Logger never runs two
// calls on one writer at once.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual WriteResult Write(std::string_view text, const CallSite& site) = 0;
};

// Writes each text to standard error unchanged.
class PlainWriter final : public Writer {
 public:
  WriteResult Write(std::string_view text, const CallSite& site) override;
};

// One stream of records to a descriptor, and the thread that writes it. Write and Queue append
// under a short lock; the thread takes what waits, runs the queued calls' writers, and writes
// their records and Write's bytes out in one write(2), continuing short writes. So no record is
// split by another on a pipe, a socket, a terminal or a file, and each writer's records come out
// in the order of its calls. At most `limit` bytes wait in the process (a queued text counts as
// about the record it makes): a caller that finds no room waits, so a slow reader slows the
// callers instead of a backlog growing. Errors of the descriptor drop their bytes; a reader that
// has gone is one, with SIGPIPE ignored as the server has it.
class Stream final : public Output {
 public:
  static constexpr std::size_t kLimit = 16 * 1024;
  static constexpr std::chrono::microseconds kGather{1000};
  explicit Stream(int fd, std::size_t limit = kLimit);
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream() override;  // writes what waits; the descriptor stays open
  WriteResult Write(std::string_view bytes) override;
  // Runs writer.Write(text, site) on the thread; the writer must outlive the run (Flush waits).
  WriteResult Queue(Writer& writer, std::string_view text, const CallSite& site);
  // Returns once every call taken before it has run and its bytes are written or dropped.
  void Flush();
  // Lets threads that work in turns hand their calls over once a turn rather than take the
  // shared lock for each: atTurnEnd(fn) runs fn at the end of the caller's turn, or returns false
  // when the caller has no turns. Half the room is shared out among such threads. Set at
  // start-up, before other threads log.
  void GatherTurns(std::function<bool(std::function<void()>)> atTurnEnd);

 private:
  struct Call {
    Writer* writer;  // none for the bytes of Write
    CallSite site;
    std::size_t textSize;  // the texts follow each other in Calls::texts
  };
  struct Calls {
    void Add(Writer* writer, std::string_view text, const CallSite& site);
    std::vector<Call> calls;
    std::string texts;
    std::size_t counts = 0;  // what they count for against the limit
  };
  struct Gathered;
  static thread_local Gathered gathered;            // this thread's
  static constexpr std::size_t kRecordFields = 96;  // about what a record adds to its text
  static std::size_t countOf(const Call& c) { return c.writer == nullptr ? c.textSize : c.textSize + kRecordFields; }
  static constexpr std::chrono::microseconds kFirstNap{20};
  WriteResult add(Writer* writer, std::string_view text, const CallSite& site);
  void handOver();
  void take(Calls& from) EXCLUDES(mu);  // waits for room
  void kick() REQUIRES(mu);             // the thread runs what waits without gathering more
  void run();

  const int fd;
  const std::size_t limit;
  std::function<bool(std::function<void()>)> atTurnEnd;
  std::atomic<std::size_t> gatherers{0};
  Mutex mu;
  CondVar work;  // something waits for the thread, or the end
  CondVar done;  // a run is done
  Calls queued GUARDED_BY(mu);
  std::size_t running GUARDED_BY(mu) = 0;  // what the calls being run count for
  std::uint64_t callsTaken GUARDED_BY(mu) = 0, callsRun GUARDED_BY(mu) = 0;
  enum class Thread { kBusy, kIdle, kGathering } thread GUARDED_BY(mu) = Thread::kBusy;
  bool ending GUARDED_BY(mu) = false;
  Calls batch;      // the calls being run; the thread's alone
  std::string ran;  // their records
  std::thread writer;
};

// The process's standard error: a Stream on descriptor 2 that lasts as long as the process and
// is flushed when it exits.
Stream& Stderr();

// Text form of one operand of the line form.
template <typename T>
void AppendOperand(fmt::memory_buffer& out, const T& v) {
  auto put = [&out](std::string_view s) { out.append(s.data(), s.data() + s.size()); };
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    put(std::string_view(v));
  } else if constexpr (requires { v.Text(); }) {
    put(v.Text());
  } else if constexpr (requires { v.message(); }) {
    put(v.message());
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

// The first operand of the line form: a text, captured with the caller's location.
struct FirstOperand {
  template <typename S>
  requires std::is_convertible_v<const S&, std::string_view> FirstOperand(
      const S& s, std::source_location l = std::source_location::current())  // NOLINT
      : text(s), loc(l) {}
  std::string_view text;
  std::source_location loc;
};

// A format string of the formatted form, captured with the caller's location.
template <typename... Args>
struct FormatAt {
  template <typename S>
  consteval FormatAt(const S& s, std::source_location l = std::source_location::current())  // NOLINT
      : fmt(s), loc(l) {}
  fmt::format_string<Args...> fmt;
  std::source_location loc;
};

// The logging front end. A Logger runs its writer in one of two ways, so that one writer's
// records come out in the order of its calls: under a lock of its own, held for the whole of
// each call on the writer; or, made with a Stream to queue through, on that stream's thread,
// which runs the calls of every such writer in the order they came, and the caller goes on at
// once. Two Loggers may write at the same time. The print forms ignore the writer's error.
class Logger {
 public:
  explicit Logger(std::shared_ptr<Writer> writer, Stream* through = nullptr);
  // Waits for its queued calls to be run.
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Replaces the writer, and the stream it is run through; meant for start-up, before other
  // threads log.
  void SetWriter(std::shared_ptr<Writer> writer, Stream* through = nullptr);

  // Line form: operands in their default text form, one blank between two, a newline at the end.
  // The text is made on the stack, on the heap only when long.
  template <typename... Args>
  void Println(FirstOperand first, const Args&... rest) {
    fmt::memory_buffer text;
    AppendOperand(text, first.text);
    ((text.push_back(' '), AppendOperand(text, rest)), ...);
    text.push_back('\n');
    Output(std::string_view(text.data(), text.size()), first.loc);
  }

  // Formatted form (fmt syntax).
  template <typename... Args>
  void Printf(FormatAt<std::type_identity_t<Args>...> format, Args&&... args) {
    OutputFormatted(format.fmt, fmt::make_format_args(args...), format.loc);
  }

  // Fatal form: the operand's text, then, once standard error has taken every record, the
  // process ends with exit status 1.
  [[noreturn]] void Fatal(FirstOperand operand);

  // Hands text to the writer, with a newline added when it does not end in one, and returns the
  // writer's result, or, for a queued call, the text's size and no error.
  WriteResult Output(std::string_view text, const std::source_location& loc);
  WriteResult Output(std::string_view text, const CallSite& site);
  // Formats into a buffer on the stack (on the heap only for long texts) and hands the result
  // to Output, with its newline already in place.
  WriteResult OutputFormatted(fmt::string_view format, fmt::format_args args, const std::source_location& loc);

 private:
  Mutex mu;  // held for a call on the writer when none is queued
  // Set at start-up only, so read without the lock.
  std::shared_ptr<Writer> writer;
  Stream* through = nullptr;
};

// The process-wide logger; its writer starts as a PlainWriter.
Logger& Default();

template <typename... Args>
void Println(FirstOperand first, const Args&... rest) {
  Default().Println(first, rest...);
}

template <typename... Args>
void Printf(FormatAt<std::type_identity_t<Args>...> format, Args&&... args) {
  Default().Printf<Args...>(format, std::forward<Args>(args)...);
}

[[noreturn]] inline void Fatal(FirstOperand operand) { Default().Fatal(operand); }

}  // namespace platform::log
