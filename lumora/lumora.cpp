/*
 * Formats log text into coloured records and sends them to the writer's outputs. Write cuts the
 * text into lines, record passes a line to append, and append lays it out in the reused buffer
 * str, from which record then writes it. Pieces that seldom change, such as the style bytes, the
 * prefix field and the time text, are kept between records. Writers share colour numbers and
 * column widths under styleLock, and styleGeneration tells them when what they keep is out of
 * date.
 */
#include "lumora/lumora.hpp"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "lumora/utils.hpp"

namespace lumora {
namespace {

constexpr std::string_view kReset = "\033[0m";
constexpr std::string_view kWhite = "\033[37m";
constexpr std::string_view kBlue = "\033[34m";
constexpr std::string_view kGrey = "\033[90m";
constexpr std::string_view kBlack = "\033[30m";

// Prefix has no colours here because append picks one per name and puts it inside the padded
// field. Its width therefore counts the escape bytes too: ListenAndServe in red is 5 + 14 + 4 =
// 23.
lumoraStyle initialStyle() {
  return lumoraStyle{
      .Counter = {std::string(kWhite), std::string(kReset), true, 0},
      .Message = {std::string(kWhite), std::string(kReset), false, 0},
      .Prefix = {"", "", true, 0},
      .Time = {std::string(kBlue), std::string(kReset), false, 0},
      .Duration = {std::string(kGrey), std::string(kReset), false, 0},
      .File = {std::string(kBlack), std::string(kReset), false, 0},
  };
}

// "YYYY-MM-DD hh:mm:ss.mmm"
constexpr std::size_t kTimeLength = 23;

// Returns the place after the two characters, so calls can be chained; v must not be negative.
char* twoDigits(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10 % 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

// The three digits of the milliseconds, which end the time text.
void threeDigits(char* p, int v) {
  *p++ = static_cast<char>('0' + v / 100 % 10);
  twoDigits(p, v % 100);
}

// Writes the time text into buf and returns its length.
std::size_t formatTime(char (&buf)[32], const LocalTime& t) {
  // The fixed layout below has room for four year digits only. Other years go through fmt, where
  // 10000 gives 24 characters, and the length is capped at the size of buf.
  if (t.year < 0 || t.year > 9999) {
    auto r = fmt::format_to_n(buf, sizeof buf, "{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:03d}", t.year, t.month,
                              t.day, t.hour, t.minute, t.second, t.millisecond);
    return r.size < sizeof buf ? r.size : sizeof buf;
  }
  // The year goes in as two pairs: 2018 gives 20 and 18, and 987 gives 09 and 87.
  char* p = twoDigits(buf, t.year / 100);
  p = twoDigits(p, t.year % 100);
  *p++ = '-';
  p = twoDigits(p, t.month);
  *p++ = '-';
  p = twoDigits(p, t.day);
  *p++ = ' ';
  p = twoDigits(p, t.hour);
  *p++ = ':';
  p = twoDigits(p, t.minute);
  *p++ = ':';
  p = twoDigits(p, t.second);
  *p++ = '.';
  threeDigits(p, t.millisecond);
  return kTimeLength;
}

// Bumped by ResetStyleForTesting so that writers forget the colours they remember.
std::uint64_t styleGeneration GUARDED_BY(styleLock) = 0;

std::string_view afterLast(std::string_view s, char c) {
  auto pos = s.rfind(c);
  return pos == std::string_view::npos ? s : s.substr(pos + 1);
}

// One line, with or without its newline: a text that makes one record.
bool singleLine(std::string_view b) {
  auto newline = b.find('\n');
  return newline == std::string_view::npos || newline + 1 == b.size();
}

}  // namespace

platform::Mutex styleLock;

lumoraStyle Style = initialStyle();

const std::array<std::string_view, 11> prefixColors = {
    "\033[31m",    "\033[32m",    "\033[33m",    "\033[35m",    "\033[36m",    "\033[01;31m",
    "\033[01;32m", "\033[01;33m", "\033[01;34m", "\033[01;35m", "\033[01;36m",
};

std::unordered_map<std::string, std::int64_t, PrefixHash, std::equal_to<>> prefixStyle;

void ResetStyleForTesting() {
  platform::MutexLock lock(styleLock);
  Style = initialStyle();
  prefixStyle.clear();
  // Without this a writer would keep using a colour number whose entry has just been cleared from
  // prefixStyle.
  ++styleGeneration;
}

LocalTime LocalTimes::Of(platform::net::System::WallTime t) {
  auto ms = t.time_since_epoch().count();
  // Rounds down before 1970 as well, so the millisecond stays in 0..999: ms = -1 gives sec = -1
  // and 999 ms, where plain division would give second 0 and -1 ms.
  std::int64_t sec = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  if (sec != cachedSecond) {
    time_t whole = static_cast<time_t>(sec);
    struct tm tm {};
    localtime_r(&whole, &tm);
    cached = LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 0};
    cachedSecond = sec;
  }
  LocalTime now = cached;
  now.millisecond = static_cast<int>(ms - sec * 1000);
  return now;
}

// The first clock reading is taken here, so the first record's elapsed time counts from the
// writer's creation.
Writter::Writter(std::string p, std::vector<platform::log::Output*> w, platform::net::System& s)
    : prefix(std::move(p)),
      sys(s),
      lastTime(s.Now()),
      writers(w.empty() ? std::vector<platform::log::Output*>{&platform::log::Stderr()} : std::move(w)) {}

platform::log::WriteResult Writter::Write(std::string_view b, const platform::log::CallSite& site) {
  if (b.empty()) return {0, {}};
  // The newline is cut from the message but counted in the result: "line\n" logs "line" and
  // reports 5.
  if (singleLine(b)) return record(b.substr(0, b.find('\n')), site, b.size());
  // Two lines or more: every line makes a record of its own, so empty ones make none; a failing
  // output does not stop the lines after it.
  for (std::string_view rest = b;;) {
    auto end = rest.find('\n');
    if (std::string_view line = rest.substr(0, end); !line.empty()) (void)record(line, site, line.size());
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return {b.size(), {}};
}

platform::log::WriteResult Writter::record(std::string_view msg, const platform::log::CallSite& site,
                                           std::size_t whole) {
  // append has already counted the record, so one whose output fails still uses up its number. rec
  // points into str and holds only until the next append.
  std::size_t end = append(msg, site);
  std::string_view rec(str.data(), end);
  for (platform::log::Output* out : writers) {
    platform::log::WriteResult r = out->Write(rec);
    if (r.err) return r;
  }
  return {whole, {}};
}

std::size_t Writter::append(std::string_view msg, const platform::log::CallSite& site) {
  std::string_view tname = afterLast(site.function, '.');
  std::string_view fname = afterLast(site.file, '/');
  char durationBuf[kDurationStrMax];
  // The clock is read before styleLock is taken and again after it is released, so time spent
  // waiting for the lock shows in no elapsed field.
  std::string_view duration(durationBuf,
                            durationStrTo(durationBuf, std::chrono::nanoseconds(sys.Now() - lastTime).count()));
  std::string_view prefixStr = prefix.empty() ? tname : std::string_view(prefix);
  fmt::format_int number(counter);
  fmt::format_int line(site.line);

  std::size_t end = 0;
  {
    platform::MutexLock lock(styleLock);
    // The colour of a prefix never changes once given, so the writer remembers the last one.
    bool prefixChanged = cachedGeneration != styleGeneration || cachedPrefix != prefixStr;
    // cachedGeneration starts at the largest value and styleGeneration at 0, so a writer's first
    // record looks its prefix up even when that is empty and equals the empty cachedPrefix.
    if (prefixChanged) {
      auto found = prefixStyle.find(prefixStr);
      if (found == prefixStyle.end()) {
        // The size before the insertion is the next free number: 0 for the first prefix, 1 for the
        // second.
        auto id = static_cast<std::int64_t>(prefixStyle.size());
        found = prefixStyle.emplace(std::string(prefixStr), id).first;
      }
      cachedPrefix.assign(prefixStr);
      cachedId = found->second;
      cachedGeneration = styleGeneration;
    }
    // Numbers go on past the eleven colours and wrap here: number 11 takes colour 0 again.
    std::string_view color = prefixColors[static_cast<std::size_t>(cachedId) % prefixColors.size()];

    std::string_view time = timeText(localTimes.Of(sys.WallNow()));
    std::string_view numberText(number.data(), number.size());
    std::string_view lineText(line.data(), line.size());

    if (runsGeneration != styleGeneration) makeRuns();
    // Another writer may have widened the shared column since this field was made, so an unchanged
    // prefix is not enough to reuse it.
    if (prefixChanged || prefixFieldPad != Style.Prefix.Pad) {
      prefixField.resize(Style.Prefix.Room(color.size() + prefixStr.size() + kReset.size()));
      char* fieldEnd = Style.Prefix.Put(prefixField.data(), {color, prefixStr, kReset});
      prefixField.resize(static_cast<std::size_t>(fieldEnd - prefixField.data()));
      // Putting the field may have widened the column; the same text then needs no blanks more.
      prefixFieldPad = Style.Prefix.Pad;
    }
    // The number is all ASCII: its column counts bytes.
    auto digits = static_cast<std::int64_t>(numberText.size());
    // Number 10 widens the column to 2, and a writer still at number 1 then gets one blank before
    // it.
    if (digits > Style.Counter.Pad) Style.Counter.Pad = digits;
    auto blanks = static_cast<std::size_t>(Style.Counter.Pad - digits);
    // Each piece copied below must be counted here, because the copying goes through a bare
    // pointer into str. The lone 1 is the ':' between file and line.
    std::size_t room = runs.open.size() + blanks + numberText.size() + runs.afterNumber.size() + time.size() +
                       runs.afterTime.size() + prefixField.size() + runs.beforeMessage.size() + msg.size() +
                       runs.afterMessage.size() + duration.size() + runs.afterElapsed.size() + fname.size() + 1 +
                       lineText.size() + runs.close.size();
    if (str.size() < room) str.resize(room);
    char* p = style::CopyBytes(str.data(), runs.open);
    p = std::fill_n(p, blanks, ' ');
    p = style::CopyBytes(p, numberText);
    p = style::CopyBytes(p, runs.afterNumber);
    p = style::CopyBytes(p, time);
    p = style::CopyBytes(p, runs.afterTime);
    p = style::CopyBytes(p, prefixField);
    p = style::CopyBytes(p, runs.beforeMessage);
    p = style::CopyBytes(p, msg);
    p = style::CopyBytes(p, runs.afterMessage);
    p = style::CopyBytes(p, duration);
    p = style::CopyBytes(p, runs.afterElapsed);
    p = style::CopyBytes(p, fname);
    *p++ = ':';
    p = style::CopyBytes(p, lineText);
    p = style::CopyBytes(p, runs.close);
    // str may be longer than this record, left so by an earlier one, so the length is passed on
    // and not read from str.
    end = static_cast<std::size_t>(p - str.data());
  }
  // The outputs are written after this reading, so their time shows in the next record's elapsed
  // field.
  lastTime = sys.Now();
  ++counter;
  return end;
}

void Writter::makeRuns() {
  runs = Runs();
  runsGeneration = styleGeneration;
  prefixFieldPad = -1;
  runs.open.append("[").append(Style.Counter.Prefix);
  runs.afterNumber.append(Style.Counter.Suffix).append(":").append(Style.Time.Prefix);
  runs.afterTime.append(Style.Time.Suffix).append(" ");
  runs.beforeMessage.append("]: ").append(Style.Message.Prefix);
  runs.afterMessage.append(Style.Message.Suffix).append(" ").append(Style.Duration.Prefix);
  runs.afterElapsed.append(Style.Duration.Suffix).append(" ").append(Style.File.Prefix);
  runs.close.append(Style.File.Suffix).append("\n");
}

std::string_view Writter::timeText(const LocalTime& t) {
  bool sameSecond = t.year == timeOf.year && t.month == timeOf.month && t.day == timeOf.day && t.hour == timeOf.hour &&
                    t.minute == timeOf.minute && t.second == timeOf.second;
  // timeLength is 0 before the first call and 24 for the year 10000, so both take the full path.
  // Patching is right only when the milliseconds start at offset 20.
  if (sameSecond && timeLength == kTimeLength) {
    // Only the milliseconds at the end change within a second.
    threeDigits(timeBuf + kTimeLength - 3, t.millisecond);
  } else {
    timeLength = formatTime(timeBuf, t);
    timeOf = t;
  }
  return {timeBuf, timeLength};
}

std::shared_ptr<Writter> NewWriter(std::string prefix, std::vector<platform::log::Output*> writers) {
  return std::make_shared<Writter>(std::move(prefix), std::move(writers));
}

std::shared_ptr<platform::log::Logger> New(std::string prefix, std::vector<platform::log::Output*> writers) {
  // A writer to standard error alone runs on its thread, as the records it makes go there.
  platform::log::Stream* through = writers.empty() ? &platform::log::Stderr() : nullptr;
  return std::make_shared<platform::log::Logger>(NewWriter(std::move(prefix), std::move(writers)), through);
}

void Global() { platform::log::Default().SetWriter(NewWriter("", {}), &platform::log::Stderr()); }

}  // namespace lumora
