/*
 * Tests the route table at two levels, then the two escaping functions. The first tests call Find
 * alone and compare the handler's address and the redirect target. ServeHTTP is then run through a
 * fake writer, with a body that counts the bytes read from it, so a case can check the status,
 * headers and text as well as how much of the request body was drained. Both levels go through
 * lists of cases, each traced by its target.
 */
#include "platform/http/handler/mux.hpp"

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/net/errors.hpp"
#include "platform/testing/response_writer.hpp"
#include "platform/wire/request_reader.hpp"

namespace platform::http {
namespace {

// Writes no status and no body, so a case routed here leaves the writer untouched.
net::Task<void> nothing(ResponseWriter&, Request&) { co_return; }

TEST(ServeMux, Find) {
  ServeMux mux;
  mux.Handle("/conn", nothing);
  mux.Handle("/", nothing);
  mux.Handle("/static/", nothing);
  // The routes share one function and std::function objects cannot be compared, so the entries'
  // addresses tell them apart. They are taken after the last Handle, since a later insertion could
  // move the entries.
  const Handler* conn = mux.Find([] {
                             Request r;
                             r.method = "GET";
                             r.url.path = "/conn";
                             return r;
                           }())
                            .handler;
  const Handler* root = mux.Find([] {
                             Request r;
                             r.method = "GET";
                             r.url.path = "/";
                             return r;
                           }())
                            .handler;
  ASSERT_NE(conn, nullptr);
  ASSERT_NE(root, nullptr);
  ASSERT_NE(conn, root);

  struct Case {
    const char* method;
    const char* target;
    const char* handler;  // "conn", "root", "static" or "" for a redirect
    const char* redirect;
  };
  const std::vector<Case> cases = {
      {"GET", "/conn", "conn", ""},
      {"GET", "/conn?x=1", "conn", ""},
      {"GET", "/%63onn", "conn", ""},
      {"GET", "/conn/", "root", ""},
      {"GET", "/conn/x", "root", ""},
      {"GET", "/connx", "root", ""},
      {"GET", "/CONN", "root", ""},
      {"GET", "/static/a.js", "static", ""},
      {"GET", "//conn", "", "/conn"},
      {"GET", "/a/../b?x=1", "", "/b?x=1"},
      {"POST", "/./x/", "", "/x/"},
      {"GET", "/static", "", "/static/"},
      {"GET", "/a%20b/../c%20d", "", "/c%20d"},
      {"GET", "http://h", "", "http://h/"},
      {"GET", "http://h.example//a?q", "", "http://h.example/a?q"},
      {"GET", "http://u@h.example:81/a/../b", "", "http://h.example:81/b"},
      {"CONNECT", "h:443", "", "/"},
      {"CONNECT", "//conn", "root", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Request r;
    r.method = c.method;
    ASSERT_TRUE(wire::ParseRequestTarget(c.method, c.target, r.url));
    ServeMux::Match m = mux.Find(r);
    EXPECT_EQ(m.redirect, c.redirect);
    // The table holds three entries, so a handler that is neither of the two known ones is the
    // static one.
    std::string which = m.handler == nullptr ? "" : m.handler == conn ? "conn" : m.handler == root ? "root" : "static";
    EXPECT_EQ(which, c.handler);
  }
}

// "/only" is neither equal to "/other" nor a subtree, so handler and redirect both stay empty,
// which ServeHTTP answers with 404.
TEST(ServeMux, NothingMatchesWithoutRoot) {
  ServeMux mux;
  mux.Handle("/only", nothing);
  Request r;
  r.method = "GET";
  r.url.path = "/other";
  ServeMux::Match m = mux.Find(r);
  EXPECT_EQ(m.handler, nullptr);
  EXPECT_EQ(m.redirect, "");
}

// A body that hands out its bytes at most chunk at a time, then the end, and counts what was taken.
class StringBody final : public Body {
 public:
  explicit StringBody(std::string bytes) : bytes(std::move(bytes)) {}
  net::Task<IoResult> Read(std::span<char> buf) override {
    // The smallest of the buffer, the remaining bytes and the chunk. The end is reported by a read
    // of its own with no bytes, never together with the last ones.
    std::size_t n = std::min({buf.size(), bytes.size() - taken, kChunk});
    if (n == 0) co_return IoResult{0, net::MakeErrorCode(net::NetError::kEof)};
    std::memcpy(buf.data(), bytes.data() + taken, n);
    taken += n;
    co_return IoResult{n, {}};
  }
  // Smaller than the 1024-byte buffer of the drain, so a long body takes several short reads: 5000
  // bytes are read as five times 700 and then 596, which stops at 4096.
  static constexpr std::size_t kChunk = 700;
  std::string bytes;
  std::size_t taken = 0;
};

TEST(ServeMux, ServeHTTPAnswersOrDispatches) {
  ServeMux mux;
  mux.Handle("/conn", [](ResponseWriter& w, Request&) -> net::Task<void> {
    // A status the table never sends by itself, so it shows that the handler answered.
    w.WriteHeader(299);
    co_await w.Write("conn");
  });
  // No "/" is registered here, which lets "/other" end in a 404.
  mux.Handle("/static/", nothing);
  struct Case {
    const char* method;
    const char* target;
    int protoMinor;
    std::string body;
    int code;
    std::string location;
    std::string connection;
    std::string contentLength;
    std::string written;
    std::size_t bodyTaken;
  };
  const std::string big(5000, 'b');
  // Among the redirects only GET gets a body, and its link is escaped while the Location header
  // keeps the plain "&" and "<". The 400 answers leave the body unread, and only the HTTP/1.1 one
  // asks for the close.
  const std::vector<Case> cases = {
      {"OPTIONS", "*", 1, "abc", 200, "", "", "0", "", 3},
      {"OPTIONS", "*", 1, "", 200, "", "", "0", "", 0},
      // Drained up to the limit, not beyond.
      {"OPTIONS", "*", 1, big, 200, "", "", "0", "", 4096},
      {"GET", "*", 1, "abc", 400, "", "close", "", "", 0},
      {"GET", "*", 0, "", 400, "", "", "", "", 0},
      {"GET", "//conn", 1, "", 301, "/conn", "", "", "<a href=\"/conn\">Moved Permanently</a>.\n\n", 0},
      {"GET", "/a/../b?x=1&y=<2>", 1, "", 301, "/b?x=1&y=<2>", "", "",
       "<a href=\"/b?x=1&amp;y=&lt;2&gt;\">Moved Permanently</a>.\n\n", 0},
      {"HEAD", "/static", 1, "", 301, "/static/", "", "", "", 0},
      {"POST", "/./x/", 1, "data", 301, "/x/", "", "", "", 0},
      {"GET", "/conn", 1, "", 299, "", "", "", "conn", 0},
      {"GET", "/static/a.js", 1, "", -1, "", "", "", "", 0},
      {"GET", "/other", 1, "", 404, "", "", "", "404 page not found\n", 0},
  };
  Handler serve = [&mux](ResponseWriter& w, Request& r) { return mux.ServeHTTP(w, r); };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    StringBody body(c.body);
    Request r;
    r.method = c.method;
    r.requestURI = c.target;
    r.protoMinor = c.protoMinor;
    // ServeHTTP decides on "*" from requestURI alone, before it looks at the parsed URL.
    if (r.requestURI != "*") {
      ASSERT_TRUE(wire::ParseRequestTarget(c.method, c.target, r.url));
    }
    r.body = &body;
    platform::testing::FakeWriter w;
    platform::testing::Serve(serve, w, r);
    // -1: the handler itself answered nothing.
    EXPECT_EQ(w.codes, c.code < 0 ? std::vector<int>{} : std::vector<int>{c.code});
    EXPECT_EQ(w.header.Get("Location"), c.location);
    EXPECT_EQ(w.header.Get("Connection"), c.connection);
    EXPECT_EQ(w.header.Get("Content-Length"), c.contentLength);
    EXPECT_EQ(w.body, c.written);
    EXPECT_EQ(body.taken, c.bodyTaken);
    bool notFound = c.code == 404;
    EXPECT_EQ(w.header.Get("Content-Type"), notFound ? "text/plain; charset=utf-8" : "");
    EXPECT_EQ(w.header.Get("X-Content-Type-Options"), notFound ? "nosniff" : "");
  }
}

TEST(EscapeHTML, SpecialCharacters) {
  // The "&" that a replacement brings in is not escaped a second time.
  EXPECT_EQ(EscapeHTML("<a href=\"x&y\">'"), "&lt;a href=&#34;x&amp;y&#34;&gt;&#39;");
}

TEST(EscapePath, KeepsPathCharacters) {
  // "ü" is two bytes in UTF-8 and becomes two escapes. "?" and "#" are escaped because they would
  // otherwise end the path.
  EXPECT_EQ(wire::EscapePath("/a b/ü?#$&+,:;=@-_.~"), "/a%20b/%C3%BC%3F%23$&+,:;=@-_.~");
}

}  // namespace
}  // namespace platform::http
