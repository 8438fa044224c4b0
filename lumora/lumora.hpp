#pragma once

#include <array>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lumora/style/style.hpp"
#include "platform/base/mutex.hpp"
#include "platform/log/log.hpp"
#include "platform/net/system.hpp"

namespace lumora {

// The styles of the six fields of a record.
struct lumoraStyle {
  style::Style Counter;   // record number
  style::Style Message;   // message line
  style::Style Prefix;    // coloured prefix
  style::Style Time;      // local time stamp
  style::Style Duration;  // time since the writer's previous record
  style::Style File;      // call site, "file:line"
};

struct PrefixHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// State shared by every writer of the process. styleLock guards the pads of Style.Counter and
// Style.Prefix and the whole of prefixStyle; the other fields of Style and prefixColors never
// change. A writer takes styleLock after its logger's own lock and holds it only while it
// formats one record, never while it writes to its outputs.
extern platform::Mutex styleLock;
extern lumoraStyle Style GUARDED_BY(styleLock);
extern const std::array<std::string_view, 11> prefixColors;
// Prefix text -> colour number, numbered 0, 1, 2... in the order prefixes are first seen.
extern std::unordered_map<std::string, std::int64_t, PrefixHash, std::equal_to<>> prefixStyle GUARDED_BY(styleLock);

// Puts Style and prefixStyle back to their state at process start. For tests only.
void ResetStyleForTesting();

// A wall-clock time in the local time zone, to the millisecond.
struct LocalTime {
  int year = 0;
  int month = 0;  // 1..12
  int day = 0;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;  // truncated
};

// The local time of wall-clock readings, the broken-down time made again only when the second
// changes: localtime_r costs far more than the rest of a record. One caller at a time.
class LocalTimes {
 public:
  LocalTime Of(platform::net::System::WallTime t);

 private:
  std::int64_t cachedSecond = INT64_MIN;
  LocalTime cached;
};

// The pretty log writer: turns each line of a log call's text into one coloured record
//   [number:YYYY-MM-DD hh:mm:ss.mmm prefix]: message +elapsed file:line
// and writes each record to every output in turn, one write per output.
//
// A Writter belongs to one Logger, which never runs two Write calls at once; the writer's own
// state needs no further lock. The outputs are referred to, not owned, and must outlive it.
class Writter final : public platform::log::Writer {
 public:
  // An empty prefix makes each record show the calling function's own name; an empty list of
  // outputs means standard error alone. The times come from sys's clocks; sys must outlive the
  // writer.
  Writter(std::string prefix, std::vector<platform::log::Output*> writers,
          platform::net::System& sys = platform::net::System::Real());

  // Empty text: no record, count 0. A text of two or more lines: one record per non-empty line,
  // all with the given call site; the whole length and no error are returned whatever the
  // outputs did. One line (with or without its newline): one record; when an output fails,
  // that output's count and error come back at once and the outputs after it miss the record,
  // otherwise the whole length of text.
  platform::log::WriteResult Write(std::string_view text, const platform::log::CallSite& site) override;

 private:
  platform::log::WriteResult record(std::string_view msg, const platform::log::CallSite& site, std::size_t whole);
  // Makes the record of one line in str, and returns its length.
  std::size_t append(std::string_view msg, const platform::log::CallSite& site);
  // Makes runs from the style table.
  void makeRuns() REQUIRES(styleLock);
  // The time text of t, made again up to its seconds only when they change.
  std::string_view timeText(const LocalTime& t);

  const std::string prefix;
  platform::net::System& sys;
  platform::net::System::TimePoint lastTime;  // just after the latest record was complete
  std::int64_t counter = 0;
  const std::vector<platform::log::Output*> writers;
  LocalTimes localTimes;
  std::string str;        // room for the record being made; grows, never shrinks
  char timeBuf[32] = {};  // the latest time text
  std::size_t timeLength = 0;
  LocalTime timeOf{-1};  // the time it was made for, up to its seconds
  // The latest prefix text and its colour number, valid while cachedGeneration is current.
  std::string cachedPrefix GUARDED_BY(styleLock);
  std::int64_t cachedId GUARDED_BY(styleLock) = 0;
  std::uint64_t cachedGeneration GUARDED_BY(styleLock) = ~std::uint64_t{0};
  // The bytes of a record between its changing texts, which only the style table decides, made
  // again when it is reset. Only the number and the prefix are padded, and nothing else of the
  // table changes while the process runs.
  struct Runs {
    std::string open;           // "[" and the number's colour
    std::string afterNumber;    // its end, ":" and the time's colour
    std::string afterTime;      // its end and " "
    std::string beforeMessage;  // "]: " and the message's colour
    std::string afterMessage;   // its end, " " and the elapsed time's colour
    std::string afterElapsed;   // its end, " " and the call site's colour
    std::string close;          // its end and the newline
  };
  Runs runs GUARDED_BY(styleLock);
  std::uint64_t runsGeneration GUARDED_BY(styleLock) = ~std::uint64_t{0};
  // The prefix field of cachedPrefix, and the width of the prefix column it was made for.
  std::string prefixField GUARDED_BY(styleLock);
  std::int64_t prefixFieldPad GUARDED_BY(styleLock) = -1;
};

// A writer on the system's clocks.
std::shared_ptr<Writter> NewWriter(std::string prefix, std::vector<platform::log::Output*> writers);

// A logger front end whose writer is NewWriter(prefix, writers); with no outputs given, the
// writer runs on the thread of standard error (platform::log::Stream).
std::shared_ptr<platform::log::Logger> New(std::string prefix, std::vector<platform::log::Output*> writers);

// Installs a writer without prefix, writing to standard error and run on its thread, as the
// process-wide logger's writer. Meant for the start of main, before other threads log.
void Global();

}  // namespace lumora
