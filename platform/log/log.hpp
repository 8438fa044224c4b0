#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "platform/base/spin_lock.hpp"
#include "platform/base/thread_annotations.hpp"

namespace platform::log {

// Where a log call was made. `function` is the qualified name with "." between its components,
// so that the text after the last "." is the function's own name; an unknown site is empty with
// line 0. The views refer to static storage or to storage that outlives the Write call.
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

// The process's standard error; every Write is one write(2) loop on descriptor 2.
Output& Stderr();

// The whole text of one log call with its call site, as a Logger hands several to its writer.
struct Entry {
  std::string_view text;
  CallSite site;
};

// Takes the whole text of one log call together with its call site. A Logger never runs two
// calls on one writer at once.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual WriteResult Write(std::string_view text, const CallSite& site) = 0;
  // Takes the texts of several log calls, in order, and makes of them the records that as many
  // Write calls would make; a writer may put them out together. Returns what Write returns for
  // the last text, or count 0 and no error for none. This one calls Write for each text.
  virtual WriteResult WriteBatch(std::span<const Entry> entries);
};

// Writes each text to standard error unchanged.
class PlainWriter final : public Writer {
 public:
  WriteResult Write(std::string_view text, const CallSite& site) override;
};

// Turns a std::source_location into the qualified name that a CallSite carries: the return
// type, the parameter list and template arguments are dropped, "::" becomes ".", and g++'s
// coroutine actor and ramp names give the coroutine's own name. Pure; for tests and the logger.
std::string QualifiedName(std::string_view prettyFunction);

