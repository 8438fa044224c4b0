/*
 * Checks the record writer byte for byte, mostly with clocks and outputs under the test's control.
 * A test builds writers through the fixture's make, writes text, then picks fields with regular
 * expressions out of what RecordingOutput kept. SteppingSystem takes its times from the fixture's
 * mono and now. Colour numbers and column widths are shared by the whole process, so the fixture
 * resets them around each test, and the order of writes within a test decides the colours and
 * blanks expected.
 */
#include "lumora/lumora.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace lumora {
namespace {

using platform::log::CallSite;
using platform::log::WriteResult;

// Steady readings advance by `step` nanoseconds at every call, so each reading is distinct and the
// elapsed field shows which readings a record used. The time of day is *now, in UTC, which the
// tests make the local time zone.
class SteppingSystem final : public platform::net::System {
 public:
  SteppingSystem(std::atomic<std::int64_t>* mono, std::int64_t step, LocalTime* now)
      : System(true), mono(mono), step(step), day(now) {}

 protected:
  // fetch_add returns the value from before the step, so the first reading is the starting value
  // itself. The counter is atomic because writers on different threads read it at the same time.
  TimePoint now() const override { return TimePoint(std::chrono::nanoseconds(mono->fetch_add(step))); }
  // Undoes the shifts that LocalTimes::Of applies, year by 1900 and month by 1. timegm reads the
  // fields as UTC, so a record shows *day unchanged only while the local zone is UTC.
  WallTime wallNow() const override {
    struct tm tm {};
    tm.tm_year = day->year - 1900;
    tm.tm_mon = day->month - 1;
    tm.tm_mday = day->day;
    tm.tm_hour = day->hour;
    tm.tm_min = day->minute;
    tm.tm_sec = day->second;
    return WallTime(std::chrono::seconds(timegm(&tm))) + std::chrono::milliseconds(day->millisecond);
  }

 private:
  std::atomic<std::int64_t>* mono;  // shared by the writers of one test
  std::int64_t step;
  LocalTime* day;
};

// Keeps every write; fails with EIO, after taking `failCount` bytes, when `fail` is set.
class RecordingOutput final : public platform::log::Output {
 public:
  WriteResult Write(std::string_view bytes) override {
    platform::MutexLock lock(mu);
    if (fail) {
      return {failCount, std::make_error_code(std::errc::io_error)};
    }
    // A copy is needed: bytes points into the writer's buffer, which the next record overwrites.
    writes.emplace_back(bytes);
    return {bytes.size(), {}};
  }
  std::vector<std::string> Writes() {
    platform::MutexLock lock(mu);
    return writes;
  }
  // Set without mu, so a test may change these two only while no other thread is writing.
  bool fail = false;
  std::size_t failCount = 0;

 private:
  platform::Mutex mu;
  std::vector<std::string> writes GUARDED_BY(mu);
};

constexpr CallSite kListenSite{"orvantserver.OrvantServer.ListenAndServe", "src/orvantserver/orvantserver.cpp", 49};
const LocalTime kExampleTime{2018, 2, 3, 10, 15, 42, 123};
constexpr const char* kExampleStamp = "\033[34m2018-02-03 10:15:42.123\033[0m";

class WritterTest : public ::testing::Test {
 protected:
  // POSIX does not require localtime_r to look at TZ again by itself, so tzset has to follow
  // setenv before a record is made.
  void SetUp() override {
    ResetStyleForTesting();
    // The times of day the tests give are in UTC.
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
  }
  void TearDown() override { ResetStyleForTesting(); }

  std::shared_ptr<Writter> make(std::string prefix, std::vector<platform::log::Output*> outs,
                                std::int64_t step = 1'000'000) {
    // Each writer has its own step but shares mono and now. The unique_ptr keeps the system at one
    // address when the vector grows, which matters because the writer holds a reference to it.
    systems.push_back(std::make_unique<SteppingSystem>(&mono, step, &now));
    return std::make_shared<Writter>(std::move(prefix), std::move(outs), *systems.back());
  }

