#include <signal.h>

#include <functional>
#include <utility>

#include "lumora/lumora.hpp"
#include "orvantserver/orvantserver.hpp"
#include "platform/log/log.hpp"
#include "platform/net/loop.hpp"

int main() {
  // A peer or a reader of standard error that goes away is an error of the write, not a signal
  // that ends the process.
  ::signal(SIGPIPE, SIG_IGN);
  // A loop hands its records to standard error once a turn rather than one by one.
  platform::log::Stderr().GatherTurns([](std::function<void()> handOver) {
    platform::net::Loop* loop = platform::net::Loop::Current();
    if (loop == nullptr) return false;
    loop->AtTurnEnd(std::move(handOver));
    return true;
  });
  lumora::Global();
  orvantserver::OrvantServer server;
  (void)server.ListenAndServe();
  return 0;
}
