#include "platform/wire/response_reader.hpp"

#include "platform/testing/fields.hpp"

#include <gtest/gtest.h>

namespace platform::wire {
namespace {

using Event = ResponseReader::Event;

struct Parsed {
  int status = 0;
  testing::OwnedFields header, trailer;
  std::string body;
  bool done = false;
  bool keepAlive = false;
  std::error_code error;
};

// Feeds the answer as a reader's caller does: keeps what was not consumed, appends the next
// part when more is needed. The input arrives in the given parts, then the connection ends
// when eof is set.
Parsed parse(const std::vector<std::string>& parts, bool eof, bool noBody = false, std::size_t limit = 1 << 20) {
  ResponseReader reader(limit);
  reader.Reset(noBody);
  Parsed p;
  std::string buf;
  std::size_t next = 0;
  for (int steps = 0; steps < 100000; ++steps) {
    auto r = reader.Feed(buf);
    if (r.event == Event::kBody) p.body.append(r.body);
    buf.erase(0, r.consumed);
    if (r.event == Event::kError) {
      p.error = reader.Error();
      return p;
    }
    if (reader.IsDone()) break;
    if (r.event != Event::kNeedMore || (r.consumed > 0 && !buf.empty())) continue;
    if (next < parts.size()) {
      buf += parts[next++];
      continue;
    }
    if (!eof) break;
    r = reader.Finish();
    if (r.event == Event::kError) {
      p.error = reader.Error();
      return p;
    }
    break;
  }
  p.done = reader.IsDone();
  p.status = reader.Status();
  p.header = testing::Owned(reader.Header());
  p.trailer = testing::Owned(reader.Trailer());
  if (reader.HeaderDone()) p.keepAlive = reader.KeepAlive();
  return p;
}

struct Case {
  std::string name, input;
  bool eof, noBody;
  int status;
  testing::OwnedFields header;
  std::string body;
  testing::OwnedFields trailer;
  bool keepAlive;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"length",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nx-a: 1\r\nX-A: 2\r\n\r\nhello",
       false,
       false,
       200,
       {{"Content-Length", "5"}, {"X-A", "1"}, {"X-A", "2"}},
       "hello",
       {},
       true},
      {"chunked with trailers",
       "HTTP/1.1 201 Whatever\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"
       "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nX-Sum: abc\r\nx-late: 1\r\n\r\n",
       false,
       false,
       201,
       {{"Transfer-Encoding", "chunked"}, {"Trailer", "X-Sum"}},
       "hello world",
       {{"X-Sum", "abc"}, {"X-Late", "1"}},
       true},
      {"until close",
       "HTTP/1.1 200 OK\r\nContent-Type: a/b\r\n\r\nabc",
       true,
       false,
       200,
       {{"Content-Type", "a/b"}},
       "abc",
       {},
       false},
      {"connection close",
       "HTTP/1.1 404 Nope\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
       false,
       false,
       404,
       {{"Connection", "close"}, {"Content-Length", "0"}},
       "",
       {},
       false},
      {"HTTP/1.0",
       "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx",
       false,
       false,
       200,
       {{"Content-Length", "1"}},
       "x",
       {},
       false},
      {"HTTP/1.0 keep-alive",
       "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\nx",
       false,
       false,
       200,
       {{"Connection", "keep-alive"}, {"Content-Length", "1"}},
       "x",
       {},
       true},
      {"no content", "HTTP/1.1 204 No Content\r\nX: y\r\n\r\n", false, false, 204, {{"X", "y"}}, "", {}, true},
      {"answer to HEAD",
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n",
       false,
       true,
       200,
       {{"Content-Length", "10"}},
       "",
       {},
       true},
      {"connection values that are no token list",
       "HTTP/1.1 200 OK\r\nConnection: keep-alive;x=1, foo bar\r\n"
       "Content-Length: 2\r\n\r\nok",
       false,
       false,
       200,
       {{"Connection", "keep-alive;x=1, foo bar"}, {"Content-Length", "2"}},
       "ok",
       {},
       true},
      {"folded field, no reason phrase",
       "HTTP/1.1 200\r\nX-F: a\r\n b\r\nContent-Length: 0\r\n\r\n",
       false,
       false,
       200,
       {{"X-F", "a b"}, {"Content-Length", "0"}},
       "",
       {},
       true},
      {"a coding other than chunked last: until close",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\nzz",
       true,
       false,
       200,
       {{"Transfer-Encoding", "chunked, gzip"}},
       "zz",
       {},
       false},
      // Trailer fields that may not be merged, or are not well formed, go; the answer stays whole.
      {"forbidden and odd trailer fields",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nContent-Length: 99\r\n"
       "X-Keep: 1\r\nTransfer-Encoding: gzip\r\nhost: h\r\nBad Name: x\r\nno colon\r\n folded\r\n"
       "X-Ctl: a\x01b\r\nTrailer: X\r\nX-Too: 2\r\n\r\n",
       false,
       false,
       200,
       {{"Transfer-Encoding", "chunked"}},
       "ok",
       {{"X-Keep", "1"}, {"X-Too", "2"}},
       true},
      {"last chunk of several zeros with an extension",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nA\r\n0123456789\r\n000;x=\"y\"\r\n\r\n",
       false,
       false,
       200,
       {{"Transfer-Encoding", "chunked"}},
       "0123456789",
       {},
       true},
  };
  return all;
}

