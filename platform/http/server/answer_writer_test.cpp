#include "platform/http/server/answer_writer.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/http/handler/errors.hpp"
#include "platform/http/server/body_reader.hpp"
#include "platform/net/loop.hpp"
#include "platform/testing/loopback.hpp"
#include "platform/testing/run.hpp"
#include "platform/wire/request_reader.hpp"

namespace platform::http {
namespace {

using net::Task;

// A writer answering one request that has been read from head, writing to the server end of a
// loopback pair, the socket of the connection's state.
class Answer {
 public:
  explicit Answer(std::string_view head) {
    net::Socket server;
    testing::ConnectOnLoopback(loop, client, server);
    state.socket = std::move(server);
    state.reader->Start(state.req);
    wire::RequestReader::Result r = state.reader->Feed(head);
    EXPECT_EQ(r.event, wire::RequestReader::Event::kHeader) << head;
    body.Begin();
    writer.Start();
  }

  // Runs the writer's steps in fn on the loop.
  template <typename Fn>
  void Run(Fn fn) {
    testing::RunOn(loop, fn(writer));
  }

  // What the client has received so far, without the Date line.
  std::string Received() {
    std::string got;
    char buf[65536];
    for (int i = 0; i < 100; ++i) {
      pollfd p{client.Fd(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) break;
      ssize_t n = ::recv(client.Fd(), buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return std::regex_replace(got, std::regex("Date: [^\r]*\r\n"), "");
  }

  net::Loop loop;
  net::Socket client;
  ConnState state{net::Socket(), "192.0.2.5:4711"};
  BodyReader body{state};
  AnswerWriter writer{state};
};

constexpr std::string_view kGet11 = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
constexpr std::string_view kGet10 = "GET / HTTP/1.0\r\n\r\n";
constexpr std::string_view kPlain = "Content-Type: text/plain; charset=utf-8\r\n";

Task<void> writeAndFinish(AnswerWriter& w, std::string body) {
  IoResult r = co_await w.Write(body);
  EXPECT_EQ(r.n, body.size());
  EXPECT_FALSE(r.err);
  co_await w.Finish();
}

// The first 2 KiB are held back until the framing is settled: an answer that fits gets its
// length, one byte more settles it as chunked, the held bytes a chunk of their own.
TEST(AnswerWriterTest, HeldBackBodyDecidesTheFramingAtItsEdge) {
  struct Case {
    std::size_t size;
    bool chunked;
  };
  for (Case c : {Case{1, false}, Case{2047, false}, Case{2048, false}, Case{2049, true}, Case{6000, true}}) {
    SCOPED_TRACE(c.size);
    Answer a(kGet11);
    std::string body(c.size, 'x');
    a.Run([&](AnswerWriter& w) { return writeAndFinish(w, body); });
    std::string want = "HTTP/1.1 200 OK\r\n";
    if (c.chunked) {
      want += std::string(kPlain) + "Transfer-Encoding: chunked\r\n\r\n800\r\n" + body.substr(0, 2048) + "\r\n";
      want += fmt::format("{:x}\r\n", c.size - 2048) + body.substr(2048) + "\r\n0\r\n\r\n";
    } else {
      want += "Content-Length: " + std::to_string(c.size) + "\r\n" + std::string(kPlain) + "\r\n" + body;
    }
    std::string got = a.Received();
    EXPECT_TRUE(got == want) << got.substr(0, 160) << " ... " << got.size() << " bytes, want " << want.size();
    EXPECT_TRUE(a.writer.LeavesOpen());
  }
}

Task<void> writeEachAndFinish(AnswerWriter& w, const std::vector<std::string>& pieces) {
  for (const std::string& p : pieces) {
    IoResult r = co_await w.Write(p);
    EXPECT_EQ(r.n, p.size());
    EXPECT_FALSE(r.err);
  }
  co_await w.Finish();
}

// Pieces that fill the 4 KiB output buffer to just below, at and past its edge, some of them
// going out with the buffer and some into it: every byte arrives once, in order, in its framing.
TEST(AnswerWriterTest, PiecesAroundTheOutputBufferEdgeArriveInTheirFraming) {
  const std::vector<std::size_t> sizes = {2049, 1000, 1008, 1009, 1010, 2000, 4000, 4096, 5000, 1, 4070, 30, 4077};
  std::vector<std::string> pieces;
  std::string all;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    pieces.emplace_back(sizes[i], static_cast<char>('a' + i));
    all += pieces.back();
  }
  for (bool byLength : {false, true}) {
    SCOPED_TRACE(byLength ? "by length" : "chunked");
    Answer a(kGet11);
    a.Run([&](AnswerWriter& w) {
      if (byLength) w.Header().Set("Content-Length", std::to_string(all.size()));
      return writeEachAndFinish(w, pieces);
    });
    std::string want = "HTTP/1.1 200 OK\r\n";
    if (byLength) {
      want += "Content-Length: " + std::to_string(all.size()) + "\r\n" + std::string(kPlain) + "\r\n" + all;
    } else {
      // The held-back 2 KiB make the first chunk, the rest of the first piece the second.
      want += std::string(kPlain) + "Transfer-Encoding: chunked\r\n\r\n800\r\n" + all.substr(0, 2048) + "\r\n1\r\n" +
              pieces[0].substr(2048) + "\r\n";
      for (std::size_t i = 1; i < pieces.size(); ++i)
        want += fmt::format("{:x}\r\n", pieces[i].size()) + pieces[i] + "\r\n";
      want += "0\r\n\r\n";
    }
    std::string got = a.Received();
    EXPECT_TRUE(got == want) << got.size() << " bytes, want " << want.size();
    EXPECT_TRUE(a.writer.LeavesOpen());
  }
}

Task<void> beginThenEnd(AnswerWriter& w, int status, std::string_view body, ErrorCode why, std::string& unsent) {
  if (status != 0) w.WriteHeader(status);
  if (!body.empty()) co_await w.Write(body);
  unsent = w.End(why);
  // The connection is no longer the server's.
  IoResult again = co_await w.Write("more");
  EXPECT_EQ(again.err, why);
}

// The answer begun and not sent goes to the connection's new owner, or out before an abort,
// framed as unfinished, or not at all when its framing could not show that it ends short.
TEST(AnswerWriterTest, EndGivesTheUnsentAnswerFramedAsUnfinished) {
  struct Case {
    const char* name;
    std::string_view head;
    std::string_view contentLength;  // set by the handler when not empty
    int status;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"nothing begun", kGet11, "", 0, "", ""},
      {"status only", kGet11, "", 101, "", "HTTP/1.1 101 Switching Protocols\r\n\r\n"},
      {"chunked", kGet11, "", 0, "abc",
       "HTTP/1.1 200 OK\r\n" + std::string(kPlain) + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"},
      {"declared length", kGet11, "10", 0, "abc",
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n" + std::string(kPlain) + "\r\nabc"},
      {"until close", kGet10, "", 0, "abc", ""},
      // The held-back body overflowed: the header block is in the output buffer, not unsent.
      {"head gone to the output buffer", kGet11, "", 0, std::string(AnswerWriter::kHoldBack + 1, 'x'), ""},
  };
  for (const Case& c : cases) {
    for (ServerError why : {ServerError::kHijacked, ServerError::kAborted}) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(static_cast<int>(why));
      Answer a(c.head);
      if (!c.contentLength.empty()) a.writer.Header().Set("Content-Length", std::string(c.contentLength));
      std::string unsent;
      a.Run([&](AnswerWriter& w) { return beginThenEnd(w, c.status, c.body, MakeErrorCode(why), unsent); });
      EXPECT_EQ(std::regex_replace(unsent, std::regex("Date: [^\r]*\r\n"), ""), c.want);
      EXPECT_EQ(a.state.over, MakeErrorCode(why));
    }
  }
}

Task<void> writeToGoneClient(AnswerWriter& w, std::size_t size, IoResult& result) {
  result = co_await w.Write(std::string(size, 'y'));
}

// A write that settles the framing and then fails reports the held-back part as taken, not the
// whole: the rest never left.
TEST(AnswerWriterTest, FailedWriteCountsOnlyTheHeldBackPart) {
  Answer a(kGet11);
  linger reset{1, 0};
  ASSERT_EQ(::setsockopt(a.client.Fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  a.client.Close();
  // The reset has reached the server end once it reads as the end of the stream or an error.
  pollfd p{a.state.socket.Fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1);
  IoResult result;
  a.Run([&](AnswerWriter& w) { return writeToGoneClient(w, 2048 + 8192, result); });
  EXPECT_TRUE(result.err);
  EXPECT_EQ(result.n, 2048u);
  EXPECT_TRUE(a.writer.Failed());
  EXPECT_FALSE(a.writer.LeavesOpen());
}

// A whole small answer by length has gone to the socket when its one write returns, also when
// the socket has no room for it at first and the write waits for the client to read.
TEST(AnswerWriterTest, AWholeAnswerHasGoneOutWhenItsWriteReturns) {
  Answer a(kGet11);
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
  std::error_code ec;
  a.state.socket = net::Socket(a.loop, fds[0], ec);
  ASSERT_FALSE(ec);
  const int client = fds[1];
  // Bytes before the answer fill the room.
  std::string filler(1024, 'f');
  std::size_t filled = 0;
  for (int i = 0; i < 100000; ++i) {
    ssize_t n = ::send(fds[0], filler.data(), filler.size(), MSG_DONTWAIT);
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  ASSERT_GT(filled, 0u);
  const std::string body(2000, 'b');
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2000\r\nContent-Type: text/plain\r\n";
  const std::size_t want = filled + head.size() + 37 + 2 + body.size();  // 37: the Date line
  std::string got;
  std::thread reader;
  IoResult result;
  bool bufferedAfter = true;
  a.Run([&](AnswerWriter& w) -> Task<void> {
    w.Header().Set("Content-Type", "text/plain");
    w.Header().Set("Content-Length", "2000");
    w.WriteHeader(200);
    // The client starts reading only once the write has found no room and waits.
    a.loop.Post([&] {
      reader = std::thread([&] {
        char buf[4096];
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (got.size() < want && std::chrono::steady_clock::now() < until) {
          pollfd p{client, POLLIN, 0};
          if (::poll(&p, 1, 100) <= 0) continue;
          ssize_t n = ::recv(client, buf, sizeof buf, 0);
          if (n <= 0) break;
          got.append(buf, static_cast<std::size_t>(n));
        }
      });
    });
    result = co_await w.Write(body);
    bufferedAfter = w.HasBuffered();
    co_await w.Finish();
  });
  if (reader.joinable()) reader.join();
  ::close(client);
  EXPECT_EQ(result.n, body.size());
  EXPECT_FALSE(result.err);
  EXPECT_FALSE(bufferedAfter);
  EXPECT_TRUE(a.writer.LeavesOpen());
  ASSERT_EQ(got.size(), want);
  EXPECT_EQ(got.substr(0, filled), std::string(filled, 'f'));
  EXPECT_EQ(std::regex_replace(got.substr(filled), std::regex("Date: [^\r]*\r\n"), ""), head + "\r\n" + body);
}

}  // namespace
}  // namespace platform::http