  std::atomic<std::int64_t> mono = 5'000'000'000;
  LocalTime now = kExampleTime;
  std::vector<std::unique_ptr<SteppingSystem>> systems;  // one per writer, outliving it
};

// The message field of a record: the text between "]: " and the elapsed field.
std::string messageOf(const std::string& record) {
  // [\s\S] is used because '.' would stop at the '\r' of one test message. The greedy match ends
  // at the last reset followed by the grey of the elapsed field, so colours inside the message
  // stay part of it.
  static const std::regex re("\\]: \033\\[37m([\\s\\S]*)\033\\[0m \033\\[90m");
  std::smatch m;
  return std::regex_search(record, m, re) ? m[1].str() : "<no message field>";
}

// The record-number field, blanks included.
std::string numberOf(const std::string& record) {
  // The capture keeps the leading blanks so that tests can check the column width; std::stoi skips
  // them where only the value counts.
  static const std::regex re("^\\[\033\\[37m( *[0-9]+)\033\\[0m:");
  std::smatch m;
  return std::regex_search(record, m, re) ? m[1].str() : "<no number field>";
}

// The prefix field: blanks, colour, name, reset.
std::string prefixOf(const std::string& record) {
  // Anchored on the three digits of the milliseconds. The greedy capture runs to the last "]: " in
  // the record, so the message must not contain that text.
  static const std::regex re("\\.[0-9]{3}\033\\[0m (.*)\\]: ");
  std::smatch m;
  return std::regex_search(record, m, re) ? m[1].str() : "<no prefix field>";
}

std::string elapsedOf(const std::string& record) {
  static const std::regex re("\033\\[90m([^\033]*)\033\\[0m");
  std::smatch m;
  return std::regex_search(record, m, re) ? m[1].str() : "<no elapsed field>";
}

// After the first record the prefix column is 5 + 14 + 4 = 23 bytes wide: colour, ListenAndServe,
// reset. The name req takes 5 + 3 + 4 = 12 of them, which leaves the 11 blanks expected in the
// second record. It is the second name seen, so it gets number 1 and the colour \033[32m.
TEST_F(WritterTest, WorkedExampleByteForByte) {
  RecordingOutput out;
  // Made 0.52 ms before its first record; the step puts the first reading at creation.
  auto global = make("", {&out}, 520'000);
  std::string text = "Listening at: :4000\n";
  WriteResult r = global->Write(text, kListenSite);
  EXPECT_EQ(r.n, text.size());
  EXPECT_FALSE(r.err);
  ASSERT_EQ(out.Writes().size(), 1u);
  EXPECT_EQ(out.Writes()[0],
            "[\033[37m0\033[0m:\033[34m2018-02-03 10:15:42.123\033[0m \033[31mListenAndServe\033[0m]: "
            "\033[37mListening at: :4000\033[0m \033[90m+0.52/ms\033[0m \033[30morvantserver.cpp:49\033[0m\n");
  {
    platform::MutexLock lock(styleLock);
    EXPECT_EQ(prefixStyle.at("ListenAndServe"), 0);
    EXPECT_EQ(Style.Counter.Pad, 1);
    EXPECT_EQ(Style.Prefix.Pad, 23);
  }

  RecordingOutput reqOut;
  auto req = make("req", {&reqOut}, 520'000);
  req->Write("(127.0.0.1) GET / - [200 OK]\n", {"vesk.serve", "vesk/handler_log.cpp", 30});
  ASSERT_EQ(reqOut.Writes().size(), 1u);
  EXPECT_EQ(reqOut.Writes()[0],
            std::string("[\033[37m0\033[0m:") + kExampleStamp + " " + std::string(11, ' ') +
                "\033[32mreq\033[0m]: \033[37m(127.0.0.1) GET / - [200 OK]\033[0m \033[90m+0.52/ms\033[0m "
                "\033[30mhandler_log.cpp:30\033[0m\n");
}

TEST_F(WritterTest, OneRecordTexts) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"letters without newline", "abc", "abc"},
      {"one line with its newline", "line\n", "line"},
      {"a newline alone: empty message", "\n", ""},
      {"percent signs and colours copied", "100%s %d \033[31mred\r", "100%s %d \033[31mred\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingOutput out;
    auto w = make("p", {&out});
    WriteResult r = w->Write(c.text, kListenSite);
    EXPECT_EQ(r.n, c.text.size());
    EXPECT_FALSE(r.err);
    ASSERT_EQ(out.Writes().size(), 1u);
    EXPECT_EQ(messageOf(out.Writes()[0]), c.message);
  }
}

TEST_F(WritterTest, EmptyTextChangesNothing) {
  RecordingOutput out;
  auto w = make("", {&out});
  // Taken after make, because the constructor itself reads the clock once.
  std::int64_t before = mono.load();
  WriteResult r = w->Write("", kListenSite);
  EXPECT_EQ(r.n, 0u);
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(out.Writes().empty());
  EXPECT_EQ(mono, before);  // no clock reading
  {
    platform::MutexLock lock(styleLock);
    EXPECT_TRUE(prefixStyle.empty());
    EXPECT_EQ(Style.Counter.Pad, 0);
  }
  w->Write("x\n", kListenSite);
  ASSERT_EQ(out.Writes().size(), 1u);
  EXPECT_EQ(numberOf(out.Writes()[0]), "0");
}

// Takes the loop in Write. Numbers count records and not lines: "a\n\nb\n" gives a the number 0
// and b the number 1, while the returned count is the whole length, 5.
TEST_F(WritterTest, SplitTexts) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> messages;
  };
  std::string trace;
  std::vector<std::string> traceLines;
  for (int i = 0; i < 20; ++i) {
    traceLines.push_back("#" + std::to_string(i) + " frame");
    trace += traceLines.back() + "\n";
  }
  const std::vector<Case> cases = {
      {"two lines", "one\ntwo\n", {"one", "two"}},          {"empty lines make no record", "a\n\nb\n", {"a", "b"}},
      {"leading and doubled newlines", "\n\nz\n\n", {"z"}}, {"second line without newline", "a\nb", {"a", "b"}},
      {"stack trace of 20 lines", trace, traceLines},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingOutput out;
    auto w = make("", {&out});
    WriteResult r = w->Write(c.text, kListenSite);
    EXPECT_EQ(r.n, c.text.size());
    EXPECT_FALSE(r.err);
    auto writes = out.Writes();
    ASSERT_EQ(writes.size(), c.messages.size());
    for (std::size_t i = 0; i < writes.size(); ++i) {
      EXPECT_EQ(messageOf(writes[i]), c.messages[i]);
      EXPECT_EQ(std::stoi(numberOf(writes[i])), static_cast<int>(i));
      // Every line carries the log call's site.
      EXPECT_NE(writes[i].find("ListenAndServe\033[0m]: "), std::string::npos);
      EXPECT_NE(writes[i].find("orvantserver.cpp:49"), std::string::npos);
    }
  }
}

