#include "platform/log/log.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <thread>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

namespace platform::log {

void RecordLock::waitFor(std::uint32_t ticket) {
  Slot& slot = slots[ticket % kSlots];
  auto serving = static_cast<std::uint32_t>(word.load(std::memory_order_acquire));
  int spins = 0;  // since the last handover seen
  for (;;) {
    auto now = static_cast<std::uint32_t>(word.load(std::memory_order_acquire));
    if (now == ticket) return;
    if (now != serving) {
      serving = now;
      spins = 0;
    }
    if (spins < kSpins) {
      ++spins;
      CpuPause();
      continue;
    }
    // Counted as a sleeper before the last look at the word, so that an unlock that moves the
    // lock on is either seen here or sees the count: both sides are sequentially consistent.
    slot.sleepers.fetch_add(1, std::memory_order_seq_cst);
    std::uint32_t seen = slot.wakes.load(std::memory_order_seq_cst);
    if (static_cast<std::uint32_t>(word.load(std::memory_order_seq_cst)) == serving) {
      ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&slot.wakes), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr,
                0);
    }
    slot.sleepers.fetch_sub(1, std::memory_order_relaxed);
  }
}

void RecordLock::handOver(std::uint32_t serving) {
  // The new holder and the waiter that comes close to the front, if they sleep.
  wake(slots[serving % kSlots]);
  wake(slots[(serving + kWakeAhead) % kSlots]);
}

void RecordLock::wake(Slot& slot) {
  if (slot.sleepers.load(std::memory_order_seq_cst) == 0) return;
  slot.wakes.fetch_add(1, std::memory_order_seq_cst);
  // All sleepers of the slot: another ticket that shares it is rare and looks again.
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&slot.wakes), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

namespace {

class StderrOutput final : public Output {
 public:
  WriteResult Write(std::string_view bytes) override {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(2, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return {done, std::error_code(errno, std::generic_category())};
      }
      done += static_cast<std::size_t>(n);
    }
    return {done, {}};
  }
};

// Index of the '(' that opens the parameter list ending at `close`, or npos.
std::size_t matchingOpen(std::string_view s, std::size_t close) {
  int depth = 0;
  for (std::size_t i = close + 1; i-- > 0;) {
    if (s[i] == ')') ++depth;
    if (s[i] == '(' && --depth == 0) return i;
  }
  return std::string_view::npos;
}

// Drops a template argument list that ends the name, such as "f<int>".
std::string_view dropTemplateArgs(std::string_view s) {
  if (s.empty() || s.back() != '>' || s.ends_with("operator>") || s.ends_with("operator>>")) return s;
  int depth = 0;
  for (std::size_t i = s.size(); i-- > 0;) {
    if (s[i] == '>') ++depth;
    if (s[i] == '<' && --depth == 0) return s.substr(0, i);
  }
  return s;
}

// One cached name per call site: function_name() points to static storage.
struct CacheEntry {
  const char* key = nullptr;
  std::string_view name;
};

// The qualified names of the call sites seen so far. They are never freed, so queued records
// refer to them, even from threads that log while the process exits.
std::string_view lastingName(const char* pretty) {
  struct Names {
    SpinLock lock;
    std::unordered_map<const char*, std::string> byKey GUARDED_BY(lock);
  };
  static auto* names = new Names;  // NOLINT: left to the end of the process
  SpinGuard g(names->lock);
  auto [at, added] = names->byKey.try_emplace(pretty);
  if (added) at->second = QualifiedName(pretty);
  return at->second;
}

}  // namespace

Output& Stderr() {
  static StderrOutput out;
  return out;
}

WriteResult Writer::WriteBatch(std::span<const Entry> entries) {
  WriteResult r;
  for (const Entry& e : entries) r = Write(e.text, e.site);
  return r;
}

WriteResult PlainWriter::Write(std::string_view text, const CallSite&) { return Stderr().Write(text); }

