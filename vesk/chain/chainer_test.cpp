#include "vesk/chain/chainer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/testing/log_recorder.hpp"
#include "platform/testing/response_writer.hpp"

namespace vesk::chain {
namespace {

using platform::http::Handler;
using platform::http::Request;
using platform::http::ResponseWriter;

// A Func named `name` that counts how often it is applied and whose wrapper notes its name
// before and after the inner handler.
Func noter(std::string name, std::vector<std::string>& notes, int& applied) {
  return [name, &notes, &applied](Handler next) -> Handler {
    ++applied;
    return [name, &notes, next](ResponseWriter& w, Request& r) -> platform::net::Task<void> {
      notes.push_back(name + ">");
      auto inner = next(w, r);
      co_await std::move(inner);
      notes.push_back("<" + name);
    };
  };
}

Handler innermost(std::vector<std::string>& notes) {
  return [&notes](ResponseWriter&, Request&) -> platform::net::Task<void> {
    notes.push_back("handler");
    co_return;
  };
}

std::vector<std::string> run(const Handler& h, std::vector<std::string>& notes) {
  notes.clear();
  platform::testing::FakeWriter w;
  Request r;
  platform::testing::Serve(h, w, r);
  return notes;
}

platform::net::Task<void> plainHandler(ResponseWriter&, Request&) { co_return; }

TEST(Chain, EmptyChainReturnsTheHandlerItself) {
  auto c = New();
  Handler built = c->Build(&plainHandler);
  auto* target = built.target<platform::net::Task<void> (*)(ResponseWriter&, Request&)>();
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(*target, &plainHandler);
}

TEST(Chain, FirstAddedRunsOutermost) {
  std::vector<std::string> notes;
  int x = 0, y = 0, z = 0;
  auto c = New(noter("X", notes, x), noter("Y", notes, y));
  c->Add(noter("Z", notes, z));
  Handler h = c->Build(innermost(notes));
  EXPECT_EQ(run(h, notes), (std::vector<std::string>{"X>", "Y>", "Z>", "handler", "<Z", "<Y", "<X"}));
  // Serving does not apply the functions again.
  run(h, notes);
  EXPECT_EQ(x + y + z, 3);
}

TEST(Chain, EveryBuildAppliesEveryFunctionAnew) {
  std::vector<std::string> notes;
  int applied = 0;
  auto c = New(noter("X", notes, applied));
  std::vector<std::string> firstNotes;
  Handler first = c->Build(innermost(firstNotes));
  EXPECT_EQ(applied, 1);
  Handler second = c->Build(innermost(notes));
  EXPECT_EQ(applied, 2);
  // Each build has its own wrapper around its own handler.
  run(first, notes);
  EXPECT_EQ(notes, (std::vector<std::string>{"X>", "<X"}));
  EXPECT_EQ(firstNotes, (std::vector<std::string>{"handler"}));
  EXPECT_EQ(run(second, notes), (std::vector<std::string>{"X>", "handler", "<X"}));
}

TEST(Chain, FunctionsAddedAfterABuildReachOnlyLaterBuilds) {
  std::vector<std::string> notes;
  int x = 0, w = 0;
  auto c = New(noter("X", notes, x));
  Handler before = c->Build(innermost(notes));
  c->Add(noter("W", notes, w));
  Handler after = c->Build(innermost(notes));
  EXPECT_EQ(run(before, notes), (std::vector<std::string>{"X>", "handler", "<X"}));
  EXPECT_EQ(run(after, notes), (std::vector<std::string>{"X>", "W>", "handler", "<W", "<X"}));
  EXPECT_EQ(w, 1);
}

// Shaped like a Func without being one.
std::vector<std::string>* plainNotes = nullptr;
Handler plainWrap(Handler next) {
  return [next](ResponseWriter& w, Request& r) -> platform::net::Task<void> {
    plainNotes->push_back("P>");
    co_await next(w, r);
    plainNotes->push_back("<P");
  };
}

TEST(Chain, PlainFunctionOfTheSameShapeIsAccepted) {
  std::vector<std::string> notes;
  plainNotes = &notes;
  int x = 0;
  Handler (*pointer)(Handler) = &plainWrap;
  auto c = New(plainWrap, noter("X", notes, x), pointer);
  Handler h = c->Build(innermost(notes));
  EXPECT_EQ(run(h, notes), (std::vector<std::string>{"P>", "X>", "P>", "handler", "<P", "<X", "<P"}));
  plainNotes = nullptr;
}

void wrongShape(Handler) {}

TEST(ChainDeathTest, RefusesEverythingElseWithStatusTwo) {
  std::vector<std::string> notes;
  int x = 0;
  EXPECT_EXIT(New(noter("X", notes, x), std::string("text"), noter("Y", notes, x)), ::testing::ExitedWithCode(2),
              "Unsupported now: std::__cxx11::basic_string<char");
  EXPECT_EXIT(New()->Add(42), ::testing::ExitedWithCode(2), "Unsupported now: int");
  EXPECT_EXIT(New(std::any()), ::testing::ExitedWithCode(2), "Unsupported now: <nil>");
  EXPECT_EXIT(New(wrongShape), ::testing::ExitedWithCode(2), "Unsupported now: void \\(\\*\\)\\(std::function<");
  EXPECT_EXIT(New(Func()), ::testing::ExitedWithCode(2), "Unsupported now: std::function<.* holding no function");
  Handler (*none)(Handler) = nullptr;
  EXPECT_EXIT(New(none), ::testing::ExitedWithCode(2), "holding no function");
}

}  // namespace
}  // namespace vesk::chain
