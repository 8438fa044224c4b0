#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "platform/http/client.hpp"
#include "platform/http/client_conn.hpp"
#include "platform/net/pool.hpp"

namespace platform::http {

// The idle connections of a Client, shared by every thread, and what each connection's own loop
// keeps for them: the idle timer and the idle watch. The list, and when each connection went
// idle, are the net::IdlePool's, under its one lock; the timer and the watch are the
// connection's, on its loop's thread. A connection taken from the pool leaves its watch at
// once, and one taken onto another loop is a new UpstreamConn there, so a late watch or timer
// finds its connection no longer idle.
class ClientPool : public std::enable_shared_from_this<ClientPool> {
 public:
  explicit ClientPool(const ClientSettings& settings);

  // A connection to key on loop, not yet connected.
  std::shared_ptr<UpstreamConn> NewConn(net::Loop& loop, std::string_view key);
  // An idle connection to key for the calling thread's loop, or null: one of that loop, or one
  // of another loop moved over.
  std::shared_ptr<UpstreamConn> Take(std::string_view key);
  // Makes conn idle, or closes it when it cannot carry another exchange or there is no room.
  // Called on conn's loop by the exchange that holds it.
  void Put(std::shared_ptr<UpstreamConn> conn);
  // Closes every idle connection. Their loops must exist and not run on another thread.
  void CloseAll();
  std::size_t Count() const { return idle.Count(); }

  const ClientSettings settings;

 private:
  static void armIdleTimer(UpstreamConn& conn, net::Timer::TimePoint due);
  static void idleTimerFired(UpstreamConn& conn);
  static void watchFired(void* owner, std::error_code err);
  std::shared_ptr<UpstreamConn> adopt(std::shared_ptr<UpstreamConn> away, net::Loop& loop);

  net::IdlePool<UpstreamConn> idle;
};

}  // namespace platform::http
