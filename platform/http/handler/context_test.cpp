#include <string>

#include <gtest/gtest.h>

#include "platform/http/handler/request.hpp"

namespace platform::http {
namespace {

ErrorCode canceled() { return std::make_error_code(std::errc::operation_canceled); }

TEST(Context, CallbacksRunOnceInOrderAndThoseAddedLateRunAtOnce) {
  Context ctx;
  std::string ran;
  std::size_t later = 0;
  ctx.OnCancel([&] { ran += 'a'; });
  ctx.OnCancel([&] {
    ran += 'b';
    ctx.Remove(later);                  // too late: the signal has fired, and it still runs
    ctx.OnCancel([&] { ran += 'c'; });  // runs at once
  });
  std::size_t gone = ctx.OnCancel([&] { ran += 'y'; });
  later = ctx.OnCancel([&] { ran += 'x'; });
  ctx.Remove(gone);
  ctx.Cancel(canceled());
  ctx.Cancel(canceled());
  EXPECT_EQ(ran, "abcx");
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(ctx.Err(), canceled());
  ctx.OnCancel([&] { ran += 'd'; });
  EXPECT_EQ(ran, "abcxd");
}

// The connection a signal belongs to may end inside one of its callbacks: the others still run,
// and nothing of the signal is touched after it is gone (which AddressSanitizer would report).
TEST(Context, ACallbackMayEndTheSignalsOwner) {
  for (int callbacks : {1, 3}) {
    auto* ctx = new Context;
    std::string ran;
    ctx->OnCancel([&] {
      ran += 'a';
      delete ctx;
    });
    for (int i = 1; i < callbacks; ++i) ctx->OnCancel([&] { ran += 'b'; });
    ctx->Cancel(canceled());
    EXPECT_EQ(ran, std::string("a") + std::string(static_cast<std::size_t>(callbacks - 1), 'b'));
  }
}

// A connection's next request reuses the signal: it has not fired, the callbacks of the request
// before are gone, and an id handed out before never removes a callback of the next request.
TEST(Context, ResetStartsAnUnfiredSignalWhoseIdsAreNew) {
  Context ctx;
  std::string ran;
  std::size_t old = ctx.OnCancel([&] { ran += 'a'; });
  ctx.Cancel(canceled());
  ctx.Reset();
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.Err());
  ctx.OnCancel([&] { ran += 'b'; });
  ctx.Remove(old);
  ctx.Cancel(canceled());
  EXPECT_EQ(ran, "ab");
  ctx.Reset();
  ctx.OnCancel([&] { ran += 'c'; });
  ctx.Reset();  // the callbacks of a signal that never fired go too
  ctx.OnCancel([&] { ran += 'd'; });
  ctx.Cancel(canceled());
  EXPECT_EQ(ran, "abd");
}

}  // namespace
}  // namespace platform::http
