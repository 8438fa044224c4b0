#include "platform/wire/header.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace platform::wire {
namespace {

TEST(CanonicalHeaderKey, Table) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"X-FORWARDED-FOR", "X-Forwarded-For"},
      {"te", "Te"},
      {"sec-websocket-key", "Sec-Websocket-Key"},
      {"Trailer:foo", "Trailer:foo"},
      {"", ""},
      {"a-", "A-"},
      {"-x", "-X"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CanonicalHeaderKey(c.in), c.want);
  }
}

// Names are put in canonical form a word at a time: every byte at every place of names that
// end inside, at and past a word, with hyphens on either side of the byte and at word edges.
TEST(CanonicalHeaderKey, EveryByteAtEveryPlace) {
  auto reference = [](const std::string& name) {
    for (char c : name) {
      if (!IsTokenChar(c)) return name;
    }
    std::string out = name;
    bool start = true;
    for (char& c : out) {
      if (start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      if (!start && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      start = c == '-';
    }
    return out;
  };
  for (std::string_view base : {"x", "aB", "a-c", "Ab-D", "aBcDe", "ab-dEf", "aBcDeFg", "ab-CD-ef", "aBcDeFgHi",
                                "Abcdefg-Hijklmno", "q-R-s-T-u-V-w-X-y-Z"}) {
    for (std::size_t at = 0; at < base.size(); ++at) {
      for (int c = 0; c < 256; ++c) {
        std::string name(base);
        name[at] = static_cast<char>(c);
        ASSERT_EQ(CanonicalHeaderKey(name), reference(name)) << "base " << base << " at " << at << " byte " << c;
      }
    }
  }
}

// Writers of a head skip their look at each name only while every name is a token.
// Every byte value at every place of names shorter than, as long as and longer than a word, in a
// name of letters, digits and hyphens and in one of other token characters.
TEST(AllTokenChars, EveryByteAtEveryPlace) {
  const std::string_view others = "!#$%&'*+.^_`|~";
  auto token = [&](int c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
           others.find(static_cast<char>(c)) != std::string_view::npos;
  };
  for (std::size_t len : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 12u, 15u, 16u, 17u, 23u}) {
    for (const char* fill : {"aZ-9", "~_|."}) {
      std::string base(len, ' ');
      for (std::size_t i = 0; i < len; ++i) base[i] = fill[i % 4];
      ASSERT_TRUE(AllTokenChars(base)) << base;
      for (std::size_t at = 0; at < len; ++at) {
        for (int c = 0; c < 256; ++c) {
          std::string name = base;
          name[at] = static_cast<char>(c);
          ASSERT_EQ(AllTokenChars(name), token(c)) << "len " << len << " at " << at << " byte " << c;
        }
      }
    }
  }
  EXPECT_TRUE(AllTokenChars(""));
}

// Every pair of bytes at every place of names shorter than, as long as and longer than a word:
// equal, or letters that differ in case only.
TEST(EqualFold, EveryPairOfBytesAtEveryPlace) {
  auto letter = [](int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  for (std::size_t len : {1u, 3u, 7u, 8u, 9u, 15u, 16u, 17u}) {
    for (std::size_t at : {std::size_t{0}, len / 2, len - 1}) {
      std::string x(len, 'k'), y(len, 'K');
      for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
          x[at] = static_cast<char>(a);
          y[at] = static_cast<char>(b);
          bool want = a == b || (letter(a) && letter(b) && (a | 0x20) == (b | 0x20));
          ASSERT_EQ(EqualFold(x, y), want) << "len " << len << " at " << at << " bytes " << a << " " << b;
        }
      }
    }
  }
  EXPECT_TRUE(EqualFold("", ""));
  EXPECT_FALSE(EqualFold("a", ""));
  EXPECT_FALSE(EqualFold("Content-Length", "Content-Lengt"));
  EXPECT_TRUE(EqualFold("cONTENT-lENGTH", "Content-Length"));
}

TEST(Header, KnowsWhetherEveryNameIsAToken) {
  Header h;
  h.Add("x-a", "1");
  h.AddToken("x-b", "2");
  EXPECT_TRUE(h.AllNamesTokens());
  for (std::string_view odd : {"Trailer:X", "", "a b"}) {
    SCOPED_TRACE(odd);
    Header o = h;
    o.Add(odd, "v");
    EXPECT_FALSE(o.AllNamesTokens());
    o.Set("X-A", "3");
    o.Del("X-B");
    EXPECT_FALSE(o.AllNamesTokens()) << "kept through Set and Del";
    Header into;
    into.Append(o);
    EXPECT_FALSE(into.AllNamesTokens()) << "kept through Append";
    o.Clear();
    EXPECT_TRUE(o.AllNamesTokens());
  }
  EXPECT_EQ(h.Get("X-B"), "2");

  // The same for values a head may not hold as they are.
  EXPECT_TRUE(h.AllValuesValid());
  for (auto add : {+[](Header& m) { m.Add("x-c", "1\r\n2"); }, +[](Header& m) { m.Set("x-a", "\n"); },
                   +[](Header& m) { m.Set("x-new", std::string(1, '\0')); }}) {
    Header o = h;
    add(o);
    EXPECT_FALSE(o.AllValuesValid());
    Header into;
    into.AppendIf(o, [](const Header::Field&) { return true; });
    EXPECT_FALSE(into.AllValuesValid()) << "kept through Append";
    o.Clear();
    EXPECT_TRUE(o.AllValuesValid());
  }
  h.Set("x-a", "\tfine value\x80");
  EXPECT_TRUE(h.AllValuesValid());
}