// Text form of one operand of the line form.
template <typename T>
void AppendOperand(std::string& out, const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    out.append(std::string_view(v));
  } else if constexpr (requires { v.Text(); }) {
    out.append(v.Text());
  } else if constexpr (requires { v.message(); }) {
    out.append(v.message());
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

// The call site of the caller, captured by the implicit conversion of the first argument.
struct Site {
  std::source_location loc;
};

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

// The lock of a Logger. It is held for the microsecond or two of one record (formatting and one
// write), and under load every I/O thread wants it for every request. It is a ticket lock, so it
// goes to the waiters in the order they asked: a thread that logs without pause cannot take it
// back ahead of the others and starve their records. Both counters share one word, so the fast
// paths are one atomic operation each. A waiter spins while the lock moves on, since sleeping and
// being woken costs more than a few records; it sleeps, on the slot of its ticket, only when no
// handover comes for a while, and an unlock wakes only the slots whose waiters it concerns.
class CAPABILITY("mutex") RecordLock {
 public:
  RecordLock() = default;
  // Starts both counters at `first`; tests use it to cross the wrap-around.
  explicit RecordLock(std::uint32_t first) : word(std::uint64_t{first} << 32 | first) {}
  RecordLock(const RecordLock&) = delete;
  RecordLock& operator=(const RecordLock&) = delete;
  void lock() ACQUIRE() {
    std::uint64_t old = word.fetch_add(kNextTicket, std::memory_order_acquire);
    auto ticket = static_cast<std::uint32_t>(old >> 32);
    if (ticket != static_cast<std::uint32_t>(old)) waitFor(ticket);
    held = ticket;
  }
  // Takes the lock only when it is free and nobody waits for it.
  bool try_lock() TRY_ACQUIRE(true) {
    // Sequentially consistent, as the look at the queue after an unlock is (Logger).
    std::uint64_t old = word.load(std::memory_order_seq_cst);
    auto serving = static_cast<std::uint32_t>(old);
    if (static_cast<std::uint32_t>(old >> 32) != serving) return false;
    if (!word.compare_exchange_strong(old, old + kNextTicket, std::memory_order_acquire, std::memory_order_relaxed)) {
      return false;
    }
    held = serving;
    return true;
  }
  // For the holder: whether another thread waits for the lock now.
  bool Waited() const REQUIRES(this) {
    return static_cast<std::uint32_t>(word.load(std::memory_order_relaxed) >> 32) != held + 1;
  }
  void unlock() RELEASE() {
    std::uint32_t mine = held;
    // Only the holder moves the serving half, so only it sees that half wrap around; the carry
    // must not reach the next-ticket half. Sequentially consistent, as a sleeper's count is (on
    // x86 the instruction is the same).
    std::uint64_t old = word.fetch_add(mine == UINT32_MAX ? kServeWrapping : 1, std::memory_order_seq_cst);
    if (static_cast<std::uint32_t>(old >> 32) != mine + 1) handOver(mine + 1);  // others hold tickets
  }

 private:
  static constexpr std::uint64_t kNextTicket = std::uint64_t{1} << 32;
  static constexpr std::uint64_t kServeWrapping = 1 - kNextTicket;  // serving to 0, next unchanged
  // Pauses without a handover after which a waiter sleeps: the holder is blocked in its write
  // or preempted.
  static constexpr int kSpins = 2048;
  // A sleeper is woken at its turn, and when it comes this close to the front, so that one far
  // back is running again by its turn, as a rule.
  static constexpr std::uint32_t kWakeAhead = 8;
  static constexpr std::size_t kSlots = 64;  // more than the threads that log at once, as a rule
  struct Slot {
    std::atomic<std::uint32_t> wakes{0};  // the futex word; each wake changes it
    std::atomic<std::uint32_t> sleepers{0};
  };
  void waitFor(std::uint32_t ticket);
  void handOver(std::uint32_t serving);
  void wake(Slot& slot);
  // Low half: the ticket being served; high half: the next ticket to hand out.
  std::atomic<std::uint64_t> word{0};
  std::uint32_t held = 0;                      // the holder's ticket, written and read by the holder alone
  alignas(64) std::array<Slot, kSlots> slots;  // off the line of the word
};

// Holds a RecordLock for its scope.
using RecordGuard = ScopedLock<RecordLock>;

// The logging front end. Each Logger has its own lock, held for the whole of every call on its
// writer; two Loggers may write at the same time. The print forms ignore the writer's error.
// A thread that finds the lock held does not wait for it: its text and call site are queued,
// and the holder writes what is queued, in the order it came, before its own text and again
// before it lets go, so each thread's records keep their order and one that logs after another
// comes after it. The holder hands the writer what it takes from the queue in one WriteBatch,
// its own text last when nothing queued is left before it. Only when the queue is full does a
// thread wait for the lock. The fatal form always waits, and writes everything queued before its
// own text. A holder writes a share of what others queued and, when a deferral is set
// (SetDeferral), leaves the rest to a later turn of its thread, so that the loop it runs serves
// its own connections meanwhile.
class Logger {
 public:
  explicit Logger(std::shared_ptr<Writer> writer);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Replaces the writer; meant for start-up, before other threads log.
  void SetWriter(std::shared_ptr<Writer> writer);

  // Line form: operands in their default text form, one blank between two, a newline at the end.
  template <typename... Args>
  void Println(FirstOperand first, const Args&... rest) {
    std::string text(first.text);
    ((text.push_back(' '), AppendOperand(text, rest)), ...);
    text.push_back('\n');
    Output(text, first.loc);
  }

  // Formatted form (fmt syntax).
  template <typename... Args>
  void Printf(FormatAt<std::type_identity_t<Args>...> format, Args&&... args) {
    OutputFormatted(format.fmt, fmt::make_format_args(args...), format.loc);
  }

  // Fatal form: the operand's text, then the process ends at once with exit status 1.
  [[noreturn]] void Fatal(FirstOperand operand);

  // Hands text to the writer under the lock, with a newline added when it does not end in one.
  // Returns the writer's result; for a text that was queued, its size and no error. A queued
  // text keeps a copy of the site's strings; those of a source_location are kept for the life of
  // the process, so their records refer to them instead.
  WriteResult Output(std::string_view text, const std::source_location& loc);
  WriteResult Output(std::string_view text, const CallSite& site);
  // Formats into a buffer on the stack (on the heap only for long texts) and hands the result
  // to Output, with its newline already in place.
  WriteResult OutputFormatted(fmt::string_view format, fmt::format_args args, const std::source_location& loc);
  // Writes what others queued; what a deferral (SetDeferral) runs.
  void DrainQueued();

 private:
  // One allocation per text: the text, and a site's strings that do not last, follow the node.
  struct Queued {
    Queued* next = nullptr;
    std::size_t textSize = 0;
    std::size_t functionSize = 0;  // of a copied site
    std::size_t fileSize = 0;      // of a copied site
    CallSite site;                 // a lasting site; of a copied one, the line alone
    bool copied = false;
    Entry Take() const;
    static Queued* Make(std::string_view text, const CallSite& site, bool lasting);
    static void Free(Queued* q);
  };
  // Beyond this many queued texts a thread waits for the lock instead.
  static constexpr std::size_t kMaxQueued = 4096;
  // The texts of others that a holder writes before it leaves the rest to a deferral.
  static constexpr std::size_t kShare = 32;

  WriteResult output(std::string_view text, const CallSite& site, bool lasting);
  // Writes text after what was queued before it. When the holder leaves the rest of the queue
  // to others (all false), text joins the queue behind it instead.
  WriteResult writeHeld(std::string_view text, const CallSite& site, bool lasting, bool all) REQUIRES(mu);
  // Writes what is queued: all of it, or a share, leaving the rest to a waiter or a deferral.
  // own, when given, goes out after the last of the queue, in the batch that empties it; its
  // result is put in ownResult. Returns whether own went out.
  bool drainHeld(bool all, const Entry* own = nullptr, WriteResult* ownResult = nullptr) REQUIRES(mu);
  // lasting: the site's strings live as long as the process.
  void enqueue(std::string_view text, const CallSite& site, bool lasting);
  // Whether the rest is left to a deferral.
  bool deferRest();
  // After an unlock: texts queued meanwhile are written by whoever takes the lock next, so one
  // that was queued while nobody else logs again is not left behind.
  void drainAfterUnlock();

  // Moves what was pushed since the last look to the end of the holder's list, oldest first.
  void takePushed() REQUIRES(mu);

  RecordLock mu;
  std::shared_ptr<Writer> writer GUARDED_BY(mu);
  // What the holder took from the queue and hands to the writer; kept for their room.
  std::vector<Queued*> taken GUARDED_BY(mu);
  std::vector<Entry> batch GUARDED_BY(mu);
  // The queue: threads push onto a list of their own, newest first, with one compare-and-swap
  // and no lock; the holder takes all of it at once and keeps it, oldest first, until written.
  std::atomic<Queued*> pushed{nullptr};
  Queued* held GUARDED_BY(mu) = nullptr;
  Queued* heldLast GUARDED_BY(mu) = nullptr;
  // Texts pushed and not yet written. Counted after the push, so for a moment it may lag the
  // lists, or fall below zero when the holder writes a text first; only its sign is relied on.
  std::atomic<std::ptrdiff_t> queued{0};
  std::atomic<bool> deferred{false};  // a DrainQueued is on its way
};

// How a holder leaves the rest of the queue to a later turn of its thread: the function is given
// the Logger and arranges for its DrainQueued to run soon on a thread that runs such work (such as
// the caller's event loop), or returns false when it cannot, and the holder writes on. Set once,
// before other threads log; every Logger then must outlive the work it arranges.
using Deferral = bool (*)(Logger& log);
void SetDeferral(Deferral d);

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
