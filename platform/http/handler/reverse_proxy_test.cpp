#include "platform/http/handler/reverse_proxy.hpp"
#include "platform/testing/fields.hpp"
#include "platform/wire/response_reader.hpp"

#include <gtest/gtest.h>

namespace platform::http {
namespace {

wire::URL upstreamTarget() {
  wire::URL t;
  EXPECT_FALSE(wire::ParseURL("http://127.0.0.1:8081", t));
  return t;
}

Request makeRequest(std::string method, std::string rawPath, std::string query,
                    std::vector<std::pair<std::string, std::string>> fields, std::string host = "example.com:4000",
                    std::int64_t contentLength = 0, std::string remote = "192.0.2.5:4711") {
  Request r;
  r.method = std::move(method);
  std::string decoded;
  EXPECT_TRUE(wire::UnescapePath(rawPath, decoded));
  r.url.path = decoded;
  r.url.rawPath = std::move(rawPath);
  r.url.rawQuery = std::move(query);
  for (auto& [n, v] : fields) r.header.Add(n, v);
  r.host = std::move(host);
  r.contentLength = contentLength;
  r.remoteAddr = std::move(remote);
  return r;
}

TEST(WriteUpstreamHead, RewritesTheRequestForTheUpstream) {
  struct Case {
    std::string name;
    Request req;
    std::string want;
  };
  const Case cases[] = {
      {"plain GET", makeRequest("GET", "/a%20b", "a=1&b=2", {{"User-Agent", "ua/1"}, {"Accept", "*/*"}}),
       "GET /a%20b?a=1&b=2 HTTP/1.1\r\nHost: example.com:4000\r\nUser-Agent: ua/1\r\nAccept: */*\r\n"
       "X-Forwarded-For: 192.0.2.5\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"HTTP/1.0 without Host and without User-Agent", makeRequest("GET", "/", "", {}, ""),
       "GET / HTTP/1.1\r\nHost: 127.0.0.1:8081\r\nX-Forwarded-For: 192.0.2.5\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"empty User-Agent", makeRequest("GET", "/", "", {{"User-Agent", ""}}),
       "GET / HTTP/1.1\r\nHost: example.com:4000\r\nX-Forwarded-For: 192.0.2.5\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"Connection-listed and hop-by-hop headers",
       makeRequest("GET", "/x", "",
                   {{"Connection", "keep-alive, X-Foo ,, x-bar"},
                    {"X-Foo", "1"},
                    {"X-Bar", "2"},
                    {"X-Keep", "3"},
                    {"Te", "trailers"},
                    {"Upgrade", "websocket"},
                    {"Keep-Alive", "300"},
                    {"Proxy-Authorization", "Basic x"},
                    {"Proxy-Connection", ""},
                    {"Proxy-Connection", "close"},
                    {"Trailer", "X-T"}}),
       "GET /x HTTP/1.1\r\nHost: example.com:4000\r\nX-Keep: 3\r\nProxy-Connection: \r\nProxy-Connection: close\r\n"
       "X-Forwarded-For: 192.0.2.5\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"X-Forwarded-For appended and folded",
       makeRequest("GET", "/", "", {{"X-Forwarded-For", "10.0.0.1"}, {"Accept", "a"}, {"X-Forwarded-For", "10.0.0.2"}},
                   "h", 0, "[::1]:5000"),
       "GET / HTTP/1.1\r\nHost: h\r\nAccept: a\r\nX-Forwarded-For: 10.0.0.1, 10.0.0.2, ::1\r\n"
       "Accept-Encoding: gzip\r\n\r\n"},
      {"X-Forwarded-For kept when the remote address has no port",
       makeRequest("GET", "/", "", {{"X-Forwarded-For", "10.0.0.1"}, {"X-Forwarded-For", "10.0.0.2"}}, "h", 0, "pipe"),
       "GET / HTTP/1.1\r\nHost: h\r\nX-Forwarded-For: 10.0.0.1\r\nX-Forwarded-For: 10.0.0.2\r\n"
       "Accept-Encoding: gzip\r\n\r\n"},
      {"X-Forwarded-For listed in Connection starts afresh",
       makeRequest("GET", "/", "", {{"Connection", "X-Forwarded-For"}, {"X-Forwarded-For", "6.6.6.6"}}, "h"),
       "GET / HTTP/1.1\r\nHost: h\r\nX-Forwarded-For: 192.0.2.5\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"known length, the request's own framing headers never copied",
       makeRequest("POST", "/up", "", {{"Content-Length", "5"}, {"Transfer-Encoding", ""}, {"Accept-Encoding", "br"}},
                   "h", 5),
       "POST /up HTTP/1.1\r\nHost: h\r\nAccept-Encoding: br\r\nX-Forwarded-For: 192.0.2.5\r\n"
       "Content-Length: 5\r\n\r\n"},
      {"unknown length goes chunked",
       makeRequest("PUT", "/up", "", {{"Transfer-Encoding", "chunked"}, {"Content-Length", "7"}, {"Range", "bytes=1-"}},
                   "h", -1),
       "PUT /up HTTP/1.1\r\nHost: h\r\nRange: bytes=1-\r\nX-Forwarded-For: 192.0.2.5\r\n"
       "Transfer-Encoding: chunked\r\n\r\n"},
      {"POST without a body", makeRequest("POST", "/p", "", {}, "h"),
       "POST /p HTTP/1.1\r\nHost: h\r\nX-Forwarded-For: 192.0.2.5\r\nContent-Length: 0\r\n"
       "Accept-Encoding: gzip\r\n\r\n"},
      {"HEAD asks for no gzip", makeRequest("HEAD", "/", "", {}, "h"),
       "HEAD / HTTP/1.1\r\nHost: h\r\nX-Forwarded-For: 192.0.2.5\r\n\r\n"},
      {"line breaks inside values", makeRequest("GET", "/", "", {{"X-A", "1\r\nX-Evil: 2"}}, "h"),
       "GET / HTTP/1.1\r\nHost: h\r\nX-A: 1  X-Evil: 2\r\nX-Forwarded-For: 192.0.2.5\r\nAccept-Encoding: gzip\r\n\r\n"},
  };
  wire::URL target = upstreamTarget();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "left over";
    UpstreamHead info = WriteUpstreamHead(out, c.req, target);
    EXPECT_EQ(out, c.want);
    EXPECT_EQ(info.askedGzip, c.want.find("Accept-Encoding: gzip") != std::string::npos);
  }
}

TEST(WriteUpstreamHead, LeavesTheRequestUntouchedAndEscapesBarePaths) {
  Request r = makeRequest("GET", "/", "", {{"Connection", "X-Foo"}, {"X-Foo", "1"}, {"X-Forwarded-For", "1.1.1.1"}});
  r.url.path = "/a b\"";
  r.url.rawPath = "/a b\"";
  auto before = testing::Owned(r.header);
  std::string out;
  WriteUpstreamHead(out, r, upstreamTarget());
  EXPECT_EQ(out.substr(0, out.find("\r\n")), "GET /a%20b%22 HTTP/1.1");
  EXPECT_EQ(testing::Owned(r.header), before);
}

TEST(WriteUpstreamHead, FlagsAnExpectedContinueOnlyWithABody) {
  wire::URL target = upstreamTarget();
  std::string out;
  EXPECT_TRUE(WriteUpstreamHead(out, makeRequest("PUT", "/", "", {{"Expect", "100-Continue"}}, "h", 10), target)
                  .expectContinue);
  EXPECT_FALSE(
      WriteUpstreamHead(out, makeRequest("PUT", "/", "", {{"Expect", "100-continue"}}, "h", 0), target).expectContinue);
  EXPECT_FALSE(
      WriteUpstreamHead(
          out, makeRequest("PUT", "/", "", {{"Connection", "Expect"}, {"Expect", "100-continue"}}, "h", 10), target)
          .expectContinue);
}

TEST(AppendEndToEnd, DropsListedAndHopByHopNamesWhateverTheirValue) {
  wire::Header h;
  for (auto [n, v] : std::vector<std::pair<std::string, std::string>>{{"Connection", "X-Up, close"},
                                                                      {"X-Up", "1"},
                                                                      {"Content-Type", "text/plain"},
                                                                      {"Keep-Alive", "timeout=5"},
                                                                      {"Trailer", "X-Sum"},
                                                                      {"Transfer-Encoding", ""},
                                                                      {"Upgrade", ""},
                                                                      {"Set-Cookie", "a=1"},
                                                                      {"Set-Cookie", "b=2"}}) {
    h.Add(n, v);
  }
  const testing::OwnedFields kept = {{"Content-Type", "text/plain"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}};
  wire::Header out;
  EXPECT_EQ(AppendEndToEnd(out, h), std::vector<std::string>{"X-Sum"});
  EXPECT_EQ(testing::Owned(out), kept);
  // Taken over into an empty map, and appended to one that holds a field already.
  wire::Header moved;
  EXPECT_EQ(MoveEndToEnd(moved, wire::Header(h)), std::vector<std::string>{"X-Sum"});
  EXPECT_EQ(testing::Owned(moved), kept);
  wire::Header held;
  held.Add("X-Own", "0");
  EXPECT_EQ(MoveEndToEnd(held, wire::Header(h)), std::vector<std::string>{"X-Sum"});
  testing::OwnedFields both = {{"X-Own", "0"}};
  both.insert(both.end(), kept.begin(), kept.end());
  EXPECT_EQ(testing::Owned(held), both);
}

// An answer head read by a reader that keeps the hop-by-hop fields apart, in two parts (the
// first read of the head fails and it is read again), relays the same fields and trailer names
// as one read whole and passed through MoveEndToEnd.
TEST(MoveRelayed, RelaysWhatMoveEndToEndRelays) {
  const std::string heads[] = {
      "HTTP/1.1 200 OK\r\nServer: nginx\r\nDate: Mon, 04 Jan 2027 08:00:00 GMT\r\nContent-Type: text/plain\r\n"
      "Content-Length: 0\r\nConnection: keep-alive\r\nETag: \"1\"\r\n\r\n",
      "HTTP/1.1 200 OK\r\nconnection: X-Up, close\r\nx-up: 1\r\nClose: yes\r\nKEEP-ALIVE: timeout=5\r\n"
      "Content-Length: 0\r\n\r\n",
      "HTTP/1.1 200 OK\r\nConnection:\r\nConnection: X-Later\r\nX-Later: 1\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 200 OK\r\nTrailer: X-Sum,\r\ntrailer: x-other\r\nTransfer-Encoding: chunked\r\nTe: trailers\r\n"
      "Upgrade: h2c\r\nProxy-Connection: close\r\nProxy-Authenticate: Basic\r\nX-Fold: a\r\n b\r\n\r\n",
      "HTTP/1.1 200 OK\r\nConnection: a, b, c, d, e, f, g, h, i, X-Nine\r\nX-Nine: 9\r\nA: 1\r\n"
      "Content-Length: 0\r\n\r\n",
  };
  for (const std::string& head : heads) {
    SCOPED_TRACE(head);
    wire::ResponseReader whole(1 << 20);
    whole.Reset(false);
    ASSERT_EQ(whole.Feed(head).event, wire::ResponseReader::Event::kHeader);
    wire::Header want;
    std::vector<std::string> wantNames = MoveEndToEnd(want, std::move(whole.Header()));

    wire::ResponseReader apart(1 << 20);
    apart.KeepHopByHopApart(true);
    apart.Reset(false);
    std::string part = head.substr(0, head.size() / 2);
    ASSERT_EQ(apart.Feed(part).event, wire::ResponseReader::Event::kNeedMore);
    ASSERT_EQ(apart.Feed(head).event, wire::ResponseReader::Event::kHeader);
    for (const auto& f : apart.Header().Fields()) EXPECT_FALSE(wire::IsHopByHop(f.name)) << f.name;
    wire::Header got;
    std::vector<std::string> gotNames =
        MoveRelayed(got, std::move(apart.Header()), apart.HopConnection(), apart.HopTrailer());
    EXPECT_EQ(testing::Owned(got), testing::Owned(want));
    EXPECT_EQ(gotNames, wantNames);
  }
}

}  // namespace
}  // namespace platform::http
