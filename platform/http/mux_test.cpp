/*
 * Checks how ServeMux::Find settles on a handler or a redirect, and how the two escaping helpers
 * treat special characters. The targets in the table pass through ParseRequestTarget first, so
 * splitting and decoding are covered along with the matching.
 */
#include "platform/http/mux.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http/request_reader.hpp"

namespace platform::http {
namespace {

boost::asio::awaitable<void> nothing(ResponseWriter&, Request&) { co_return; }

TEST(ServeMux, Find) {
  ServeMux mux;
  mux.Handle("/conn", nothing);
  mux.Handle("/", nothing);
  mux.Handle("/static/", nothing);
  const Handler* conn = mux.Find([] {
                           Request r;
                           r.method = "GET";
                           r.url.path = "/conn";
                           return r;
                         }()).handler;
  const Handler* root = mux.Find([] {
                           Request r;
                           r.method = "GET";
                           r.url.path = "/";
                           return r;
                         }()).handler;
  ASSERT_NE(conn, nullptr);
  ASSERT_NE(root, nullptr);
  // All three patterns are registered with the same function, so only the address of the stored
  // handler tells the matches apart.
  ASSERT_NE(conn, root);

  struct Case {
    const char* method;
    const char* target;
    const char* handler;  // "conn", "root", "static" or "" for a redirect
    const char* redirect;
  };
  // Matching works on the decoded path, and a redirect is escaped again: "/%63onn" decodes to
  // "/conn", while "/a%20b/../c%20d" is cleaned to "/c d" and sent back as "/c%20d". CONNECT with
  // "//conn" is matched uncleaned.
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
    ASSERT_TRUE(ParseRequestTarget(c.method, c.target, r.url));
    ServeMux::Match m = mux.Find(r);
    EXPECT_EQ(m.redirect, c.redirect);
    // "static" is reached by elimination: a handler that is neither null, conn nor root.
    std::string which = m.handler == nullptr ? "" : m.handler == conn ? "conn" : m.handler == root ? "root" : "static";
    EXPECT_EQ(which, c.handler);
  }
}

// A null handler with an empty redirect is how Find reports that no pattern fits.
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

TEST(EscapeHTML, SpecialCharacters) { EXPECT_EQ(EscapeHTML("<a href=\"x&y\">'"), "&lt;a href=&#34;x&amp;y&#34;&gt;&#39;"); }

// The letter ü is two bytes in UTF-8 and each gets its own escape; a bare ? or # would end the
// path.
TEST(EscapePath, KeepsPathCharacters) { EXPECT_EQ(EscapePath("/a b/ü?#$&+,:;=@-_.~"), "/a%20b/%C3%BC%3F%23$&+,:;=@-_.~"); }

}  // namespace
}  // namespace platform::http