void expectParsed(const Parsed& p, const Case& c) {
  EXPECT_FALSE(p.error) << p.error.message();
  EXPECT_TRUE(p.done);
  EXPECT_EQ(p.status, c.status);
  EXPECT_EQ(p.header, c.header);
  EXPECT_EQ(p.body, c.body);
  EXPECT_EQ(p.trailer, c.trailer);
  EXPECT_EQ(p.keepAlive, c.keepAlive);
}

TEST(ResponseReader, ReadsWholeAnswers) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    expectParsed(parse({c.input}, c.eof, c.noBody), c);
  }
}

TEST(ResponseReader, ReadsAnswersSplitAtEveryByte) {
  for (const auto& c : cases()) {
    for (std::size_t at = 1; at < c.input.size(); ++at) {
      SCOPED_TRACE(c.name + " split at " + std::to_string(at));
      expectParsed(parse({c.input.substr(0, at), c.input.substr(at)}, c.eof, c.noBody), c);
    }
  }
}

TEST(ResponseReader, ReadsAnswersByteByByte) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> bytes;
    for (char ch : c.input) bytes.emplace_back(1, ch);
    expectParsed(parse(bytes, c.eof, c.noBody), c);
  }
}

TEST(ResponseReader, ReportsBadAnswers) {
  struct Bad {
    std::string name, input;
    bool eof;
    WireError want;
  };
  const Bad bad[] = {
      {"not http", "HTTZ/1.1 200 OK\r\n\r\n", false, WireError::kBadStatusLine},
      {"bad status", "HTTP/1.1 2x0 OK\r\n\r\n", false, WireError::kBadStatusLine},
      {"status below 100", "HTTP/1.1 099 OK\r\nContent-Length: 0\r\n\r\n", false, WireError::kBadStatusLine},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nx", false,
       WireError::kBadContentLength},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false,
       WireError::kBadChunkSize},
      {"bare LF line ends", "HTTP/1.1 200 OK\nContent-Length: 0\n\n", false, WireError::kBadStatusLine},
      {"bare LF in a field line", "HTTP/1.1 200 OK\r\nContent-Length: 0\n\r\n", false, WireError::kBadLineEnding},
      {"bad field name", "HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n", false, WireError::kBadField},
      {"another version", "HTTP/2.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, WireError::kBadStatusLine},
      {"length and chunked", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       false, WireError::kLengthWithCoding},
      {"length with a sign", "HTTP/1.1 200 OK\r\nContent-Length: +2\r\n\r\nok", false, WireError::kBadContentLength},
      {"control byte in a value", "HTTP/1.1 200 OK\r\nX: a\x01b\r\nContent-Length: 0\r\n\r\n", false,
       WireError::kBadFieldValue},
      {"chunk size with a sign", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n+5\r\nhello\r\n0\r\n\r\n", false,
       WireError::kBadChunkSize},
      {"chunk size overflow",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000005\r\nhello\r\n0\r\n\r\n", false,
       WireError::kChunkSizeTooLarge},
      {"chunk without its CRLF", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nokX\r\n0\r\n\r\n", false,
       WireError::kBadChunkDataEnd},
      {"bare LF after a chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\nok\r\n0\r\n\r\n", false,
       WireError::kBadChunkLineEnd},
      {"bare LF in the trailer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: 1\n\r\n", false,
       WireError::kBadTrailerLineEnd},
      {"trailer cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: 1\r\n", true,
       WireError::kAnswerCutShort},
      {"nothing at all", "", true, WireError::kClosedBeforeAnswer},
      {"header cut short", "HTTP/1.1 200 OK\r\nX: y", true, WireError::kClosedInsideHeader},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", true, WireError::kAnswerCutShort},
      {"chunks cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", true,
       WireError::kAnswerCutShort},
      {"header too large", "HTTP/1.1 200 OK\r\nX: " + std::string(200, 'y') + "\r\n\r\n", false,
       WireError::kAnswerHeaderTooLarge},
      {"status line and fields over the limit together", "HTTP/1.1 200 OK\r\nX: " + std::string(110, 'y') + "\r\n\r\n",
       false, WireError::kAnswerHeaderTooLarge},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    Parsed p = parse({b.input}, b.eof, false, 128);
    EXPECT_EQ(p.error, b.want) << p.error.message();
    // The same error however the bytes arrive.
    for (std::size_t at = 1; at < b.input.size(); ++at) {
      Parsed split = parse({b.input.substr(0, at), b.input.substr(at)}, b.eof, false, 128);
      EXPECT_EQ(split.error, b.want) << "split at " << at << ": " << split.error.message();
    }
  }
}

