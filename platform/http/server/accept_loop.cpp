// The accept loop of one worker and the back-off the workers share.
#include "platform/http/server/accept_loop.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "platform/http/handler/logf.hpp"
#include "platform/http/server/server_conn.hpp"

namespace platform::http {
namespace {

constexpr auto kFirstAcceptDelay = std::chrono::milliseconds(5);
constexpr auto kMaxAcceptDelay = std::chrono::milliseconds(1000);

bool temporaryAcceptError(const std::error_code& ec) {
  // The numbers below are errno values, so an error of another category counts as permanent even
  // if its number matches.
  if (ec.category() != std::system_category()) return false;
  switch (ec.value()) {
    case ECONNABORTED:
    case ECONNRESET:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EAGAIN:
    case EINTR:
    case EPROTO:
    case ETIMEDOUT:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH: return true;
    default: return false;
  }
}

// Whole seconds lose the ms form: 1000 gives "1s", 640 gives "640ms".
std::string delayText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

}  // namespace

std::chrono::milliseconds AcceptPause::Failed(Clock::time_point at, std::string_view text) {
  MutexLock lock(mu);
  Clock::time_point now = sys.Now();
  // Noted before the early return, so that a failure which only joins a running pause still
  // outdates earlier successes.
  lastFailure = std::max(lastFailure, at);
  // Rounded up: with 2.3 ms left the loop waits 3 ms, since 2 ms would end before the pause does.
  if (now < until) return std::chrono::ceil<std::chrono::milliseconds>(until - now);
  // The step after 640 ms would be 1280 ms and is cut to 1000 ms.
  delay = delay.count() == 0 ? kFirstAcceptDelay : std::min(delay * 2, kMaxAcceptDelay);
  until = now + delay;
  failing.store(true, std::memory_order_relaxed);
  Logf("http: Accept error: {}; retrying in {}", text, delayText(delay));
  return delay;
}

void AcceptPause::succeededSlow(Clock::time_point at) {
  MutexLock lock(mu);
  if (at < lastFailure) return;
  delay = std::chrono::milliseconds(0);
  // Without this, a failure soon after the reset would join the old pause instead of starting one
  // at 5 ms.
  until = {};
  failing.store(false, std::memory_order_relaxed);
}

// The coroutine keeps references, so all its arguments must outlive the task.
net::Task<void> AcceptLoop(Worker& own, net::Acceptor& acceptor, const std::string& local, AcceptPause& pause,
                           Error& result) {
  for (;;) {
    net::Acceptor::Accepted a = co_await acceptor.Accept();
    if (a.err) {
      // Cancelling is a normal end: result stays unset.
      if (a.err == net::NetError::kCanceled) co_return;
      std::string text = fmt::format("accept tcp {}: {}", local, a.err.message());
      if (!temporaryAcceptError(a.err)) {
        result = Error(text, a.err);
        co_return;
      }
      std::chrono::milliseconds wait = pause.Failed(a.at, text);
      co_await net::SleepFor(own.loop, wait);
      continue;
    }
    pause.Succeeded(a.at);
    StartConn(own, a.fd, a.peer);
  }
}

}  // namespace platform::http