std::string QualifiedName(std::string_view pretty) {
  // clang spells g++'s "{anonymous}" as "(anonymous namespace)"; the names are g++'s in either
  // build.
  std::string spelled(pretty);
  constexpr std::string_view kClangAnonymous = "(anonymous namespace)";
  for (auto at = spelled.find(kClangAnonymous); at != std::string::npos; at = spelled.find(kClangAnonymous, at)) {
    spelled.replace(at, kClangAnonymous.size(), "{anonymous}");
  }
  std::string_view s = spelled;
  // Template arguments: g++ writes " [with T = int]", clang " [T = int]".
  if (auto with = s.find(" [with "); with != std::string_view::npos) {
    s = s.substr(0, with);
  } else if (auto args = s.rfind(" [");
             args != std::string_view::npos && s.ends_with(']') && s.find(" = ", args) != std::string_view::npos) {
    s = s.substr(0, args);
  }
  // A lambda is named after the function it stands in (clang: "::(anonymous class)::operator()").
  for (std::string_view marker : {"::<lambda", "::(anonymous class)"}) {
    if (auto lambda = s.find(marker); lambda != std::string_view::npos) s = s.substr(0, lambda);
  }
  // Trailing qualifiers after the parameter list.
  for (;;) {
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    bool trimmed = false;
    for (std::string_view q : {"const", "volatile", "noexcept", "&&", "&"}) {
      if (s.ends_with(q) && s.size() > q.size() &&
          (q[0] == '&' || s[s.size() - q.size() - 1] == ' ' || s[s.size() - q.size() - 1] == ')')) {
        s.remove_suffix(q.size());
        trimmed = true;
        break;
      }
    }
    if (!trimmed) break;
  }
  if (!s.empty() && s.back() == ')') {
    std::size_t open = matchingOpen(s, s.size() - 1);
    if (open != std::string_view::npos) s = s.substr(0, open);
  }
  s = dropTemplateArgs(s);
  // The return type stands before the name, separated by a blank outside any brackets.
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = s.size(); i-- > 0;) {
    char c = s[i];
    if (c == '>' || c == ')') ++depth;
    if (c == '<' || c == '(') --depth;
    if (c == ' ' && depth == 0 && !std::string_view(s.data(), i).ends_with("operator")) {
      start = i + 1;
      break;
    }
  }
  s = s.substr(start);
  while (!s.empty() && (s.front() == '*' || s.front() == '&')) s.remove_prefix(1);
  // g++ names the bodies of a coroutine "f.actor" and "f.destroy".
  for (std::string_view suffix : {".actor", ".destroy", ".cleanup"}) {
    if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  }
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == ':' && i + 1 < s.size() && s[i + 1] == ':') {
      out.push_back('.');
      ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

Logger::Logger(std::shared_ptr<Writer> w) : writer(std::move(w)) {}

Logger::~Logger() {
  RecordGuard lock(mu);
  takePushed();
  while (held != nullptr) Queued::Free(std::exchange(held, held->next));
}

void Logger::SetWriter(std::shared_ptr<Writer> w) {
  RecordGuard lock(mu);
  drainHeld(true);
  writer = std::move(w);
}

Entry Logger::Queued::Take() const {
  std::string_view all(reinterpret_cast<const char*>(this + 1), textSize + functionSize + fileSize);
  if (!copied) return {all.substr(0, textSize), site};
  return {all.substr(0, textSize),
          {all.substr(textSize, functionSize), all.substr(textSize + functionSize), site.line}};
}

Logger::Queued* Logger::Queued::Make(std::string_view text, const CallSite& site, bool lasting) {
  std::size_t functionSize = lasting ? 0 : site.function.size();
  std::size_t fileSize = lasting ? 0 : site.file.size();
  void* mem = ::operator new(sizeof(Queued) + text.size() + functionSize + fileSize);
  auto* q = new (mem) Queued;
  q->textSize = text.size();
  q->functionSize = functionSize;
  q->fileSize = fileSize;
  q->copied = !lasting;
  q->site = lasting ? site : CallSite{{}, {}, site.line};
  char* bytes = reinterpret_cast<char*>(q + 1);
  std::memcpy(bytes, text.data(), text.size());
  if (!lasting) {
    std::memcpy(bytes + text.size(), site.function.data(), functionSize);
    std::memcpy(bytes + text.size() + functionSize, site.file.data(), fileSize);
  }
  return q;
}

void Logger::Queued::Free(Queued* q) {
  q->~Queued();
  ::operator delete(q);
}

void Logger::takePushed() {
  // Most records find nothing pushed: a load, not an exchange, sees that.
  if (pushed.load(std::memory_order_relaxed) == nullptr) return;
  Queued* q = pushed.exchange(nullptr, std::memory_order_acquire);
  if (q == nullptr) return;
  // Newest first: turned round, the list goes behind what is held.
  Queued* last = q;
  Queued* first = nullptr;
  while (q != nullptr) first = std::exchange(q, std::exchange(q->next, first));
  if (heldLast != nullptr) {
    heldLast->next = first;
  } else {
    held = first;
  }
  heldLast = last;
}

WriteResult Logger::writeHeld(std::string_view text, const CallSite& site, bool lasting, bool all) {
  Entry own{text, site};
  WriteResult r{text.size(), {}};
  if (!drainHeld(all, &own, &r)) enqueue(text, site, lasting);
  return r;
}

// A holder that others wait for, or that has written its share while a deferral can take the
// rest, leaves it (each who takes the lock drains first), so that one thread does not write for
// all the others for as long as they log.
bool Logger::drainHeld(bool all, const Entry* own, WriteResult* ownResult) {
  std::size_t written = 0;
  auto anyQueued = [this]()
                       REQUIRES(mu) { return held != nullptr || pushed.load(std::memory_order_acquire) != nullptr; };
  while (own != nullptr || anyQueued()) {
    taken.clear();
    takePushed();
    while (held != nullptr && taken.size() < kShare) taken.push_back(std::exchange(held, held->next));
    if (held == nullptr) heldLast = nullptr;
    queued.fetch_sub(static_cast<std::ptrdiff_t>(taken.size()), std::memory_order_relaxed);
    bool left = anyQueued();
    batch.clear();
    for (const Queued* q : taken) batch.push_back(q->Take());
    // Texts queued after the look above come after own, as they would had it been written alone.
    bool withOwn = own != nullptr && !left;
    if (withOwn) batch.push_back(*own);
    if (!batch.empty()) {
      WriteResult r = writer->WriteBatch(batch);
      if (withOwn) {
        *ownResult = r;
        own = nullptr;
      }
    }
    for (Queued* q : taken) Queued::Free(q);
    written += taken.size();
    if (all) continue;
    if (mu.Waited()) break;
    if (written >= kShare && anyQueued() && deferRest()) break;
  }
  return own == nullptr;
}

void Logger::enqueue(std::string_view text, const CallSite& site, bool lasting) {
  Queued* q = Queued::Make(text, site, lasting);
  q->next = pushed.load(std::memory_order_relaxed);
  while (!pushed.compare_exchange_weak(q->next, q, std::memory_order_release, std::memory_order_relaxed)) {
  }
  // Counted once it is in the list, and sequentially consistent, as the look at the count after
  // an unlock is: either this thread finds the lock free or the one that lets go finds the text.
  queued.fetch_add(1, std::memory_order_seq_cst);
}

namespace {
std::atomic<Deferral> deferral{nullptr};
}  // namespace

void SetDeferral(Deferral d) { deferral.store(d); }

bool Logger::deferRest() {
  Deferral d = deferral.load(std::memory_order_relaxed);
  if (d == nullptr) return false;
  if (deferred.exchange(true)) return true;  // one is on its way; it writes what is left
  if (d(*this)) return true;
  deferred.store(false);
  return false;
}

void Logger::DrainQueued() {
  deferred.store(false);
  if (!mu.try_lock()) return;  // the holder writes it, or leaves it to another deferral
  drainHeld(false);
  mu.unlock();
  drainAfterUnlock();
}

void Logger::drainAfterUnlock() {
  while (queued.load(std::memory_order_seq_cst) > 0) {
    if (deferred.load(std::memory_order_seq_cst)) return;  // a deferred drain writes it
    if (!mu.try_lock()) return;                            // the holder drains before it lets go, and after
    drainHeld(false);
    mu.unlock();
  }
}

WriteResult Logger::Output(std::string_view text, const std::source_location& loc) {
  thread_local std::array<CacheEntry, 16> cache;
  CacheEntry& entry = cache[(reinterpret_cast<std::uintptr_t>(loc.function_name()) >> 3) % cache.size()];
  if (entry.key != loc.function_name()) {
    entry.name = lastingName(loc.function_name());
    entry.key = loc.function_name();
  }
  return output(text, CallSite{entry.name, loc.file_name(), static_cast<int>(loc.line())}, true);
}

WriteResult Logger::Output(std::string_view text, const CallSite& site) { return output(text, site, false); }

WriteResult Logger::output(std::string_view text, const CallSite& site, bool lasting) {
  std::string owned;
  if (text.empty() || text.back() != '\n') {
    owned.reserve(text.size() + 1);
    owned.append(text).push_back('\n');
    text = owned;
  }
  if (mu.try_lock()) {
    WriteResult r = writeHeld(text, site, lasting, false);
    mu.unlock();
    drainAfterUnlock();
    return r;
  }
  if (queued.load(std::memory_order_relaxed) >= static_cast<std::ptrdiff_t>(kMaxQueued)) {
    WriteResult r;
    {
      RecordGuard lock(mu);
      r = writeHeld(text, site, lasting, false);
    }
    drainAfterUnlock();
    return r;
  }
  enqueue(text, site, lasting);
  // The holder may have let go after this thread found the lock held.
  drainAfterUnlock();
  return {text.size(), {}};
}

WriteResult Logger::OutputFormatted(fmt::string_view format, fmt::format_args args, const std::source_location& loc) {
  fmt::memory_buffer buf;
  fmt::vformat_to(std::back_inserter(buf), format, args);
  if (buf.size() == 0 || buf[buf.size() - 1] != '\n') buf.push_back('\n');
  return Output(std::string_view(buf.data(), buf.size()), loc);
}

void Logger::Fatal(FirstOperand operand) {
  // Waits for the lock, whatever is queued: the record must be out before the process ends.
  std::string text(operand.text);
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  std::string function = QualifiedName(operand.loc.function_name());
  RecordGuard lock(mu);
  (void)writeHeld(text, CallSite{function, operand.loc.file_name(), static_cast<int>(operand.loc.line())}, false, true);
  std::_Exit(1);
}

Logger& Default() {
  static Logger logger(std::make_shared<PlainWriter>());
  return logger;
}

}  // namespace platform::log
