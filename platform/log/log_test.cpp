#include "platform/log/log.hpp"

#include <gtest/gtest.h>

#include <coroutine>
#include <string>
#include <system_error>
#include <vector>

#include "platform/net/loop.hpp"
#include "platform/net/task.hpp"
#include "platform/testing/log_recorder.hpp"
#include "platform/testing/run.hpp"

namespace platform::log {
namespace {

using RecordingWriter = testing::LogRecorder;

std::string ownName(const std::string& qualified) { return qualified.substr(qualified.rfind('.') + 1); }

// Suspends the coroutine and resumes it from the loop's queue, so that what follows runs in
// a resumed frame.
struct ThroughTheLoop {
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    net::Loop::Current()->Post([h] { h.resume(); });
  }
  void await_resume() const noexcept {}
};

struct Component {
  void Member(Logger& log) { log.Println("member"); }
  net::Task<void> ServeHTTP(Logger& log) {
    log.Println("before");
    co_await ThroughTheLoop{};
    log.Println("after");
  }
};

template <typename T>
void TemplateFunction(Logger& log, T) {
  log.Println("template");
}

TEST(Logger, LineFormJoinsOperandsWithOneBlank) {
  auto w = std::make_shared<RecordingWriter>();
  Logger log(w);
  log.Println("Listening at:", ":4000");
  log.Println("Err:", std::make_error_code(std::errc::connection_reset));
  log.Println("n", 42, std::string("x"));
  ASSERT_EQ(w->records.size(), 3u);
  EXPECT_EQ(w->records[0].text, "Listening at: :4000\n");
  EXPECT_EQ(w->records[1].text, "Err: Connection reset by peer\n");
  EXPECT_EQ(w->records[2].text, "n 42 x\n");
}

TEST(Logger, NewlineAddedOnlyWhenMissing) {
  auto w = std::make_shared<RecordingWriter>();
  Logger log(w);
  log.Printf("a {}", 1);
  log.Printf("b\n");
  log.Printf("");
  log.Printf("two\nlines\n");
  ASSERT_EQ(w->records.size(), 4u);
  EXPECT_EQ(w->records[0].text, "a 1\n");
  EXPECT_EQ(w->records[1].text, "b\n");
  EXPECT_EQ(w->records[2].text, "\n");
  EXPECT_EQ(w->records[3].text, "two\nlines\n");
}

TEST(Logger, CallSiteNamesTheCallingFunction) {
  auto w = std::make_shared<RecordingWriter>();
  Logger log(w);
  Component c;
  c.Member(log);
  TemplateFunction(log, 3);
  [&] { log.Println("lambda"); }();
  int line = __LINE__ + 1;
  log.Println("here");
  platform::testing::Run(c.ServeHTTP(log));

  ASSERT_EQ(w->records.size(), 6u);
  EXPECT_EQ(w->records[0].function, "platform.log.{anonymous}.Component.Member");
  EXPECT_EQ(ownName(w->records[1].function), "TemplateFunction");
  EXPECT_EQ(ownName(w->records[2].function), "TestBody");
  EXPECT_EQ(ownName(w->records[3].function), "TestBody");
  EXPECT_EQ(w->records[3].line, line);
  EXPECT_TRUE(w->records[3].file.ends_with("log_test.cpp"));
  EXPECT_EQ(w->records[4].function, "platform.log.{anonymous}.Component.ServeHTTP");
  EXPECT_EQ(w->records[5].function, "platform.log.{anonymous}.Component.ServeHTTP");
}

TEST(QualifiedName, Table) {
  struct Case {
    std::string_view pretty;
    std::string_view want;
  } cases[] = {
      {"int main()", "main"},
      {"platform::http::ErrorCode orvantserver::OrvantServer::ListenAndServe()", "orvantserver.OrvantServer.ListenAndServe"},
      {"void ns::C::ServeHTTP(ns::C::ServeHTTP(int)::_ZN2ns1C9ServeHTTPEi.Frame*)", "ns.C.ServeHTTP"},
      {"void ns::T1(T) [with T = int]", "ns.T1"},
      {"ns::T1<int>(int)::<lambda()>", "ns.T1"},
      {"std::vector<int> ns::F<a::b>(const std::map<int, int>&) const", "ns.F"},
      {"void ns::C::operator()(int)", "ns.C.operator()"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pretty);
    EXPECT_EQ(QualifiedName(c.pretty), c.want);
  }
}

}  // namespace
}  // namespace platform::log