TEST(Header, ValuesKeepOrderAndMatchAnyCase) {
  Header h;
  h.Add("x-a", "1");
  h.Add("Other", "o");
  h.Add("X-A", "2");
  EXPECT_EQ(h.Get("X-a"), "1");
  EXPECT_EQ(h.Values("x-A"), (std::vector<std::string_view>{"1", "2"}));
  h.Set("x-a", "3");
  EXPECT_EQ(h.Values("X-A"), (std::vector<std::string_view>{"3"}));
  EXPECT_EQ(h.Fields().begin()->name, "X-A");
  h.Del("X-A");
  EXPECT_FALSE(h.Has("x-a"));
  EXPECT_EQ(h.Get("missing"), "");
  EXPECT_EQ(h.Size(), 1u);
}

// The fields of another map come over in their order without those removed from it, behind the
// fields already there; a map appended to itself doubles.
// Lookups against a plain list of the same fields, through every way a map changes: names of one
// length and first letter (which a lookup cannot tell apart before it compares them), any case,
// removal, replacement, compaction, clearing and the fields of another map appended.
TEST(Header, LookupsAgreeWithAPlainListThroughEveryChange) {
  const std::vector<std::string> names = {"ab",  "aC",          "Ax",          "b",  "B-c",
                                          "b-C", "x-long-name", "X-Long-Nam3", "te", "Te:x"};
  struct Field {
    std::string name, value;
  };
  auto fold = [](std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return s;
  };
  std::mt19937 rng(11);
  Header h, other;
  std::vector<Field> plain, otherPlain;
  other.Add("aB", "o1");
  other.Add("Te:x", "o2");
  otherPlain = {{"ab", "o1"}, {"te:x", "o2"}};
  for (int step = 0; step < 3000; ++step) {
    const std::string& name = names[rng() % names.size()];
    std::string value = "v" + std::to_string(step);
    switch (rng() % 16) {
      case 0:
        h.Del(name);
        std::erase_if(plain, [&](const Field& f) { return f.name == fold(name); });
        break;
      case 1:
        h.Set(name, value);
        if (auto it = std::find_if(plain.begin(), plain.end(), [&](const Field& f) { return f.name == fold(name); });
            it == plain.end()) {
          plain.push_back({fold(name), value});
        } else {
          it->value = value;
          std::erase_if(plain, [&, kept = &*it](const Field& f) { return &f != kept && f.name == fold(name); });
        }
        break;
      case 2: h.Compact(); break;
      case 3:
        if (rng() % 8 == 0) {
          h.Clear();
          plain.clear();
        }
        break;
      case 4:
        h.Append(other);
        plain.insert(plain.end(), otherPlain.begin(), otherPlain.end());
        break;
      default: h.Add(name, value); plain.push_back({fold(name), value});
    }
    for (const std::string& n : names) {
      std::vector<std::string_view> want;
      for (const Field& f : plain) {
        if (f.name == fold(n)) want.push_back(f.value);
      }
      ASSERT_EQ(h.Values(n), want) << "step " << step << " name " << n;
      ASSERT_EQ(h.Has(n), !want.empty()) << "step " << step << " name " << n;
      ASSERT_EQ(h.Get(n), want.empty() ? std::string_view() : want.front()) << "step " << step << " name " << n;
    }
  }
}

TEST(Header, AppendTakesTheLiveFieldsInOrder) {
  Header from;
  from.Add("a", "1");
  from.Add("gone", "x");
  from.Add("b", std::string(300, 'v'));  // lengths of two bytes
  from.Add("gone", "y");
  from.Add("c", "");
  from.Del("Gone");
  Header to;
  to.Add("first", "0");
  to.Append(from);
  std::string seen;
  for (const auto& f : to.Fields()) seen.append(f.name).append("=").append(std::to_string(f.value.size())).append(" ");
  EXPECT_EQ(seen, "First=1 A=1 B=300 C=0 ");
  EXPECT_EQ(to.Size(), 4u);
  to.Append(to);
  EXPECT_EQ(to.Size(), 8u);
  EXPECT_EQ(to.Values("b").size(), 2u);
  EXPECT_EQ(to.Values("b")[1], std::string(300, 'v'));
  to.Compact();
  EXPECT_EQ(to.Values("first"), (std::vector<std::string_view>{"0", "0"}));

  // Kept fields around removed and refused ones, the last one refused too.
  from.Add("d", "4");
  from.Add("e", "5");
  Header some;
  some.AppendIf(from, [](const Header::Field& f) { return f.name != "B" && f.name != "E"; });
  seen.clear();
  for (const auto& f : some.Fields()) seen.append(f.name).append("=").append(f.value).append(" ");
  EXPECT_EQ(seen, "A=1 C= D=4 ");
  EXPECT_EQ(some.Size(), 3u);
}

}  // namespace
}  // namespace platform::wire
