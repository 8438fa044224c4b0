/*
 * Pushes literal HTTP/1.x requests through RequestReader and compares the filled RequestHead, the
 * body, the bytes consumed and the error with what is expected. The order of calls is Start with
 * the record to fill, then Feed until the head is reported, then further Feed calls for a body
 * until Done. Between calls the consumed bytes are cut off the front of the buffer, since Feed
 * parses from its start. The helper readOne runs that loop for whole requests and can cut the
 * input into small pieces; three tests call Feed by hand where a single event matters. Request
 * target parsing and the error answer text are checked directly, without a reader.
 */
#include "platform/wire/request_reader.hpp"

#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace platform::wire {
namespace {

// Has to stay above the size of the head of many tiny fields built below, which is 1048027 bytes;
// that test asserts it before reading.
constexpr std::size_t kLimit = 1052672;

// What one run of readOne came to. Neither err nor done set means that the input ran out before
// the request was complete, so a reader that waits where it should refuse shows up as a missing
// error.
struct Outcome {
  std::error_code err;
  bool header = false;
  bool done = false;
  std::string body;
  // Bytes of a Feed call that ends in an error are counted too.
  std::size_t consumed = 0;  // bytes taken up to the end of the request (or the error)
};

// Feeds input in pieces of at most step bytes, keeping what was not consumed like the server.
Outcome readOne(std::string_view input, RequestHead& req, std::size_t step = SIZE_MAX, std::size_t limit = kLimit,
                std::size_t maxBody = SIZE_MAX) {
  RequestReader reader(limit);
  // Feed has no parameter for the record: the reader fills the one handed over here, so req must
  // live through the whole loop.
  reader.Start(req);
  Outcome out;
  std::string buffered;
  std::size_t fed = 0;
  // The bound turns a reader that stops making progress into a failed expectation instead of a
  // hang. A step of one byte costs about one round per input byte plus one per event, so inputs
  // fed that way must stay far below 100000 bytes.
  for (int guard = 0; guard < 100000; ++guard) {
    // Checked before feeding again, so a request without a body ends right after its head and
    // consumed stops at its last byte, even when more bytes are waiting in buffered.
    if (out.header && reader.Done()) {
      out.done = true;
      break;
    }
    RequestReader::Result r = reader.Feed(buffered, maxBody);
    out.consumed += r.consumed;
    // The piece must be copied before the erase below, which moves the bytes it points at.
    if (r.event == RequestReader::Event::kBody) out.body.append(r.body);  // a view into buffered
    buffered.erase(0, r.consumed);
    if (r.event == RequestReader::Event::kError) {
      out.err = reader.Error();
      break;
    }
    // Goes round without adding input, because the buffer may already hold the body or part of it.
    if (r.event == RequestReader::Event::kHeader) {
      out.header = true;
      continue;
    }
    if (r.event == RequestReader::Event::kBody) continue;
    if (out.header && reader.Done()) {
      out.done = true;
      break;
    }
    // Leaves with done false and err empty.
    if (fed == input.size()) break;  // needs more than there is
    // With the default step of SIZE_MAX the minimum is the whole input, so it arrives in one
    // piece.
    std::size_t n = std::min(step, input.size() - fed);
    buffered.append(input.substr(fed, n));
    fed += n;
  }
  return out;
}

TEST(RequestReader, ReadsRequestLineHeaderAndHost) {
  RequestHead req;
  Outcome o = readOne(
      "GET /a%20b/c?x=1&y HTTP/1.1\r\nHost: example.com:4000\r\nuser-agent: t\r\nX-Two: 1\r\nx-two: 2\r\n\r\n", req);
  ASSERT_TRUE(o.done);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.requestURI, "/a%20b/c?x=1&y");
  EXPECT_EQ(req.url.path, "/a b/c");
  EXPECT_EQ(req.url.rawPath, "/a%20b/c");
  EXPECT_EQ(req.url.rawQuery, "x=1&y");
  EXPECT_EQ(req.protoMajor, 1);
  EXPECT_EQ(req.protoMinor, 1);
  EXPECT_EQ(req.host, "example.com:4000");
  // Host is taken out of the fields and is found in req.host alone.
  EXPECT_FALSE(req.header.Has("Host"));
  EXPECT_EQ(req.header.Get("User-Agent"), "t");
  // Names that differ only in letter case are one field, and its values keep the order of arrival.
  EXPECT_EQ(req.header.Values("X-Two"), (std::vector<std::string_view>{"1", "2"}));
  // Without a length or a coding the request has no body, which reads as 0; a chunked body gives
  // -1 instead.
  EXPECT_EQ(req.contentLength, 0);
  EXPECT_FALSE(req.close);
}

