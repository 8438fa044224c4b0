/*
 * Pins the exact bytes that the framing functions put on the wire and the decisions they return.
 * The appending functions each start from an empty string, so comparing the whole string also
 * catches a missing CRLF, a wrong field order or an extra field. The largest test runs a table
 * that pairs handler fields and connection state with a complete expected head, the body framing
 * and the close decision. The others cover trailers after the last chunk, the date form, the
 * hexadecimal chunk size and the limits of length parsing. No state is shared between tests, and
 * the date is passed in, so results don't depend on the clock.
 */
#include "platform/wire/framing.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace platform::wire {
namespace {

// Goes through Add for each pair, in order, so a repeated name keeps all its values. The table
// relies on this: two X-B fields must come out as two lines, 2 before 3.
Header makeHeader(std::vector<std::pair<std::string, std::string>> fields) {
  Header h;
  for (auto& [k, v] : fields) h.Add(k, v);
  return h;
}

TEST(AppendAnswerHead, Table) {
  // One row: what goes in (header, info), then what must come out (head, body, close). The rows
  // are filled by position, so a change in member order must be made in all of them.
  struct Case {
    const char* name;
    Header header;
    AnswerInfo info;
    std::string head;
    BodyFraming body;
    bool close;
  };
  // The date "D" stands in for a real one and is copied to the head unchanged, which keeps the
  // expected text fixed. Body and date are views; the string literals behind them outlive the
  // rows.
  auto info = [](int status, int minor, bool finished, std::string_view body) {
    AnswerInfo i;
    i.status = status;
    i.protoMinor = minor;
    i.finished = finished;
    i.body = body;
    i.date = "D";
    return i;
  };
  // A HEAD answer has no body framing, yet the five bytes of "hello" must still show up as
  // Content-Length: 5 and be sniffed for a type.
  AnswerInfo head = info(200, 1, true, "hello");
  head.head = true;
  AnswerInfo clientClose = info(200, 1, true, "");
  clientClose.requestClose = true;
  // The unread request body counts only because the answer is finished; the length framing stays,
  // and just the close decision changes.
  AnswerInfo unread = info(200, 1, true, "");
  unread.bodyUnread = true;
  // HTTP/1.0 without requestClose means the client wants to keep the connection, so the answer has
  // to say keep-alive itself. The trailer row reuses this: with minor version 0 the chunked branch
  // is skipped and the one-byte body gets a length.
  AnswerInfo keepAlive10 = info(200, 0, true, "x");

  // Expected heads must list fields in byte order of their names, wherever the server's own
  // additions fall. CR and LF are replaced one for one, so "1\r\nInjected: yes" becomes "1", two
  // blanks, then the rest, all on one line.
  const std::vector<Case> cases = {
      {"small body gets a length and a sniffed type",
       {},
       info(200, 1, true, "<html><p>"),
       "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nContent-Type: text/html; charset=utf-8\r\nDate: D\r\n\r\n",
       BodyFraming::kLength,
       false},
      {"empty body",
       {},
       info(404, 1, true, ""),
       "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nContent-Type: text/plain; charset=utf-8\r\nDate: D\r\n\r\n",
       BodyFraming::kLength,
       false},
      {"unfinished HTTP/1.1 goes chunked", makeHeader({{"Content-Type", "a/b"}}), info(200, 1, false, "x"),
       "HTTP/1.1 200 OK\r\nContent-Type: a/b\r\nDate: D\r\nTransfer-Encoding: chunked\r\n\r\n", BodyFraming::kChunked,
       false},
      {"unfinished HTTP/1.0 ends with the connection", makeHeader({{"Content-Type", "a/b"}}), info(200, 0, false, "x"),
       "HTTP/1.0 200 OK\r\nContent-Type: a/b\r\nDate: D\r\n\r\n", BodyFraming::kUntilClose, true},
      {"handler length is used as given", makeHeader({{"Content-Length", "100"}, {"Content-Type", "a/b"}}),
       info(200, 1, false, "x"), "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nContent-Type: a/b\r\nDate: D\r\n\r\n",
       BodyFraming::kLength, false},
      {"unusable handler length is dropped", makeHeader({{"Content-Length", "-1"}, {"Content-Type", "a/b"}}),
       info(200, 1, true, "ab"), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: a/b\r\nDate: D\r\n\r\n",
       BodyFraming::kLength, false},
      {"sorted, one line per value, no CR or LF, handler date kept",
       makeHeader(
           {{"X-B", "2"}, {"x-a", "1\r\nInjected: yes"}, {"X-B", "3"}, {"Date", "mine"}, {"Content-Type", "t/t"}}),
       info(200, 1, true, ""),
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nContent-Type: t/t\r\nDate: mine\r\nX-A: 1  Injected: yes\r\nX-B: "
       "2\r\nX-B: 3\r\n\r\n",
       BodyFraming::kLength, false},
      {"no type or length for 204",
       {},
       info(204, 1, true, ""),
       "HTTP/1.1 204 No Content\r\nDate: D\r\n\r\n",
       BodyFraming::kNone,
       false},
      {"no length for 304",
       {},
       info(304, 1, true, ""),
       "HTTP/1.1 304 Not Modified\r\nDate: D\r\n\r\n",
       BodyFraming::kNone,
       false},
      {"HEAD keeps length and type of the body it would send",
       {},
       head,
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: text/plain; charset=utf-8\r\nDate: D\r\n\r\n",
       BodyFraming::kNone,
       false},
      {"code without a reason phrase", makeHeader({{"Content-Type", "a/b"}}), info(299, 1, true, ""),
       "HTTP/1.1 299 status code 299\r\nContent-Length: 0\r\nContent-Type: a/b\r\nDate: D\r\n\r\n",
       BodyFraming::kLength, false},
      {"client asked to close", makeHeader({{"Content-Type", "a/b"}}), clientClose,
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nContent-Type: a/b\r\nDate: D\r\n\r\n",
       BodyFraming::kLength, true},
      {"unread request body closes", makeHeader({{"Content-Type", "a/b"}}), unread,
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nContent-Type: a/b\r\nDate: D\r\n\r\n",
       BodyFraming::kLength, true},
      {"HTTP/1.0 keep-alive is confirmed", makeHeader({{"Content-Type", "a/b"}}), keepAlive10,
       "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 1\r\nContent-Type: a/b\r\nDate: D\r\n\r\n",
       BodyFraming::kLength, false},
      {"handler close is not doubled", makeHeader({{"Connection", "close"}, {"Content-Type", "a/b"}}),
       info(417, 1, true, ""),
       "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nContent-Length: 0\r\nContent-Type: a/b\r\nDate: "
       "D\r\n\r\n",
       BodyFraming::kLength, true},
      {"announced trailers force chunked", makeHeader({{"Trailer", "X-Sum"}, {"Content-Type", "a/b"}}),
       info(200, 1, true, "x"),
       "HTTP/1.1 200 OK\r\nContent-Type: a/b\r\nDate: D\r\nTrailer: X-Sum\r\nTransfer-Encoding: chunked\r\n\r\n",
       BodyFraming::kChunked, false},
      {"prefixed trailer names stay out of the header", makeHeader({{"Trailer:X-Sum", "1"}, {"Content-Type", "a/b"}}),
       info(200, 1, true, "x"), "HTTP/1.1 200 OK\r\nContent-Type: a/b\r\nDate: D\r\nTransfer-Encoding: chunked\r\n\r\n",
       BodyFraming::kChunked, false},
      {"no trailers for HTTP/1.0", makeHeader({{"Trailer", "X-Sum"}, {"Content-Type", "a/b"}}), keepAlive10,
       "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 1\r\nContent-Type: a/b\r\nDate: D\r\nTrailer: "
       "X-Sum\r\n\r\n",
       BodyFraming::kLength, false},
      {"line breaks inside values become blanks", makeHeader({{"X-A", "1\r\nX-Evil: 2"}, {"Content-Type", "a/b"}}),
       info(200, 1, true, ""),
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nContent-Type: a/b\r\nDate: D\r\nX-A: 1  X-Evil: 2\r\n\r\n",
       BodyFraming::kLength, false},
      {"names that are not tokens are left out", makeHeader({{"Bad Name", "1"}, {"", "2"}, {"Content-Type", "a/b"}}),
       info(200, 1, true, ""), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nContent-Type: a/b\r\nDate: D\r\n\r\n",
       BodyFraming::kLength, false},
  };
  for (const Case& c : cases) {
    // Adds the row's name to any failure below, which would otherwise point at the same line for
    // every row.
    SCOPED_TRACE(c.name);
    std::string out;
    Framing f = AppendAnswerHead(out, c.header, c.info);
    // EXPECT rather than ASSERT lets the remaining checks and rows run after a mismatch.
    EXPECT_EQ(out, c.head);
    EXPECT_EQ(f.body, c.body);
    EXPECT_EQ(f.close, c.close);
  }
}

// Announced trailers come first, then the prefixed ones. "x-sum" finds the X-Sum value despite its
// case; X-Other is announced but has no value, so it yields no line. X-Unlisted is neither
// announced nor prefixed and stays out. The prefixed name loses its prefix, gets canonical case,
// and its line feed becomes a blank.
TEST(AppendLastChunk, AnnouncedAndPrefixedTrailers) {
  Header announced = makeHeader({{"Trailer", "x-sum, X-Other"}});
  Header current = makeHeader({{"X-Sum", "42"}, {"Trailer:x-late", "a\nb"}, {"X-Unlisted", "no"}});
  std::string out;
  AppendLastChunk(out, announced, current);
  EXPECT_EQ(out, "0\r\nX-Sum: 42\r\nX-Late: a b\r\n\r\n");
}

TEST(AppendHTTPDate, IMFFixdate) {
  std::string out;
  // A single-digit day and hour show the zero padding: 6 must appear as 06 and 8 as 08. The
  // conversion is to UTC, so the machine's time zone has no effect.
  AppendHTTPDate(out, 784111777);
  EXPECT_EQ(out, "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST(AppendChunkHeader, Hex) {
  std::string out;
  // 4096 is 16 cubed, hence 1000: no 0x prefix and no padding.
  AppendChunkHeader(out, 4096);
  EXPECT_EQ(out, "1000\r\n");
}

TEST(ParseContentLength, DigitsAloneWithinTheSignedRange) {
  // Nineteen digits switch on the overflow check, so the largest value and its successor test both
  // sides. Before the last digit n is 922337203685477580; for a final 7 the bound (max - 7) / 10
  // equals n and passes, for 8 it is one less and gives -1. The value 18446744073709551616 is 2 to
  // the 64th, which would wrap to 0 in unsigned arithmetic. Leading zeros are accepted; signs,
  // blanks, commas and hex prefixes are not.
  const std::pair<std::string_view, std::int64_t> cases[] = {
      {"0", 0},
      {"1024", 1024},
      {"00012", 12},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", -1},
      {"18446744073709551616", -1},
      {"", -1},
      {"+1", -1},
      {"-1", -1},
      {" 1", -1},
      {"1 ", -1},
      {"1,2", -1},
      {"0x10", -1},
  };
  // Streaming the input shows which text failed, since the loop has no trace of its own.
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseContentLength(text), want) << text;
}

}  // namespace
}  // namespace platform::wire
