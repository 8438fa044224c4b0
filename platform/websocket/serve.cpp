#include "platform/websocket/serve.hpp"

#include "platform/net/loop.hpp"

#include <system_error>
#include <utility>

namespace platform::websocket {

// The idle spell of a served connection: its watch holds the connection, and its callback starts
// the next run of Serve.
struct Idle {
  // Parks conn until its socket is readable; false when it is readable already (nothing is
  // kept, and conn is left as it was).
  static bool park(std::shared_ptr<Connection>& conn, const Handlers& h) {
    Connection& c = *conn;
    if (!c.watch.Arm(c.socket, &wake, &c)) return false;
    c.self = std::move(conn);
    c.handlers = &h;
    return true;
  }

  // Whatever ended the wait, the next read tells what there is.
  static void wake(void* owner, std::error_code) {
    Connection& c = *static_cast<Connection*>(owner);
    const Handlers& h = *std::exchange(c.handlers, nullptr);
    net::Spawn(Serve(std::move(c.self), h), [&h](const std::exception_ptr& e) {
      if (e && h.failed) h.failed(e);
    });
  }
};

net::Task<void> Serve(std::shared_ptr<Connection> conn, const Handlers& h) {
  for (;;) {
    // Declared inside the loop, so that no payload is held while waiting for the next message.
    ReadResult in = co_await conn->TryReadMessage();
    if (in.wouldBlock) {
      if (Idle::park(conn, h)) co_return;
      continue;
    }
    if (in.err) {
      h.end(*conn, in.err);
      break;
    }
    auto handled = h.message(conn, in);
    bool more = co_await std::move(handled);
    if (!more) {
      h.end(*conn, Error());
      break;
    }
    // Messages already read need no system call, so each one counts against the turn.
    if (net::Loop* loop = net::Loop::Current()) co_await net::NextTurn(*loop);
  }
  conn->Close();
}

}  // namespace platform::websocket