TEST(ResponseReader, ResetReadsTheAnswerAfterAnInterimOne) {
  std::string input = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  ResponseReader reader(1024);
  reader.Reset(false);
  auto r = reader.Feed(input);
  ASSERT_EQ(r.event, Event::kHeader);
  EXPECT_EQ(reader.Status(), 100);
  EXPECT_TRUE(reader.IsDone());
  input.erase(0, r.consumed);
  reader.Reset(false);
  r = reader.Feed(input);
  ASSERT_EQ(r.event, Event::kHeader);
  EXPECT_EQ(reader.Status(), 200);
  input.erase(0, r.consumed);
  r = reader.Feed(input);
  ASSERT_EQ(r.event, Event::kBody);
  EXPECT_EQ(r.body, "ok");
  EXPECT_EQ(r.consumed, 2u);
  EXPECT_TRUE(reader.IsDone());
}

TEST(ResponseReader, LeavesBytesAfterTheAnswerUnconsumed) {
  std::string input = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA";
  ResponseReader reader(1024);
  reader.Reset(false);
  std::size_t used = 0;
  for (int i = 0; i < 10 && !reader.IsDone(); ++i) used += reader.Feed(std::string_view(input).substr(used)).consumed;
  EXPECT_TRUE(reader.IsDone());
  EXPECT_EQ(input.substr(used), "EXTRA");
}

// Whether the first Content-Encoding value is gzip, in any letter case of name and value.
TEST(ResponseReader, GzipEncodedGoesByTheFirstContentEncoding) {
  const std::pair<std::string, bool> cases[] = {
      {"Content-Encoding: gzip\r\n", true},
      {"content-encoding: GZip\r\n", true},
      {"Content-Encoding: br\r\nContent-Encoding: gzip\r\n", false},
      {"Content-Encoding: gzip, br\r\n", false},
      {"X-Encoding: gzip\r\n", false},
      {"", false},
  };
  for (const auto& [fields, want] : cases) {
    ResponseReader reader(1 << 20);
    reader.Reset(false);
    std::string head = "HTTP/1.1 200 OK\r\n" + fields + "Content-Length: 0\r\n\r\n";
    ASSERT_EQ(reader.Feed(head).event, Event::kHeader) << fields;
    EXPECT_EQ(reader.GzipEncoded(), want) << fields;
    reader.Reset(false);
    EXPECT_FALSE(reader.GzipEncoded());
  }
}

}  // namespace
}  // namespace platform::wire
