#include "orvantserver/sessionmanager.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "orvantserver/util.hpp"
#include "platform/http/handler/hijacked_conn.hpp"
#include "platform/log/log.hpp"
#include "platform/net/loop.hpp"
#include "platform/net/socket.hpp"
#include "platform/net/task.hpp"
#include "platform/testing/counting_resource.hpp"
#include "platform/testing/log_recorder.hpp"
#include "platform/testing/loopback.hpp"
#include "platform/wire/header.hpp"

namespace orvantserver {
namespace {

namespace net = platform::net;

// Whether thread tid of the process is asleep now (its state in /proc is S).
bool threadSleeps(pid_t tid) {
  if (tid == 0) return false;
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The state follows the name, which is in parentheses and may hold spaces.
  std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

bool isIdentifier(std::string_view id) {
  if (id.size() != 10) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

// A draw that RandString turns into ten letters, one for each base-52 digit of v.
std::int64_t drawFor(std::int64_t v) {
  std::int64_t draw = 0;
  for (int i = 0; i < 10; ++i, v /= 52) draw |= (v % 52) << (6 * i);
  return draw;
}

class LoadSessionTest : public testing::Test {
 protected:
  void TearDown() override { SetInt63Source(nullptr); }
  OrvantSessionManager mgr;
};

TEST_F(LoadSessionTest, EmptyIDCreatesFreshSessions) {
  OrvantSession& a = mgr.LoadSession("");
  EXPECT_TRUE(isIdentifier(a.ID)) << a.ID.View();
  EXPECT_TRUE(a.Clients().empty());
  EXPECT_EQ(mgr.Len(), 1u);
  OrvantSession& b = mgr.LoadSession("");
  EXPECT_NE(&a, &b);
  EXPECT_NE(a.ID.View(), b.ID.View());
  EXPECT_EQ(&mgr.LoadSession(a.ID), &a);
  EXPECT_EQ(mgr.Len(), 2u);
}

TEST_F(LoadSessionTest, GivenIDIsStoredExactly) {
  // Inline and long identifiers, on both sides of the inline limit.
  const std::string cases[] = {
      "room-1",
      "ROOM-1",
      "x",
      std::string(SessionID::kInline, 'q'),
      std::string(SessionID::kInline + 1, 'q'),
      std::string("nul\0inside", 10),
      std::string(300, 'L') + "end",
  };
  std::vector<OrvantSession*> made;
  for (const std::string& id : cases) {
    SCOPED_TRACE(id);
    OrvantSession& s = mgr.LoadSession(id);
    EXPECT_EQ(s.ID.View(), id);
    EXPECT_TRUE(s.Clients().empty());
    made.push_back(&s);
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i]);
    EXPECT_EQ(&mgr.LoadSession(cases[i]), made[i]);
    EXPECT_EQ(made[i]->ID.View(), cases[i]);
  }
  EXPECT_EQ(mgr.Len(), std::size(cases));
}

TEST_F(LoadSessionTest, SessionsKeepTheirAddressAsTheTableGrows) {
  constexpr int kCount = 100000;
  std::vector<OrvantSession*> made;
  for (int i = 0; i < kCount; ++i) made.push_back(&mgr.LoadSession("s" + std::to_string(i)));
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(&mgr.LoadSession("s" + std::to_string(i)), made[i]) << i;
    ASSERT_EQ(made[i]->ID.View(), "s" + std::to_string(i));
  }
  EXPECT_EQ(mgr.Len(), static_cast<std::size_t>(kCount));
}

TEST_F(LoadSessionTest, RepeatedIdentifierIsDrawnAgain) {
  std::vector<std::int64_t> draws = {drawFor(7), drawFor(7), drawFor(8)};
  std::size_t next = 0;
  SetInt63Source([&] { return draws[next++ % draws.size()]; });
  OrvantSession& a = mgr.LoadSession("");
  OrvantSession& b = mgr.LoadSession("");
  EXPECT_NE(a.ID.View(), b.ID.View());
  EXPECT_EQ(next, 3u);
  EXPECT_EQ(mgr.Len(), 2u);
}

TEST_F(LoadSessionTest, ConcurrentEmptyIDsNeverShareAnIdentifier) {
  // A generator with few values makes collisions constant, so that the draw, the uniqueness test
  // and the insertion must form one step for the identifiers to stay distinct.
  constexpr int kThreads = 8;
  constexpr int kPerThread = 40;
  constexpr int kValues = kThreads * kPerThread + 1;
  std::atomic<std::int64_t> counter{0};
  SetInt63Source([&] { return drawFor(counter.fetch_add(1) % kValues); });
  std::vector<std::vector<OrvantSession*>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) got[t].push_back(&mgr.LoadSession(""));
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string, std::less<>> ids;
  for (const auto& list : got) {
    for (OrvantSession* s : list) {
      ids.emplace(s->ID.View());
      EXPECT_EQ(&mgr.LoadSession(s->ID), s);
    }
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(mgr.Len(), static_cast<std::size_t>(kThreads * kPerThread));
}

// Lock holds back a LoadSession of any identifier, whichever shard it falls in; Unlock lets
// every one of them through.
TEST_F(LoadSessionTest, LockIsTheRegistryLock) {
  std::vector<std::string> oneEach(OrvantSessionManager::kShards);
  std::size_t found = 0;
  for (int i = 0; found < oneEach.size(); ++i) {
    std::string id = "x" + std::to_string(i);
    std::string& slot = oneEach[OrvantSessionManager::ShardOf(id)];
    if (slot.empty()) {
      slot = id;
      ++found;
    }
  }
  mgr.Lock();
  std::atomic<int> loaded{0};
  std::vector<std::atomic<pid_t>> tids(oneEach.size());
  std::vector<std::thread> others;
  for (std::size_t i = 0; i < oneEach.size(); ++i) {
    others.emplace_back([&, i] {
      tids[i] = ::gettid();
      mgr.LoadSession(oneEach[i]);
      ++loaded;
    });
  }
  // Each thread has gone to sleep inside its LoadSession, which waits for nothing but the lock.
  for (std::atomic<pid_t>& tid : tids) {
    for (int i = 0; i < 5000 && !threadSleeps(tid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(threadSleeps(tid));
  }
  EXPECT_EQ(loaded.load(), 0);
  mgr.Unlock();
  for (std::thread& t : others) t.join();
  EXPECT_EQ(loaded.load(), static_cast<int>(oneEach.size()));
  EXPECT_EQ(mgr.Len(), oneEach.size());
}

using platform::testing::CountingResource;

TEST(OrvantSessionManager, AFreshSessionCostsTheRegistryAtMost64Bytes) {
  // Sessions never go away, so what each one keeps is what the registry grows by per message.
  constexpr std::size_t kSessions = 200000;
  CountingResource counted;
  {
    OrvantSessionManager mgr(&counted);
    for (std::size_t i = 0; i < kSessions; ++i) mgr.LoadSession("");
    ASSERT_EQ(mgr.Len(), kSessions);
    double each = static_cast<double>(counted.live) / kSessions;
    RecordProperty("bytes_per_session", std::to_string(each));
    EXPECT_LE(each, 64.0);
  }
  EXPECT_EQ(counted.live, 0u);
}

TEST(ClientList, KeepsJoinOrderAndEveryEntry) {
  auto conn = [] { return std::make_shared<platform::websocket::Connection>(net::Socket()); };
  auto a = conn(), b = conn(), c = conn();
  auto same = [](const OrvantSession::Client& x, const OrvantSession::Client& y) {
    return !x.owner_before(y) && !y.owner_before(x);
  };
  std::weak_ptr<platform::websocket::Connection> gone;
  {
    auto closed = conn();
    gone = closed;
  }
  struct Case {
    const char* name;
    std::vector<OrvantSession::Client> joins;
  };
  const Case cases[] = {
      {"one", {a}},
      {"three", {a, b, c}},
      {"an empty reference first", {OrvantSession::Client(), a, b}},
      {"an empty reference between", {a, OrvantSession::Client(), b}},
      {"the same twice", {a, a}},
      {"a closed one first", {gone, a}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ClientList list;
    EXPECT_TRUE(list.empty());
    for (const auto& j : tc.joins) list.push_back(j);
    ASSERT_EQ(list.size(), tc.joins.size());
    for (std::size_t i = 0; i < list.size(); ++i) EXPECT_TRUE(same(list[i], tc.joins[i])) << i;
  }
}

// A writer that hands over one end of a loopback pair with something owed for the request, which
// notes in the log when it is done.
class TakeOverWriter final : public platform::http::ResponseWriter {
 public:
  explicit TakeOverWriter(net::Socket s) : socket(std::move(s)) {}
  platform::wire::Header& Header() override { return header; }
  net::Task<platform::http::IoResult> Write(std::string_view bytes) override {
    co_return platform::http::IoResult{bytes.size(), {}};
  }
  void WriteHeader(int) override {}
  net::Task<platform::http::HijackResult> Hijack() override {
    struct noting final : platform::http::Owed {
      ~noting() override { platform::log::Println("finished"); }
    };
    auto conn = std::make_unique<platform::http::HijackedConn>(
        platform::http::HijackedConn{std::move(socket), {}, std::make_unique<noting>()});
    co_return platform::http::HijackResult{std::move(conn), {}};
  }

  platform::wire::Header header;
  net::Socket socket;
};

// A masked client frame with FIN set.
std::string clientFrame(std::uint8_t b0, std::string_view payload) {
  std::string out{static_cast<char>(b0), static_cast<char>(0x80 | payload.size()), 1, 2, 3, 4};
  for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(static_cast<char>(payload[i] ^ (1 + (i & 3))));
  return out;
}

// Reads exactly n bytes: the error that came first, if any.
net::Task<std::error_code> readN(net::Socket& s, std::string& out, std::size_t n) {
  out.assign(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    net::IoResult r = co_await s.Read(std::span<char>(out.data() + got, n - got));
    if (r.err) {
      out.resize(got);
      co_return r.err;
    }
    got += r.n;
  }
  co_return std::error_code();
}

TEST(ServeHTTP, TheConnectionOutlivesTheHandlerAndIsServedToItsEndInOneOrder) {
  {
    auto log = std::make_shared<platform::testing::LogRecorder>();
    platform::log::Default().SetWriter(log);
    OrvantSessionManager mgr;
    // Every draw 0: the session's identifier is ten times "a".
    SetInt63Source([] { return std::int64_t{0}; });
    net::Loop loop;
    net::Socket client, server;
    platform::testing::ConnectOnLoopback(loop, client, server);
    TakeOverWriter w(std::move(server));
    platform::http::Request r;
    r.method = "GET";
    r.host = "127.0.0.1:4000";
    r.header.Add("Connection", "Upgrade");
    r.header.Add("Upgrade", "websocket");
    r.header.Add("Sec-WebSocket-Version", "13");
    r.header.Add("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
    // What the log held when the handler returned, and whether the client had closed by then.
    std::size_t recordsAtReturn = 0;
    bool closedAtReturn = false;
    bool clientClosed = false;
    bool returned = false;
    bool timedOut = false;
    int running = 2;
    auto finished = [&](std::exception_ptr e) {
      EXPECT_FALSE(e) << "an exception escaped";
      if (--running == 0) loop.Stop();
    };
    auto handler = [&]() -> net::Task<void> {
      co_await mgr.ServeHTTP(w, r);
      recordsAtReturn = log->records.size();
      closedAtReturn = clientClosed;
      returned = true;
    };
    auto peer = [&]() -> net::Task<void> {
      std::string head;
      std::error_code ec = co_await readN(client, head, 129);
      EXPECT_FALSE(ec) << ec.message();
      std::string frames = clientFrame(0x81, R"({"op":"newSession"})") + clientFrame(0x81, "not json");
      std::error_code wec = co_await client.WriteAll(frames);
      EXPECT_FALSE(wec);
      std::string bye;
      std::error_code rec = co_await readN(client, bye, 8);
      EXPECT_FALSE(rec);
      EXPECT_EQ(bye, "\x81\x06\"bye\"\n");
      // The connection goes idle, and the handler returns.
      for (int i = 0; i < 5000 && !returned; ++i) co_await net::SleepFor(loop, std::chrono::milliseconds(1));
      EXPECT_TRUE(returned);
      clientClosed = true;
      std::string close = clientFrame(0x88, "\x03\xe8");
      std::error_code cec = co_await client.WriteAll(close);
      EXPECT_FALSE(cec);
      std::string echo;
      std::error_code eec = co_await readN(client, echo, 4);
      EXPECT_FALSE(eec);
      EXPECT_EQ(echo, "\x88\x02\x03\xe8");
      // The server closes after the echo.
      std::string more;
      std::error_code end = co_await readN(client, more, 1);
      EXPECT_EQ(end, net::NetError::kEof) << end.message();
    };
    net::Timer deadline(loop);
    deadline.Start(net::Timer::Clock::now() + std::chrono::seconds(5), [&] {
      timedOut = true;
      loop.Stop();
    });
    loop.Post([&] {
      net::Spawn(handler(), finished);
      net::Spawn(peer(), finished);
    });
    loop.Run();
    EXPECT_FALSE(timedOut) << "did not finish in time";
    SetInt63Source(nullptr);
    platform::log::Default().SetWriter(std::make_shared<platform::log::PlainWriter>());

    std::vector<std::string> want = {"Receiving ws connection\n", "We want a new session so\n"};
    ASSERT_GE(log->records.size(), 3u);
    EXPECT_TRUE(log->records[2].text.starts_with("Err parsing message: ")) << log->records[2].text;
    want.push_back(log->records[2].text);
    want.push_back("Err: websocket: close 1000 (normal)\n");
    want.push_back("ws Is disconnecting\n");
    // What was owed for the request is done once the connection is closed, after its last record.
    want.push_back("finished\n");
    EXPECT_EQ(log->Texts(), want);
    for (std::size_t i = 0; i < 5 && i < log->records.size(); ++i) {
      EXPECT_EQ(log->records[i].function, "orvantserver.OrvantSessionManager.ServeHTTP");
    }
    // The handler returns once the connection first waits, long before its end.
    EXPECT_FALSE(closedAtReturn);
    EXPECT_LT(recordsAtReturn, 5u);
    ASSERT_EQ(mgr.Len(), 1u);
    // The session keeps its client, which no longer holds the closed connection.
    const ClientList& clients = mgr.LoadSession("aaaaaaaaaa").Clients();
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_TRUE(clients[0].expired());
    // Expired, not empty: it was the connection.
    EXPECT_TRUE(OrvantSession::Client().owner_before(clients[0]));
    EXPECT_EQ(mgr.Len(), 1u);
  }
}

}  // namespace
}  // namespace orvantserver
