#include "platform/http/client_pool.hpp"

#include <sys/socket.h>

#include <utility>

namespace platform::http {

namespace {

// Closes a connection that is between exchanges, every answer read to its end, with a reset:
// nothing is lost, and neither side keeps the connection in TIME-WAIT. Under a pool of two idle
// connections most connections end this way, and a TIME-WAIT per connection would fill the
// local port range and make every later connect search it.
void dropIdle(net::Socket& socket) {
  if (socket.IsOpen()) {
    linger lg{1, 0};
    ::setsockopt(socket.Fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  }
  socket.Close();
}

}  // namespace

ClientPool::ClientPool(const ClientSettings& s)
    : settings(s), idle(net::PoolSettings{s.maxIdlePerHost, s.maxIdle, s.idleTimeout}) {}

std::shared_ptr<UpstreamConn> ClientPool::NewConn(net::Loop& loop, std::string_view key) {
  return std::make_shared<UpstreamConn>(loop, key, weak_from_this());
}

void ClientPool::CloseAll() {
  for (auto& c : idle.Clear()) c->socket.Close();
}

std::shared_ptr<UpstreamConn> ClientPool::Take(std::string_view key) {
  net::Loop* loop = net::Loop::Current();
  for (int tries = 0; tries < 4; ++tries) {
    std::shared_ptr<UpstreamConn> conn = idle.Take(key, [loop](const UpstreamConn& c) { return c.loop == loop; });
    if (!conn) {
      // One of another loop's serves as well; it costs a move, a dial costs more.
      conn = idle.Take(key, [](const UpstreamConn&) { return true; });
      if (!conn) return nullptr;
      conn = adopt(std::move(conn), *loop);
      if (!conn) continue;
    } else {
      // The exchange reads on its own: the watch leaves the socket. The idle timer stays; when
      // it fires, the pool finds the connection in use or idle since later.
      conn->watch.Disarm();
    }
    // The loop knows a socket read to EAGAIN since: bytes or an end that arrived while it idled
    // fired the watch. An adopted one is looked at.
    net::Socket& socket = conn->socket;
    if (socket.IsOpen() && !SentMore(socket)) return conn;
    conn->socket.Close();
  }
  return nullptr;
}

void ClientPool::Put(std::shared_ptr<UpstreamConn> conn) {
  // An upstream that wrote more, or closed, after its answer cannot carry another exchange.
  net::Socket& socket = conn->socket;
  if (!socket.IsOpen() || SentMore(socket)) {
    socket.Close();
    return;
  }
  // Armed while the connection is still this exchange's alone; only this loop ever takes it.
  if (!conn->watch.Arm(socket, &watchFired, conn.get())) {
    socket.Close();
    return;
  }
  UpstreamConn& held = *conn;
  net::Timer::TimePoint now = held.loop->Now();
  std::shared_ptr<UpstreamConn> closing = idle.Insert(std::move(conn), now);
  // Another loop may take held from here on, but what it leaves behind is let go on this loop,
  // after this (adopt): the timer is this thread's to arm.
  if (closing.get() != &held && !held.idleTimer.Armed()) armIdleTimer(held, now + settings.idleTimeout);
  if (!closing) return;
  // The oldest idle connection may belong to another loop: it is closed there.
  if (closing->loop == net::Loop::Current()) {
    dropIdle(closing->socket);
  } else {
    net::Loop* owner = closing->loop;
    owner->Post([closing = std::move(closing)] { dropIdle(closing->socket); });
  }
}

void ClientPool::armIdleTimer(UpstreamConn& conn, net::Timer::TimePoint due) {
  // Destroying the connection cancels its timer: the callback never sees it gone.
  conn.idleTimer.Start(due, [c = &conn] { idleTimerFired(*c); });
}

void ClientPool::idleTimerFired(UpstreamConn& conn) {
  auto pool = conn.pool.lock();
  if (!pool) return;
  auto expiry = pool->idle.Expire(&conn, conn.loop->Now());
  if (expiry.expired) {
    expiry.expired->socket.Close();
  } else if (expiry.rearm != net::Timer::TimePoint::max()) {
    armIdleTimer(conn, expiry.rearm);
  }
}

// The upstream wrote or closed while the connection was idle: it can carry no further exchange.
void ClientPool::watchFired(void* owner, std::error_code err) {
  // Cancelled: whoever closed or took the socket has the connection in hand.
  if (err) return;
  auto& conn = *static_cast<UpstreamConn*>(owner);
  auto pool = conn.pool.lock();
  if (!pool) return;
  if (auto claimed = pool->idle.Claim(&conn)) claimed->socket.Close();
}

// Moves an idle connection of another loop onto this one. Its descriptor leaves the other loop's
// epoll set from here (the system call is safe from any thread); what the other loop keeps for
// it (the slot, the watch, the idle timer) is let go on that loop. Until then its watch or timer
// may still fire there, and find the connection no longer idle.
std::shared_ptr<UpstreamConn> ClientPool::adopt(std::shared_ptr<UpstreamConn> away, net::Loop& loop) {
  int fd = away->socket.Fd();
  away->loop->Detach(fd);
  auto conn = NewConn(loop, away->key);
  std::error_code err;
  conn->socket = net::Socket(loop, fd, err);
  net::Loop* owner = away->loop;
  owner->PostLazily([away = std::move(away)] {
    away->watch.Disarm();
    away->idleTimer.Cancel();
    away->socket.Disown();
  });
  if (err) return nullptr;
  return conn;
}

}  // namespace platform::http