TEST_F(WritterTest, ElapsedCountsFromTheEndOfThePreviousRecord) {
  RecordingOutput out;
  // Readings 1 ms apart: made at 0; first record reads 1 (start) and 2 (end); the second reads
  // 3, so it shows 1 ms, not the 2 ms since the first record began.
  auto w = make("", {&out}, 1'000'000);
  w->Write("one\ntwo\n", kListenSite);
  w->Write("three\n", kListenSite);
  auto writes = out.Writes();
  ASSERT_EQ(writes.size(), 3u);
  // Three records and the creation need seven readings, 0 to 6. The last record comes from a
  // second call to Write and reads 5 against the 4 kept by the record before, so the elapsed time
  // also runs on between calls.
  for (const auto& rec : writes) EXPECT_EQ(elapsedOf(rec), "+1.00/ms");
}

TEST_F(WritterTest, SecondOfThreeOutputsFails) {
  RecordingOutput first, second, third;
  second.fail = true;
  // The text is 6 bytes long, so a returned count of 7 can only have come from the failing output.
  second.failCount = 7;
  auto w = make("", {&first, &second, &third});
  WriteResult r = w->Write("hello\n", kListenSite);
  EXPECT_EQ(r.n, 7u);
  EXPECT_EQ(r.err, std::make_error_code(std::errc::io_error));
  EXPECT_EQ(first.Writes().size(), 1u);
  EXPECT_TRUE(third.Writes().empty());

  // A split text reports no error even though its records fail.
  r = w->Write("a\nb\n", kListenSite);
  EXPECT_EQ(r.n, 4u);
  EXPECT_FALSE(r.err);

  second.fail = false;
  w->Write("again\n", kListenSite);
  auto writes = first.Writes();
  ASSERT_EQ(writes.size(), 4u);
  // hello, a and b used up numbers 0, 1 and 2 although the second output failed, so this record is
  // number 3 and the first one that the other two outputs keep.
  EXPECT_EQ(numberOf(writes[3]), "3");
  ASSERT_EQ(second.Writes().size(), 1u);
  EXPECT_EQ(second.Writes()[0], writes[3]);
  ASSERT_EQ(third.Writes().size(), 1u);
  EXPECT_EQ(third.Writes()[0], writes[3]);
}