// Every byte a field value may hold, in the middle of a Host: only the authority's characters
// (unreserved, pct-encoded, sub-delims, ":", "[", "]") pass.
TEST(RequestReader, HostBytes) {
  const std::string_view allowed = "-._~%!$&'()*+,;=:[]";
  for (int c = 0x21; c < 0x100; ++c) {
    // DEL is a control byte that no field value may hold, so it would be refused before the host
    // is judged.
    if (c == 0x7f) continue;
    // Judged on the int, since a char of 0x80 or more may be negative. The check is by character
    // and not by form: '%' makes the host "a%b", which is no complete escape and still passes, as
    // does "a:b" with a port that is no number.
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              allowed.find(static_cast<char>(c)) != std::string_view::npos;
    RequestHead req;
    Outcome o = readOne(std::string("GET / HTTP/1.1\r\nHost: a") + static_cast<char>(c) + "b\r\n\r\n", req);
    EXPECT_EQ(o.err, ok ? std::error_code() : std::error_code(WireError::kMalformedHost)) << "byte " << c;
  }
}

TEST(RequestReader, Table) {
  struct Case {
    const char* name;
    std::string input;
    std::error_code err;
    std::string body;
    bool close;
  };
  // A row that expects an error leaves body and close unchecked. In the others, close follows the
  // version first: HTTP/1.0 closes unless keep-alive is a clean token, so "keep-alive;x=1" closes,
  // and a chunked HTTP/1.0 request closes even with keep-alive. HTTP/1.1 stays open unless one
  // list element is exactly "close", as in "foo bar, close".
  const std::vector<Case> cases = {
      {"http10 without host", "GET / HTTP/1.0\r\n\r\n", {}, "", true},
      {"http10 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", {}, "", false},
      {"http11 close", "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", {}, "", true},
      {"leading blank lines", "\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", {}, "", false},
      {"content length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello", {}, "hello", false},
      {"same length twice",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nhi",
       {},
       "hi",
       false},
      {"chunked",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\nX-T: "
       "1\r\n\r\n",
       {},
       "abcde",
       false},
      {"chunked http10 closes",
       "POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nz\r\n0\r\n\r\n",
       {},
       "z",
       true},
      {"missing host", "GET / HTTP/1.1\r\n\r\n", WireError::kMissingHost, "", false},
      {"connect needs no host", "CONNECT a:443 HTTP/1.1\r\n\r\n", {}, "", false},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", WireError::kTooManyHosts, "", false},
      {"malformed host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", WireError::kMalformedHost, "", false},
      {"host with slash", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", WireError::kMalformedHost, "", false},
      {"http/2.0", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", WireError::kUnsupportedVersion, "", false},
      {"http/1.2", "GET / HTTP/1.2\r\nHost: a\r\n\r\n", WireError::kUnsupportedVersion, "", false},
      {"garbage version", "GET / HTTX/1.1\r\nHost: a\r\n\r\n", WireError::kBadRequest, "", false},
      {"bad name", "GET / HTTP/1.1\r\nHost: a\r\nBad Name: x\r\n\r\n", WireError::kInvalidHeaderName, "", false},
      {"control byte in value", std::string("GET / HTTP/1.1\r\nHost: a\r\nX: a\x01z\r\n\r\n"),
       WireError::kInvalidHeaderValue, "", false},
      {"bad method", "G(T / HTTP/1.1\r\nHost: a\r\n\r\n", WireError::kBadRequest, "", false},
      {"relative target", "GET foo HTTP/1.1\r\nHost: a\r\n\r\n", WireError::kBadRequest, "", false},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", WireError::kBadRequest, "", false},
      {"truncated escape", "GET /a%2 HTTP/1.1\r\nHost: a\r\n\r\n", WireError::kBadRequest, "", false},
      {"differing lengths", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       WireError::kBadRequest, "", false},
      {"length beyond 64-bit signed", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 9223372036854775808\r\n\r\nab",
       WireError::kBadRequest, "", false},
      {"length and chunked", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       WireError::kBadRequest, "", false},
      {"chunked and length", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
       WireError::kBadRequest, "", false},
      {"final coding not chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
       WireError::kBadRequest, "", false},
      {"gzip alone", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc",
       WireError::kBadRequest, "", false},
      {"chunked twice", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n\r\n",
       WireError::kBadRequest, "", false},
      {"unknown coding before chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       WireError::kUnsupportedCoding, "", false},
      {"bad chunk size", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       WireError::kBadChunkSize, "", false},
      // A head whose lines end with a bare LF is refused as soon as it is whole, never waited on.
      {"bare LF line ends", "GET /x HTTP/1.1\nHost: a\n\n", WireError::kBadRequest, "", false},
      {"CRLF lines, bare LF at the end", "GET /x HTTP/1.1\r\nHost: a\r\n\n", WireError::kBadRequest, "", false},
      {"bare LF after the request line", "GET /x HTTP/1.1\nHost: a\r\n\r\n", WireError::kBadRequest, "", false},
      {"bare CR in a value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\rb\r\n\r\n", WireError::kInvalidHeaderValue, "", false},
      // Connection values are field values, not necessarily clean token lists.
      {"connection with a blank", "GET / HTTP/1.1\r\nHost: a\r\nConnection: foo bar\r\n\r\n", {}, "", false},
      {"connection quoted", "GET / HTTP/1.1\r\nHost: a\r\nConnection: \"q\"\r\n\r\n", {}, "", false},
      {"connection with a slash", "GET / HTTP/1.1\r\nHost: a\r\nConnection: a/b\r\n\r\n", {}, "", false},
      {"connection with a parameter", "GET / HTTP/1.0\r\nConnection: keep-alive;x=1\r\n\r\n", {}, "", true},
      {"proxy-connection with a blank",
       "GET / HTTP/1.1\r\nHost: a\r\nProxy-Connection: foo bar\r\n\r\n",
       {},
       "",
       false},
      {"close beside an odd piece", "GET / HTTP/1.1\r\nHost: a\r\nConnection: foo bar, close\r\n\r\n", {}, "", true},
      {"length with a sign", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: +1\r\n\r\nz", WireError::kBadRequest, "",
       false},
      {"length list", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1, 1\r\n\r\nz", WireError::kBadRequest, "", false},
      {"field line without a colon", "GET / HTTP/1.1\r\nHost: a\r\nnocolon\r\n\r\n", WireError::kInvalidHeaderName, "",
       false},
      {"fold before any field", "GET / HTTP/1.1\r\n x: y\r\nHost: a\r\n\r\n", WireError::kInvalidHeaderName, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestHead req;
    Outcome o = readOne(c.input, req);
    EXPECT_EQ(o.err, c.err);
    // After an error the record may be half filled, so nothing more is compared.
    if (c.err) continue;
    EXPECT_TRUE(o.done);
    EXPECT_EQ(o.body, c.body);
    EXPECT_EQ(req.close, c.close);
    // The whole input must be used up, including blank lines before the request line and the
    // trailer after the last chunk; a remainder would be read as the start of the next request.
    EXPECT_EQ(o.consumed, c.input.size());
  }
}

TEST(RequestReader, TargetForms) {
  struct Case {
    const char* method;
    const char* target;
    bool ok;
    // Listed as scheme, host, path, rawPath, rawQuery. The path is decoded and rawPath is not:
    // "/p%2Fq" gives "/p/q", so rawPath alone still tells an escaped slash from a real one.
    URL url;
  };
  // The method decides how a target is read: "h:443" is a host for CONNECT and refused for GET,
  // while CONNECT also takes a plain path. An absolute target without a path keeps an empty one;
  // no "/" is put in.
  const std::vector<Case> cases = {
      {"GET", "/x?q", true, {"", "", "/x", "/x", "q"}},
      {"GET", "/%63onn", true, {"", "", "/conn", "/%63onn", ""}},
      {"GET", "http://h:1/p%2Fq?z", true, {"http", "h:1", "/p/q", "/p%2Fq", "z"}},
      {"GET", "http://h", true, {"http", "h", "", "", ""}},
      {"CONNECT", "h:443", true, {"", "h:443", "", "", ""}},
      {"CONNECT", "/p", true, {"", "", "/p", "/p", ""}},
      {"OPTIONS", "*", true, {"", "", "*", "*", ""}},
      {"GET", "h:443", false, {}},
      {"GET", "", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    URL url;
    ASSERT_EQ(ParseRequestTarget(c.method, c.target, url), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(url.scheme, c.url.scheme);
    EXPECT_EQ(url.host, c.url.host);
    EXPECT_EQ(url.path, c.url.path);
    EXPECT_EQ(url.rawPath, c.url.rawPath);
    EXPECT_EQ(url.rawQuery, c.url.rawQuery);
  }
}

// A field named by Connection, here X-Foo, stays in the header. Each line break of a folded value
// becomes one blank together with the blanks or tab after it, and the blank at the end is trimmed.
// Pieces of five bytes make the folds arrive in parts.
TEST(RequestReader, KeepsOddConnectionValuesAndUnfoldsFoldedOnes) {
  RequestHead req;
  Outcome o = readOne(
      "GET / HTTP/1.1\r\nHost: a\r\nConnection: keep-alive;x=1, X-Foo\r\nX-Foo: 1\r\n"
      "X-Folded: one\r\n  two\r\n\tthree \r\n\r\n",
      req, 5);
  ASSERT_TRUE(o.done);
  EXPECT_EQ(req.header.Get("Connection"), "keep-alive;x=1, X-Foo");
  EXPECT_EQ(req.header.Get("X-Foo"), "1");
  EXPECT_EQ(req.header.Get("X-Folded"), "one two three");
}

TEST(RequestReader, AHeadOfManyTinyFieldsCostsLessThanItsBytes) {
  std::string head = "GET / HTTP/1.1\r\nHost: x\r\n";
  // Each field is the four bytes "a:\r\n", so the head is 25 + 262000 * 4 + 2 = 1048027 bytes.
  constexpr std::size_t kFields = 262000;
  for (std::size_t i = 0; i < kFields; ++i) head += "a:\r\n";
  head += "\r\n";
  ASSERT_LE(head.size(), kLimit);
  RequestHead req;
  Outcome o = readOne(head, req);
  ASSERT_TRUE(o.done);
  // Equal to kFields and not one more, because Host is not stored among the fields.
  EXPECT_EQ(req.header.Size(), kFields);
  // Bounds the memory that a head can claim by its own length: on average about four bytes for
  // each of these fields, bookkeeping included.
  EXPECT_LE(req.header.Capacity(), head.size());
  EXPECT_EQ(req.header.Values("A").size(), kFields);
}

TEST(RequestReader, AbsoluteTargetGivesHost) {
  RequestHead req;
  Outcome o = readOne("GET http://other:8/x HTTP/1.1\r\nHost: a\r\n\r\n", req);
  ASSERT_TRUE(o.done);
  // The authority of an absolute target wins over the Host field, which says "a" here.
  EXPECT_EQ(req.host, "other:8");
}

TEST(RequestReader, SplitAtEveryOffset) {
  const std::string input =
      "POST /up?x=1 HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nX-A: b\r\n\r\n"
      "5\r\nhello\r\n1a\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\nTrailer-Field: v\r\n\r\n";
  // For each offset there is a run whose first cut falls exactly there, and step 1 also parts CR
  // from LF and the two digits of the chunk size "1a", which is 26 in hex.
  for (std::size_t step = 1; step <= input.size(); ++step) {
    SCOPED_TRACE(step);
    RequestHead req;
    // With body pieces of at most 3 bytes, "hello" takes at least two of them, so chunk ends and
    // piece ends do not coincide.
    Outcome o = readOne(input, req, step, kLimit, 3);
    ASSERT_TRUE(o.done);
    EXPECT_EQ(o.body, "helloabcdefghijklmnopqrstuvwxyz");
    EXPECT_EQ(req.url.path, "/up");
    EXPECT_EQ(req.header.Get("X-A"), "b");
    EXPECT_EQ(req.contentLength, -1);
    EXPECT_EQ(o.consumed, input.size());
  }
}

TEST(RequestReader, BodyPiecesRespectMaxBody) {
  RequestHead req;
  RequestReader reader(kLimit);
  reader.Start(req);
  std::string input = "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n0123456789";
  auto r = reader.Feed(input);
  ASSERT_EQ(r.event, RequestReader::Event::kHeader);
  EXPECT_TRUE(reader.HasBody());
  // The head event consumes the head alone, which leaves the ten body bytes at the front for the
  // next call.
  input.erase(0, r.consumed);
  r = reader.Feed(input, 4);
  ASSERT_EQ(r.event, RequestReader::Event::kBody);
  EXPECT_EQ(r.body, "0123");
  // Six of the ten declared bytes are still to come, although they are already in the buffer.
  EXPECT_FALSE(reader.Done());
}

TEST(RequestReader, HeaderLimitCountsRequestLineAndFields) {
  // Exactly at the limit is accepted; one byte more is refused, whatever the feeding steps.
  const std::string head = "GET /" + std::string(40, 'p') + " HTTP/1.1\r\nHost: a\r\nX: ";
  const std::string tail = "\r\n\r\n";
  const std::size_t limit = 200;
  // The closing blank line counts as well: head is 68 bytes and tail 4, so 128 bytes of value make
  // exactly 200, and over has 129 and reaches 201.
  std::string fits = head + std::string(limit - head.size() - tail.size(), 'v') + tail;
  std::string over = head + std::string(limit - head.size() - tail.size() + 1, 'v') + tail;
  ASSERT_EQ(fits.size(), limit);
  for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{64}, SIZE_MAX}) {
    SCOPED_TRACE(step);
    // Two records, so that the refused head cannot leave anything in the one that was accepted.
    RequestHead a, b;
    EXPECT_TRUE(readOne(fits, a, step, limit).done);
    EXPECT_EQ(readOne(over, b, step, limit).err, WireError::kHeaderTooLarge);
  }
}

TEST(RequestReader, ErrorsDoNotDependOnTheSplit) {
  struct Case {
    std::string input;
    std::size_t limit;
    std::error_code err;
  };
  // The whole head is judged together, whatever follows it: a broken request line stays a bad
  // request with a valid request behind it. The limit comes before the contents: in the last row
  // the head passes 50 bytes, so its size is reported and not the control bytes in the field name.
  const std::vector<Case> cases = {
      {"GET / /xxxxxxxxxx HTTP/1.1\r\nHost: x\r\n\r\n", kLimit, WireError::kBadRequest},
      {"GET / HTTP/3.0\r\nHost: x\r\n\r\n", kLimit, WireError::kUnsupportedVersion},
      {"GET / HTTP/1.1x\r\nHost: x\r\n\r\n", kLimit, WireError::kBadRequest},
      {"GET / \r\n\r\n", kLimit, WireError::kBadRequest},
      {"GET / \r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", kLimit, WireError::kBadRequest},
      {"GET / HTTP/1.0\r\n\x10\x10: y\r\nHost: x\r\n\r\n", kLimit, WireError::kInvalidHeaderName},
      {"GET / HTTP/1.0\r\n" + std::string(60, '\x10') + "Host: x\r\n\r\n", 50, WireError::kHeaderTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    for (std::size_t step = 1; step <= c.input.size(); ++step) {
      SCOPED_TRACE(step);
      RequestHead req;
      // Stops at the first step that differs, since the remaining steps would mostly repeat the
      // same failure.
      ASSERT_EQ(readOne(c.input, req, step, c.limit).err, c.err);
    }
  }
}

TEST(RequestReader, PipelinedRequestsLeaveTheNextInPlace) {
  const std::string first = "GET /1 HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string second = "GET /2 HTTP/1.1\r\nHost: a\r\n\r\n";
  std::string input = first + second;
  RequestReader reader(kLimit);
  RequestHead req;
  reader.Start(req);
  auto r = reader.Feed(input);
  ASSERT_EQ(r.event, RequestReader::Event::kHeader);
  // The first request is 28 bytes, and the 28 of the second must stay unconsumed.
  EXPECT_EQ(r.consumed, first.size());
  EXPECT_TRUE(reader.Done());
  input.erase(0, r.consumed);
  // The same reader and record serve the next request; Start must clear what the first one left in
  // both.
  reader.Start(req);
  r = reader.Feed(input);
  ASSERT_EQ(r.event, RequestReader::Event::kHeader);
  EXPECT_EQ(req.url.path, "/2");
}

TEST(RequestReader, Expect) {
  struct Case {
    const char* value;
    bool cont;
    bool other;
  };
  for (const Case& c :
       {Case{"100-continue", true, false}, Case{"100-Continue", true, false}, Case{"x-y", false, true}}) {
    SCOPED_TRACE(c.value);
    RequestHead req;
    RequestReader reader(kLimit);
    reader.Start(req);
    // The declared body byte is never sent: the head event and the answers about Expect must come
    // without it, so that a server can reply before the client sends the body.
    std::string input =
        std::string("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nExpect: ") + c.value + "\r\n\r\n";
    ASSERT_EQ(reader.Feed(input).event, RequestReader::Event::kHeader);
    // The value is matched without regard to letter case, and a different expectation sets the
    // other flag instead.
    EXPECT_EQ(reader.ExpectContinue(), c.cont);
    EXPECT_EQ(reader.ExpectOther(), c.other);
    EXPECT_TRUE(req.header.Has("Expect"));
  }
}

TEST(RequestErrorText, AnswersHeadErrorsOnly) {
  // The text is the status line's code and reason, with a detail where there is one. It is empty
  // for errors in the chunked framing, which come up after the head was accepted, for no error at
  // all, and for a code of another category such as std::errc.
  const std::pair<std::error_code, std::string> cases[] = {
      {WireError::kHeaderTooLarge, "431 Request Header Fields Too Large"},
      {WireError::kBadRequest, "400 Bad Request"},
      {WireError::kUnsupportedVersion, "400 Bad Request: unsupported protocol version"},
      {WireError::kMissingHost, "400 Bad Request: missing required Host header"},
      {WireError::kTooManyHosts, "400 Bad Request: too many Host headers"},
      {WireError::kMalformedHost, "400 Bad Request: malformed Host header"},
      {WireError::kInvalidHeaderName, "400 Bad Request: invalid header name"},
      {WireError::kInvalidHeaderValue, "400 Bad Request: invalid header value"},
      {WireError::kUnsupportedCoding, "501 Not Implemented"},
      {WireError::kBadChunkSize, ""},
      {WireError::kBadTrailerLineEnd, ""},
      {std::error_code(), ""},
      {std::make_error_code(std::errc::bad_message), ""},
  };
  for (const auto& [err, text] : cases) {
    SCOPED_TRACE(err.message());
    EXPECT_EQ(RequestErrorText(err), text);
  }
}

}  // namespace
}  // namespace platform::wire
