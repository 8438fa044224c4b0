#pragma once

#include <exception>
#include <functional>
#include <memory>

#include "platform/base/error.hpp"
#include "platform/net/task.hpp"
#include "platform/websocket/conn.hpp"

namespace platform::websocket {

// What Serve does with a connection's messages. All three run on the connection's thread.
struct Handlers {
  // One whole text or binary message; false ends the serving. May await sends on conn.
  std::function<net::Task<bool>(const std::shared_ptr<Connection>& conn, ReadResult& in)> message;
  // The reading has ended: with the read's failure, or empty when message said stop. The
  // connection is closed right after, which does what was owed for its request.
  std::function<void(Connection& conn, const Error& err)> end;
  // An exception escaped message after the serving had gone on without its first caller; the
  // connection is dropped (and closed with its last reference).
  std::function<void(std::exception_ptr e)> failed;
};

// Serves conn with h until the reading ends. Returns once the connection first waits for bytes,
// or once it has ended; the connection then goes on without the caller: while idle it holds no
// coroutine frame, only its own watch for readability, which holds the connection's reference
// and &h and runs it again. An exception from the first run's messages reaches the caller; later
// ones go to h.failed. h must outlive every connection it serves.
net::Task<void> Serve(std::shared_ptr<Connection> conn, const Handlers& h);

}  // namespace platform::websocket