TEST_F(WritterTest, PrefixColoursInOrderOfFirstSightAndWrapAfterEleven) {
  RecordingOutput out;
  auto global = make("", {&out});
  auto req = make("req", {&out});
  std::vector<std::string> names = {"f0", "f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8", "f9", "f10", "f11", "f12"};
  // Thirteen names take numbers 0 to 12. The part before the last dot is dropped, so pkg.Type.f0
  // is known as f0.
  for (const auto& n : names) global->Write("m\n", {"pkg.Type." + n, "a.cpp", 1});
  // Known prefixes keep their colour; a writer's prefix shares the colour of an equal name.
  global->Write("m\n", {"f3", "a.cpp", 1});
  // req is the fourteenth name and gets number 13, which is colour 13 % 11 = 2. The writer with
  // the prefix req then finds the same entry.
  global->Write("m\n", {"req", "a.cpp", 1});
  req->Write("m\n", {"x", "a.cpp", 1});
  auto writes = out.Writes();
  ASSERT_EQ(writes.size(), names.size() + 3);
  auto coloured = [](std::string_view color, const std::string& name) { return std::string(color) + name + "\033[0m"; };
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    std::string field = prefixOf(writes[i]);
    EXPECT_TRUE(field.ends_with(coloured(prefixColors[i % 11], names[i]))) << field;
  }
  EXPECT_TRUE(prefixOf(writes[11]).ends_with("\033[31mf11\033[0m"));
  EXPECT_TRUE(prefixOf(writes[12]).ends_with("\033[32mf12\033[0m"));
  EXPECT_TRUE(prefixOf(writes[13]).ends_with(coloured(prefixColors[3], "f3")));
  EXPECT_TRUE(prefixOf(writes[14]).ends_with(coloured(prefixColors[2], "req")));
  EXPECT_TRUE(prefixOf(writes[15]).ends_with(coloured(prefixColors[2], "req")));
}

