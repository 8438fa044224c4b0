#include "vesk/handler_log.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "platform/net/errors.hpp"
#include "platform/net/socket.hpp"
#include "platform/testing/log_recorder.hpp"
#include "platform/testing/response_writer.hpp"
#include "vesk/chain/chainer.hpp"

namespace vesk {
namespace {

using platform::http::Handler;
using platform::http::Request;
using platform::http::ResponseWriter;

struct Fixture {
  std::shared_ptr<platform::testing::LogRecorder> records = std::make_shared<platform::testing::LogRecorder>();
  std::shared_ptr<platform::log::Logger> log = std::make_shared<platform::log::Logger>(records);
  platform::testing::FakeWriter w;
  Request r;

  Fixture() {
    r.method = "GET";
    r.url.path = "/index.html";
    r.remoteAddr = "127.0.0.1:54321";
  }
  void Serve(const Handler& h) { platform::testing::Serve(h, w, r); }
};

// A handler that calls WriteHeader with each code in turn, then writes "body".
Handler answering(std::vector<int> codes) {
  return [codes](ResponseWriter& w, Request&) -> platform::net::Task<void> {
    for (int c : codes) w.WriteHeader(c);
    auto write = w.Write("body");
    co_await std::move(write);
  };
}

TEST(LogHandler, RecordAfterTheHandlerReturns) {
  struct Case {
    const char* name;
    std::vector<int> codes;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no WriteHeader: 200", {}, "(127.0.0.1) GET /index.html - [200 OK]\n"},
      {"last code wins", {404, 500}, "(127.0.0.1) GET /index.html - [500 Internal Server Error]\n"},
      {"code without text", {299}, "(127.0.0.1) GET /index.html - [299 ]\n"},
      {"bad gateway", {502}, "(127.0.0.1) GET /index.html - [502 Bad Gateway]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.Serve(LogHandler(f.log, answering(c.codes)));
    ASSERT_EQ(f.records->Texts().size(), 1u);
    EXPECT_EQ(f.records->Texts()[0], c.want);
    EXPECT_TRUE(f.records->records[0].file.ends_with("handler_log.cpp")) << f.records->records[0].file;
    // The wrapped writer saw every call unchanged.
    EXPECT_EQ(f.w.codes, c.codes);
    EXPECT_EQ(f.w.body, "body");
  }
}

TEST(LogHandler, RemoteHosts) {
  struct Case {
    std::string addr;
    std::string host;
  };
  const std::vector<Case> cases = {
      {"192.168.1.20:61000", "192.168.1.20"},
      {"[::1]:4711", "::1"},
      {"[2001:db8::1]:443", "2001:db8::1"},
      {"unix-socket", "unix-socket"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    Fixture f;
    f.r.remoteAddr = c.addr;
    f.Serve(LogHandler(f.log, answering({})));
    ASSERT_EQ(f.records->Texts().size(), 1u);
    EXPECT_EQ(f.records->Texts()[0], "(" + c.host + ") GET /index.html - [200 OK]\n");
  }
}

TEST(LogHandler, ClientBytesCannotForgeRecordsOrControlTheTerminal) {
  Fixture f;
  f.r.method = "PO\tST";
  f.r.url.path = std::string("/a b\n[0:2018] forged\r\x1b[2J\x7f\0z\\x", 30);
  f.r.url.rawQuery = "x=1";
  f.Serve(LogHandler(f.log, answering({})));
  ASSERT_EQ(f.records->Texts().size(), 1u);
  EXPECT_EQ(f.records->Texts()[0], "(127.0.0.1) PO\\tST /a b\\n[0:2018] forged\\r\\x1b[2J\\x7f\\x00z\\x - [200 OK]\n");
}

TEST(LogHandler, AbsentNextRecordsOkAndWritesNothing) {
  Fixture f;
  f.r.method = "DELETE";
  f.Serve(LogHandler(f.log, nullptr));
  f.Serve(ChainLogger(f.log)(nullptr));
  EXPECT_EQ(f.records->Texts(), (std::vector<std::string>{"(127.0.0.1) DELETE /index.html - [200 OK]\n",
                                                          "(127.0.0.1) DELETE /index.html - [200 OK]\n"}));
  EXPECT_TRUE(f.w.codes.empty());
  EXPECT_TRUE(f.w.body.empty());
}

TEST(LogHandler, FailingHandlerLeavesNoRecord) {
  Fixture f;
  Handler failing = [](ResponseWriter& w, Request&) -> platform::net::Task<void> {
    w.WriteHeader(500);
    throw std::runtime_error("boom");
    co_return;
  };
  EXPECT_THROW(f.Serve(LogHandler(f.log, failing)), std::runtime_error);
  EXPECT_TRUE(f.records->Texts().empty());
}

TEST(LogHandler, ChainLoggerGivesEachBuildItsOwnHandlerOnOneLogger) {
  Fixture f;
  auto c = chain::New(ChainLogger(f.log));
  Handler conn = c->Build(answering({400}));
  Handler rest = c->Build(answering({}));
  f.r.url.path = "/conn";
  f.Serve(conn);
  f.r.url.path = "/";
  f.Serve(rest);
  EXPECT_EQ(f.records->Texts(), (std::vector<std::string>{"(127.0.0.1) GET /conn - [400 Bad Request]\n",
                                                          "(127.0.0.1) GET / - [200 OK]\n"}));
}

TEST(LogHelper, PassesEverythingThrough) {
  Fixture f;
  auto conn = std::make_unique<platform::http::HijackedConn>(
      platform::http::HijackedConn{platform::net::Socket(), "early bytes", nullptr});
  platform::http::HijackedConn* given = conn.get();
  f.w.conn = std::move(conn);
  f.w.writeErr = platform::net::SystemError(EPIPE);
  platform::http::IoResult written;
  platform::http::HijackResult taken;
  Handler inner = [&](ResponseWriter& w, Request&) -> platform::net::Task<void> {
    w.Header().Set("X-Test", "1");
    auto write = w.Write("abc");
    written = co_await std::move(write);
    auto hijack = w.Hijack();
    taken = co_await std::move(hijack);
  };
  f.Serve(LogHandler(f.log, inner));
  EXPECT_EQ(f.w.header.Get("X-Test"), "1");
  EXPECT_EQ(written.n, 3u);
  EXPECT_EQ(written.err, platform::net::SystemError(EPIPE));
  EXPECT_EQ(f.w.hijacks, 1);
  EXPECT_EQ(taken.conn.get(), given);
  EXPECT_FALSE(taken.err);
  // The record travels with the taken connection; Hijack does not change the code: it shows 200.
  EXPECT_TRUE(f.records->Texts().empty());
  taken.conn.reset();
  ASSERT_EQ(f.records->Texts().size(), 1u);
  EXPECT_EQ(f.records->Texts()[0], "(127.0.0.1) GET /index.html - [200 OK]\n");

  // A writer that cannot hand its connection over: its error, no connection.
  Fixture g;
  g.w.hijackErr = std::make_error_code(std::errc::operation_not_supported);
  Handler tryHijack = [&](ResponseWriter& w, Request&) -> platform::net::Task<void> {
    auto hijack = w.Hijack();
    taken = co_await std::move(hijack);
  };
  g.Serve(LogHandler(g.log, tryHijack));
  EXPECT_EQ(taken.conn, nullptr);
  EXPECT_EQ(taken.err, std::make_error_code(std::errc::operation_not_supported));
}

// What the server itself owes for a taken connection: notes when it is done, and how many
// records had been written by then.
struct NotingOwed final : platform::http::Owed {
  NotingOwed(std::vector<std::string>& events, const platform::testing::LogRecorder& records)
      : events(events), records(records) {}
  ~NotingOwed() override {
    events.push_back("server done after " + std::to_string(records.records.size()) + " record");
  }
  std::vector<std::string>& events;
  const platform::testing::LogRecorder& records;
};

TEST(LogHandler, ATakenConnectionCarriesTheRecordUntilItsOwnerLetsGo) {
  Fixture f;
  std::vector<std::string> events;
  f.w.conn = std::make_unique<platform::http::HijackedConn>(
      platform::http::HijackedConn{platform::net::Socket(), {}, nullptr});
  f.w.conn->owed = std::make_unique<NotingOwed>(events, *f.records);
  std::unique_ptr<platform::http::HijackedConn> kept;
  Handler takeOver = [&](ResponseWriter& rw, Request&) -> platform::net::Task<void> {
    rw.WriteHeader(299);
    auto hijack = rw.Hijack();
    platform::http::HijackResult taken = co_await std::move(hijack);
    kept = std::move(taken.conn);
  };
  f.r.url.path = "/conn\n";
  platform::testing::Serve(LogHandler(f.log, takeOver), f.w, f.r);
  ASSERT_NE(kept, nullptr);
  EXPECT_TRUE(f.records->Texts().empty()) << "no record when the handler returns";
  // The request is gone by the time the connection ends: the record holds its own copies.
  f.r = Request();
  kept.reset();
  EXPECT_EQ(f.records->Texts(), (std::vector<std::string>{"(127.0.0.1) GET /conn\\n - [299 ]\n"}));
  // The logger's record first, then what the layer inside it owed.
  EXPECT_EQ(events, (std::vector<std::string>{"server done after 1 record"}));
}

TEST(LogHandler, AnAbortedAnswerIsPassedOnAndRecordedOnReturn) {
  Fixture f;
  f.w.abortErr = platform::net::SystemError(EPIPE);
  platform::http::ErrorCode aborted;
  Handler cutShort = [&](ResponseWriter& rw, Request&) -> platform::net::Task<void> {
    rw.WriteHeader(203);
    auto write = rw.Write("part");
    co_await std::move(write);
    auto abort = rw.Abort();
    aborted = co_await std::move(abort);
  };
  f.Serve(LogHandler(f.log, cutShort));
  EXPECT_EQ(f.w.aborts, 1);
  EXPECT_EQ(f.w.hijacks, 0);
  EXPECT_EQ(aborted, platform::net::SystemError(EPIPE));
  EXPECT_EQ(f.records->Texts(),
            (std::vector<std::string>{"(127.0.0.1) GET /index.html - [203 Non-Authoritative Information]\n"}));
}

TEST(LogHandler, WithoutATakenConnectionTheRecordIsWrittenOnReturn) {
  // The take-over fails, or hands out nothing.
  for (bool fails : {true, false}) {
    SCOPED_TRACE(fails);
    Fixture f;
    if (fails) f.w.hijackErr = std::make_error_code(std::errc::operation_not_supported);
    Handler tryTakeOver = [&](ResponseWriter& rw, Request&) -> platform::net::Task<void> {
      auto hijack = rw.Hijack();
      platform::http::HijackResult taken = co_await std::move(hijack);
      EXPECT_EQ(taken.conn, nullptr);
    };
    platform::testing::Serve(LogHandler(f.log, tryTakeOver), f.w, f.r);
    EXPECT_EQ(f.records->Texts(), (std::vector<std::string>{"(127.0.0.1) GET /index.html - [200 OK]\n"}));
  }
}

TEST(LogHelper, NotesTheLastCode) {
  platform::testing::FakeWriter w;
  LogHelper h(w);
  EXPECT_EQ(h.StatusCode(), 200);
  h.WriteHeader(404);
  h.WriteHeader(500);
  EXPECT_EQ(h.StatusCode(), 500);
  EXPECT_EQ(w.codes, (std::vector<int>{404, 500}));
}

}  // namespace
}  // namespace vesk
