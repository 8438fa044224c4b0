#pragma once

// What the parts of the outbound client share: the upstream connection, and the texts its
// failures read as.

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/base/error.hpp"
#include "platform/http/handler/errors.hpp"
#include "platform/http/handler/request.hpp"
#include "platform/net/errors.hpp"
#include "platform/net/loop.hpp"
#include "platform/net/socket.hpp"

namespace platform::http {

class ClientPool;

// An upstream connection. It belongs to the loop it was dialed on: its socket, idle timer and
// idle watch are used on that loop's thread only. Which connections are idle, and since when,
// only the pool knows (net::IdlePool, under its lock).
struct UpstreamConn {
  UpstreamConn(net::Loop& loop, std::string_view key, std::weak_ptr<ClientPool> pool)
      : loop(&loop), key(key), pool(std::move(pool)), idleTimer(loop) {}
  UpstreamConn(const UpstreamConn&) = delete;
  UpstreamConn& operator=(const UpstreamConn&) = delete;

  net::Loop* const loop;
  net::Socket socket;
  const std::string key;  // host and port, the pool key
  const std::weak_ptr<ClientPool> pool;
  // Armed once per idle spell at most and not cancelled when the connection is taken.
  net::Timer idleTimer;
  // Armed while the connection is idle: what an idle connection holds while it waits is this
  // watch, no coroutine frame.
  net::ReadableWatch watch;
  bool noDelay = false;  // TCP_NODELAY is set
};

// Sets TCP_NODELAY on conn once: for the exchanges that send a body after the head.
void NoDelay(UpstreamConn& conn);

inline Error CancelledError(const Context* ctx) {
  const ErrorCode& ec = ctx->Err();
  return Error(ec ? ec : MakeErrorCode(ServerError::kRequestCancelled));
}

// The text of an I/O error in the client's records: the error's own message, but an operation
// cut short because its socket was closed reads as the system's own ECANCELED, as it always has.
// The end of the stream never comes here: the reads of the answer tell it apart first.
inline std::string IoText(const std::error_code& ec) {
  if (ec == net::NetError::kCanceled) return std::system_category().message(ECANCELED);
  return ec.message();
}

// True when the socket shows nothing to read: no bytes, no end of stream, no error.
inline bool NothingToRead(net::Socket& s) { return s.Peek() == net::Socket::Pending::kNothing; }

// True when the upstream wrote, closed or failed since the socket was last read to EAGAIN. The
// loop usually knows the socket is drained, and then the system is not asked.
inline bool SentMore(net::Socket& s) { return s.GetLoop()->ReadReady(s.Slot()) && !NothingToRead(s); }

}  // namespace platform::http