// Both writers use one shared width, and req keeps its finished prefix field between records, so
// it must notice when global has widened the column. The field of req is 12 bytes: against 19 it
// gets 7 blanks, against 21 it gets 9.
TEST_F(WritterTest, PrefixColumnWidensForBothWriters) {
  RecordingOutput out;
  auto global = make("", {&out});
  auto req = make("req", {&out});
  req->Write("m\n", {"", "a.cpp", 1});                  // colour 0, 12 bytes
  global->Write("m\n", {"ns.LongerName", "a.cpp", 1});  // colour 1, 19 bytes
  req->Write("m\n", {"", "a.cpp", 1});
  // These use up colours 2, 3 and 4, so the next new name gets number 5, the first bold colour.
  // Its escape is 8 bytes and not 5, which makes 8 + 9 + 4 = 21.
  for (int i = 0; i < 3; ++i) global->Write("m\n", {"ns.g" + std::to_string(i), "a.cpp", 1});
  global->Write("m\n", {"ns.LongerNam", "a.cpp", 1});  // colour 5, bold: 21 bytes
  req->Write("m\n", {"", "a.cpp", 1});
  auto writes = out.Writes();
  ASSERT_EQ(writes.size(), 8u);
  EXPECT_EQ(prefixOf(writes[0]), "\033[31mreq\033[0m");
  EXPECT_EQ(prefixOf(writes[1]), "\033[32mLongerName\033[0m");
  EXPECT_EQ(prefixOf(writes[2]), std::string(7, ' ') + "\033[31mreq\033[0m");
  EXPECT_EQ(prefixOf(writes[3]), std::string(8, ' ') + "\033[33mg0\033[0m");
  EXPECT_EQ(prefixOf(writes[6]), "\033[01;31mLongerNam\033[0m");
  EXPECT_EQ(prefixOf(writes[7]), std::string(9, ' ') + "\033[31mreq\033[0m");
}

TEST_F(WritterTest, CounterColumnWidensAtTen) {
  RecordingOutput a, b;
  auto first = make("a", {&a});
  auto second = make("b", {&b});
  second->Write("m\n", kListenSite);
  for (int i = 0; i < 11; ++i) first->Write("m\n", kListenSite);
  second->Write("m\n", kListenSite);
  auto as = a.Writes();
  ASSERT_EQ(as.size(), 11u);
  EXPECT_EQ(numberOf(as[9]), "9");
  EXPECT_EQ(numberOf(as[10]), "10");
  auto bs = b.Writes();
  ASSERT_EQ(bs.size(), 2u);
  EXPECT_EQ(numberOf(bs[0]), "0");
  // This is only the second writer's second record; the blank comes from the width of 2 that the
  // first writer's number 10 set.
  EXPECT_EQ(numberOf(bs[1]), " 1");
}

TEST_F(WritterTest, NoCallSite) {
  RecordingOutput out;
  auto w = make("", {&out});
  w->Write("m\n", {});
  ASSERT_EQ(out.Writes().size(), 1u);
  const std::string rec = out.Writes()[0];
  // With no prefix and no function name the field is just colour and reset, and the empty text
  // still takes a colour number.
  EXPECT_EQ(prefixOf(rec), "\033[31m\033[0m");
  EXPECT_TRUE(rec.ends_with(" \033[30m:0\033[0m\n")) << rec;
  platform::MutexLock lock(styleLock);
  EXPECT_EQ(prefixStyle.at(""), 0);
}

