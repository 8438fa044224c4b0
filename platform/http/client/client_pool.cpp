#include "platform/http/client/client_pool.hpp"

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
    socket.GetLoop()->Sys().SetOption(socket.Fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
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

ClientPool::LoopShare* ClientPool::shareOf(net::Loop& loop) {
  for (LoopShare& share : shares) {
    net::Loop* owner = share.loop.load(std::memory_order_acquire);
    if (owner == &loop) return &share;
    if (owner == nullptr &&
        (share.loop.compare_exchange_strong(owner, &loop, std::memory_order_acq_rel) || owner == &loop)) {
      return &share;
    }
  }
  return nullptr;
}

void ClientPool::armTurnEnd(LoopShare& share) {
  if (share.turnEndArmed) return;
  share.turnEndArmed = true;
  share.keep = shared_from_this();
  net::Loop& loop = *share.loop.load(std::memory_order_relaxed);
  loop.AtTurnEnd([pool = this, s = &share] { pool->turnEnded(*s); });
}

// The takes that waited get what came back in the turn first; then the loop's own idle
// connections are cut back to the limits, once for the whole turn.
void ClientPool::turnEnded(LoopShare& share) {
  std::shared_ptr<ClientPool> self = std::move(share.keep);
  share.turnEndArmed = false;
  net::Loop& loop = *share.loop.load(std::memory_order_relaxed);
  // Only those that waited when the turn ended: a take that a resumed exchange makes waits for
  // the next turn's end.
  std::size_t due = share.waiting.size();
  for (std::size_t i = 0; i < due && !share.waiting.empty(); ++i) {
    TakeOp* op = share.waiting.front();
    share.waiting.erase(share.waiting.begin());
    share.waitingNow.store(share.waiting.size(), std::memory_order_relaxed);
    op->waiting = false;
    op->conn = takeOwn(op->key, loop);
    if (!op->conn) op->conn = takeAny(op->key, loop);
    op->handle.resume();
  }
  // Takes that wait on other loops meanwhile, at the end of turns still running there, are served
  // by what this loop keeps over the limits: a move costs less than a dial. What they leave is
  // cut at the end of this loop's next turn.
  std::size_t spare = waitingElsewhere(loop);
  for (auto& c : idle.Trim([&loop](const UpstreamConn& c) { return c.loop == &loop; }, spare)) {
    dropIdle(c->socket);
  }
}

std::size_t ClientPool::waitingElsewhere(const net::Loop& loop) const {
  std::size_t n = 0;
  for (const LoopShare& share : shares) {
    const net::Loop* owner = share.loop.load(std::memory_order_relaxed);
    if (!owner) break;
    if (owner != &loop) n += share.waitingNow.load(std::memory_order_relaxed);
  }
  return n;
}

// The watch of a connection of this loop leaves the socket: the exchange reads on its own. The
// idle timer stays; when it fires, the pool finds the connection in use or idle since later.
std::shared_ptr<UpstreamConn> ClientPool::takeOwn(std::string_view key, net::Loop& loop) {
  for (int tries = 0; tries < 4; ++tries) {
    std::shared_ptr<UpstreamConn> conn = idle.Take(key, [&loop](const UpstreamConn& c) { return c.loop == &loop; });
    if (!conn) return nullptr;
    conn->watch.Disarm();
    // The loop knows a socket read to EAGAIN since: bytes or an end that arrived while it idled
    // fired the watch.
    if (conn->socket.IsOpen() && !SentMore(conn->socket)) return conn;
    conn->socket.Close();
  }
  return nullptr;
}

// One of another loop's serves as well: it costs a move, a dial costs more. An adopted one is
// looked at.
std::shared_ptr<UpstreamConn> ClientPool::takeAny(std::string_view key, net::Loop& loop) {
  for (int tries = 0; tries < 4; ++tries) {
    std::shared_ptr<UpstreamConn> away = idle.Take(key, [&loop](const UpstreamConn& c) { return c.loop != &loop; });
    if (!away) return nullptr;
    std::shared_ptr<UpstreamConn> conn = adopt(std::move(away), loop);
    if (!conn) continue;
    if (conn->socket.IsOpen() && !SentMore(conn->socket)) return conn;
    conn->socket.Close();
  }
  return nullptr;
}

ClientPool::TakeOp ClientPool::Take(std::string_view key) { return TakeOp(*this, key); }

ClientPool::TakeOp::~TakeOp() {
  if (!waiting) return;
  auto& list = share->waiting;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (*it == this) {
      list.erase(it);
      share->waitingNow.store(list.size(), std::memory_order_relaxed);
      break;
    }
  }
}

bool ClientPool::TakeOp::await_ready() {
  loop = net::Loop::Current();
  conn = pool.takeOwn(key, *loop);
  if (conn) return true;
  share = pool.shareOf(*loop);
  if (share) return false;
  conn = pool.takeAny(key, *loop);
  return true;
}

void ClientPool::TakeOp::await_suspend(std::coroutine_handle<> h) {
  handle = h;
  waiting = true;
  share->waiting.push_back(this);
  share->waitingNow.store(share->waiting.size(), std::memory_order_relaxed);
  pool.armTurnEnd(*share);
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
  net::Loop& loop = *held.loop;
  net::Timer::TimePoint now = loop.Now();
  if (std::shared_ptr<UpstreamConn> refused = idle.Add(std::move(conn), now)) {
    dropIdle(refused->socket);
    return;
  }
  // Another loop may take held from here on, but what it leaves behind is let go on this loop,
  // after this (adopt): the timer is this thread's to arm.
  if (!held.idleTimer.Armed()) armIdleTimer(held, now + settings.idleTimeout);
  if (LoopShare* share = shareOf(loop)) {
    armTurnEnd(*share);
  } else {
    for (auto& c : idle.Trim([&loop](const UpstreamConn& c) { return c.loop == &loop; })) dropIdle(c->socket);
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
  conn->noDelay = away->noDelay;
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
