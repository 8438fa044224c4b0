#include "platform/wire/escape.hpp"

#include <cctype>
#include <random>
#include <string>
#include <system_error>
#include <utility>

#include <gtest/gtest.h>

#include "platform/wire/errors.hpp"

namespace platform::wire {
namespace {

std::string hexEscape(int b) {
  const char* digits = "0123456789ABCDEF";
  return std::string{'%', digits[b >> 4], digits[b & 15]};
}

TEST(ParseURL, SplitsAbsoluteURLs) {
  struct Case {
    std::string raw, scheme, host, path, rawPath, rawQuery;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8081", "http", "127.0.0.1:8081", "", "", ""},
      {"HTTP://[::1]:8081/", "http", "[::1]:8081", "/", "/", ""},
      {"http://h/a%20b/c?x=1&y#frag", "http", "h", "/a b/c", "/a%20b/c", "x=1&y"},
      {"http://h?q", "http", "h", "", "", "q"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    URL u;
    ASSERT_FALSE(ParseURL(c.raw, u)) << ParseURL(c.raw, u).Text();
    EXPECT_EQ(u.scheme, c.scheme);
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.path, c.path);
    EXPECT_EQ(u.rawPath, c.rawPath);
    EXPECT_EQ(u.rawQuery, c.rawQuery);
  }
}

TEST(ParseURL, RejectsWhatCannotBeATarget) {
  const std::pair<std::string, WireError> cases[] = {
      {"127.0.0.1:8081", WireError::kMissingScheme},     {"://h", WireError::kMissingScheme},
      {"1http://h", WireError::kMissingScheme},          {"http://", WireError::kMissingURLHost},
      {"http:///x", WireError::kMissingURLHost},         {"http://h/%zz", WireError::kInvalidURLEscape},
      {"http://h/%4", WireError::kInvalidURLEscape},     {"http://a b/", WireError::kInvalidHostCharacter},
      {"http://u@h/", WireError::kInvalidHostCharacter},
  };
  for (const auto& [raw, code] : cases) {
    SCOPED_TRACE(raw);
    URL u;
    Error err = ParseURL(raw, u);
    EXPECT_EQ(err.Code(), code);
    EXPECT_EQ(err.Text(), "parse \"" + raw + "\": " + std::error_code(code).message());
  }
}

// The path as it goes upstream when the client's escaping cannot be kept.
std::string escapedAnew(const std::string& path) {
  URL target, u{"", "", path, "", ""};
  std::string out;
  AppendForwardTarget(out, target, u);
  return out;
}

TEST(AppendForwardTarget, EscapingAnewKeepsTheBareSetAndEscapesEveryOtherByte) {
  const std::string bare = "-_.~$&+,/:;=@";
  for (int b = 0; b < 256; ++b) {
    char c = static_cast<char>(b);
    bool keep = std::isalnum(b) || bare.find(c) != std::string::npos;
    std::string want = "/" + (keep ? std::string(1, c) : hexEscape(b));
    EXPECT_EQ(escapedAnew(std::string("/") + c), want) << "byte " << b;
  }
}

TEST(AppendForwardTarget, EscapingAnewRoundTripsAndIsAValidEscaping) {
  std::mt19937 rng(7);
  for (int i = 0; i < 500; ++i) {
    std::string path(1 + rng() % 12, '\0');
    for (char& c : path) c = static_cast<char>(rng() % 256);
    path[0] = '/';
    std::string escaped = escapedAnew(path), back;
    ASSERT_TRUE(UnescapePath(escaped, back));
    EXPECT_EQ(back, path);
    EXPECT_TRUE(ValidPathEscaping(escaped, path));
  }
}

TEST(ValidPathEscaping, AcceptsOnlyEscapingsOfThePathWithNothingBareThatMustNotBe) {
  struct Case {
    std::string raw, path;
    bool valid;
  };
  const Case cases[] = {
      {"/a%20b", "/a b", true},
      {"/a%2fb", "/a/b", true},  // an escaped slash stays escaped
      {"/%7e'()*![]!", "/~'()*![]!", true},
      {"/a b", "/a b", false},
      {"/a\"b", "/a\"b", false},
      {"/a#b", "/a#b", false},
      {"/a|b", "/a|b", false},
      {"/\xc3\xa9", "/\xc3\xa9", false},
      {"/a\tb", "/a\tb", false},
      {"/a%2", "/a%2", false},
      {"/a%zz", "/a%zz", false},
      {"/a", "/b", false},
      {"/a", "/ab", false},
      {"/ab", "/a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(ValidPathEscaping(c.raw, c.path), c.valid);
  }
  // Every byte bare: controls, blanks, DEL, bytes above it and the delimiters that must be escaped
  // are refused, and so is a lone "%".
  const std::string_view delimiters = "\"#<>?\\^`{|}";
  for (int b = 0; b < 256; ++b) {
    char c = static_cast<char>(b);
    bool bare = b > 0x20 && b < 0x7f && c != '%' && delimiters.find(c) == std::string_view::npos;
    std::string p = std::string("/") + c;
    EXPECT_EQ(ValidPathEscaping(p, p), bare) << "byte " << b;
  }
}

TEST(JoinPaths, PutsExactlyOneSlashAtTheSeam) {
  struct Case {
    std::string a, b, want;
  };
  const Case cases[] = {
      {"/base/", "/x", "/base/x"}, {"/base", "x", "/base/x"}, {"/base", "/x", "/base/x"},
      {"/base/", "x", "/base/x"},  {"", "/x", "/x"},          {"", "", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinPaths(c.a, c.b), c.want) << c.a << " + " << c.b;
}

TEST(JoinQueries, AddsAnAmpersandOnlyBetweenTwo) {
  EXPECT_EQ(JoinQueries("", ""), "");
  EXPECT_EQ(JoinQueries("", "b=2"), "b=2");
  EXPECT_EQ(JoinQueries("a=1", ""), "a=1");
  EXPECT_EQ(JoinQueries("a=1", "b=2"), "a=1&b=2");
}

TEST(AppendForwardTarget, KeepsTheClientsEscapingOrRedoesIt) {
  URL target;
  ASSERT_FALSE(ParseURL("http://127.0.0.1:8081", target));
  struct Case {
    std::string path, rawPath, rawQuery, want;
  };
  const Case cases[] = {
      {"/", "/", "", "/"},
      {"/a b", "/a%20b", "a=1&b=2", "/a%20b?a=1&b=2"},
      {"/x/~y", "/x/%7Ey", "", "/x/%7Ey"},
      {"/a/b", "/a%2Fb", "", "/a%2Fb"},
      {"/a'b(c)", "/a'b(c)", "", "/a'b(c)"},
      {"/a b", "/a b", "", "/a%20b"},
      {"/\xc3\xa9", "/\xc3\xa9", "", "/%C3%A9"},
      {"/a\"b", "/a\"b", "q", "/a%22b?q"},
      {"/a'b", "", "", "/a%27b"},  // nothing to keep: escaped anew
      {"/y", "/x", "", "/y"},
      {"", "", "", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rawPath);
    URL u{"", "", c.path, c.rawPath, c.rawQuery};
    std::string out;
    AppendForwardTarget(out, target, u);
    EXPECT_EQ(out, c.want);
  }
}

TEST(AppendForwardTarget, JoinsWithATargetPathAndQuery) {
  URL target;
  ASSERT_FALSE(ParseURL("http://h/base%20dir/?t=1", target));
  URL u{"", "", "/a b", "/a%20b", "q=2"};
  std::string out;
  AppendForwardTarget(out, target, u);
  EXPECT_EQ(out, "/base%20dir/a%20b?t=1&q=2");
  URL bare{"", "", "/x", "/x", ""};
  out.clear();
  AppendForwardTarget(out, target, bare);
  EXPECT_EQ(out, "/base%20dir/x?t=1");
}

}  // namespace
}  // namespace platform::wire