// One record after another, so that a text made for the record before is there to be reused
// wrongly: the same second with other milliseconds, the same seconds in another minute or year,
// and years of five digits, whose text is longer.
TEST_F(WritterTest, TimeStampFields) {
  struct Case {
    LocalTime t;
    std::string text;
  };
  // The year 10000 gives 24 characters, which sends timeText down its full path each time; the row
  // after it checks the return to 23.
  const Case cases[] = {
      {{987, 12, 31, 23, 59, 9, 999}, "0987-12-31 23:59:09.999"},
      {{2026, 1, 2, 0, 0, 0, 5}, "2026-01-02 00:00:00.005"},
      {{2026, 1, 2, 0, 0, 0, 5}, "2026-01-02 00:00:00.005"},
      {{2026, 1, 2, 0, 0, 0, 870}, "2026-01-02 00:00:00.870"},
      {{2026, 1, 2, 0, 1, 0, 870}, "2026-01-02 00:01:00.870"},
      {{2026, 1, 2, 1, 1, 0, 870}, "2026-01-02 01:01:00.870"},
      {{2026, 1, 3, 1, 1, 0, 870}, "2026-01-03 01:01:00.870"},
      {{2026, 2, 3, 1, 1, 0, 870}, "2026-02-03 01:01:00.870"},
      {{2027, 2, 3, 1, 1, 0, 870}, "2027-02-03 01:01:00.870"},
      {{2027, 2, 3, 1, 1, 1, 0}, "2027-02-03 01:01:01.000"},
      {{10000, 2, 3, 1, 1, 1, 1}, "10000-02-03 01:01:01.001"},
      {{10000, 2, 3, 1, 1, 1, 2}, "10000-02-03 01:01:01.002"},
      {{2027, 2, 3, 1, 1, 1, 3}, "2027-02-03 01:01:01.003"},
  };
  RecordingOutput out;
  auto w = make("", {&out});
  for (const Case& c : cases) {
    now = c.t;
    w->Write("m\n", kListenSite);
  }
  auto writes = out.Writes();
  ASSERT_EQ(writes.size(), std::size(cases));
  for (std::size_t i = 0; i < writes.size(); ++i) {
    EXPECT_NE(writes[i].find("\033[34m" + cases[i].text + "\033[0m "), std::string::npos) << writes[i];
  }
}

TEST(LocalTimesTest, LocalTimeMatchesTheCLibrary) {
  LocalTimes local;
  for (int i = 0; i < 3; ++i) {
    // time() reads the kernel's coarse clock, which may lag the precise one by a tick.
    auto wall = [] { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); };
    time_t before = wall();
    LocalTime t = local.Of(platform::net::System::Real().WallNow());
    time_t after = wall();
    struct tm tm {};
    tm.tm_year = t.year - 1900;
    tm.tm_mon = t.month - 1;
    tm.tm_mday = t.day;
    tm.tm_hour = t.hour;
    tm.tm_min = t.minute;
    tm.tm_sec = t.second;
    // -1 leaves it to mktime to find out whether summer time applies, since LocalTime does not
    // carry that.
    tm.tm_isdst = -1;
    time_t seen = mktime(&tm);
    EXPECT_LE(before, seen);
    EXPECT_LE(seen, after);
    EXPECT_GE(t.millisecond, 0);
    EXPECT_LE(t.millisecond, 999);
  }
}

// Two loggers with their own writers, used from many threads at once, on one shared output:
// every write is one whole record, and each writer's numbers run 0, 1, 2... in write order.
TEST_F(WritterTest, ConcurrentWritersKeepRecordsWholeAndNumbered) {
  RecordingOutput out;
  auto alpha = std::make_shared<platform::log::Logger>(make("alpha", {&out}));
  auto beta = std::make_shared<platform::log::Logger>(make("", {&out}));
  // 8 * 200 = 1600 calls, and t + i is even for half of them, so each logger gets 800. The texts
  // of beta have two lines, which makes 800 + 1600 = 2400 records in all.
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        if ((t + i) % 2 == 0) {
          alpha->Printf("t{} i{}", t, i);
        } else {
          // beta has no prefix, so the last part of ns.Beta becomes the prefix that the pattern
          // and the counts look for.
          beta->Output(fmt::format("t{} i{}\nsecond line\n", t, i), CallSite{"ns.Beta", "b.cpp", 2});
        }
      }
    });
  }
  for (auto& th : threads) th.join();

  static const std::regex whole(
      "\\[\033\\[37m *([0-9]+)\033\\[0m:\033\\[34m[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}"
      "\033\\[0m  *\033\\[[0-9;]+m(alpha|Beta)\033\\[0m\\]: \033\\[37m([^\n]*)\033\\[0m "
      "\033\\[90m\\+[0-9]+\\.[0-9]{2}/m?s"
      "\033\\[0m \033\\[30m[a-z_]+\\.cpp:[0-9]+\033\\[0m\n");
  std::map<std::string, int> next;
  std::map<std::string, std::vector<int>> lastOfThread;
  int secondLines = 0;
  std::vector<std::string> records;
  for (const auto& w : out.Writes()) {
    ASSERT_TRUE(w.ends_with('\n'));
    // The first newline is also the last byte, so the write holds one record and not parts of two.
    ASSERT_EQ(w.find('\n'), w.size() - 1);
    records.push_back(w);
  }
  ASSERT_EQ(records.size(), static_cast<std::size_t>(kThreads * kPerThread / 2 * 3));
  for (const auto& rec : records) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(rec, m, whole)) << rec;
    std::string who = m[2].str();
    // next starts at 0 for a new name and moves on by one per record, so a missing, repeated or
    // reordered number fails here.
    EXPECT_EQ(std::stoi(m[1].str()), next[who]++) << who;
    std::string msg = m[3].str();
    if (msg == "second line") {
      ++secondLines;
      continue;
    }
    int t = 0, i = 0;
    ASSERT_EQ(std::sscanf(msg.c_str(), "t%d i%d", &t, &i), 2) << msg;
    auto& seen = lastOfThread[who];
    // -1 goes into new slots only and lets a thread's first turn, which may be 0, pass the check
    // below; existing entries stay as they are.
    seen.resize(kThreads, -1);
    EXPECT_GT(i, seen[t]);
    seen[t] = i;
  }
  EXPECT_EQ(next["alpha"], kThreads * kPerThread / 2);
  EXPECT_EQ(next["Beta"], kThreads * kPerThread);
  EXPECT_EQ(secondLines, kThreads * kPerThread / 2);
}

// The front ends made by New and Global name the calling function and write the whole record.
TEST_F(WritterTest, NewAndGlobalFormatThroughTheFrontEnd) {
  RecordingOutput out;
  auto log = New("req", {&out});
  log->Printf("({}) {}", "127.0.0.1", "GET");
  ASSERT_EQ(out.Writes().size(), 1u);
  EXPECT_EQ(messageOf(out.Writes()[0]), "(127.0.0.1) GET");
  EXPECT_EQ(prefixOf(out.Writes()[0]), "\033[31mreq\033[0m");
  EXPECT_NE(out.Writes()[0].find("\033[30mlumora_test.cpp:"), std::string::npos);

  // Global writes to standard error: catch descriptor 2 in a temporary file for the check.
  std::FILE* capture = std::tmpfile();
  ASSERT_NE(capture, nullptr);
  int saved = dup(2);
  ASSERT_GE(saved, 0);
  ASSERT_GE(dup2(fileno(capture), 2), 0);
  Global();
  platform::log::Println("Listening at:", ":4000");
  // The writer runs on the thread of standard error, so the record may not be out yet, and
  // descriptor 2 must not change back before it is.
  platform::log::Stderr().Flush();
  dup2(saved, 2);
  close(saved);
  // Puts a plain writer into the process-wide logger, so later logging in this process does not go
  // through the writer from Global and the shared styles.
  platform::log::Default().SetWriter(std::make_shared<platform::log::PlainWriter>());
  std::string got(4096, '\0');
  std::rewind(capture);
  got.resize(std::fread(got.data(), 1, got.size(), capture));
  std::fclose(capture);
  EXPECT_TRUE(got.starts_with("[\033[37m0\033[0m:")) << got;
  EXPECT_EQ(messageOf(got), "Listening at: :4000");
  // gtest compiles a test's body as a method named TestBody, which is what the record shows. req
  // took number 0 above, so this name has number 1 and the colour \033[32m.
  EXPECT_EQ(prefixOf(got), "\033[32mTestBody\033[0m");
  EXPECT_EQ(got.find('\n'), got.size() - 1);
}

}  // namespace
}  // namespace lumora
