#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/spin_lock.hpp"
#include "platform/base/thread_annotations.hpp"

namespace platform::net {

struct PoolSettings {
  std::size_t maxIdlePerHost = 2;
  std::size_t maxIdle = 100;
  std::chrono::milliseconds idleTimeout{90'000};
};

// What a pooled connection carries for its pool. The pool's alone, read and written under the
// pool's lock only (inside IdlePool's own functions).
struct PoolLink {
  bool idle = false;
  std::uint64_t generation = 0;  // changes each time the connection enters or leaves the pool
  std::chrono::steady_clock::time_point since;  // start of the current idle spell
  bool timerArmed = false;                      // the idle timer is pending
};

// The idle connections of an outbound client, shared by every thread. Conn has a `key` (host
// and port, compared with a string_view) and a `PoolLink link`. A connection enters only through
// insertLocked and leaves only through removeLocked, both under the one lock, which is held for
// a few list operations and never across a wait. The clock is injected so that the idle time
// limit can be tested without waiting.
template <typename Conn>
class IdlePool {
 public:
  using Clock = std::chrono::steady_clock;
  using Ptr = std::shared_ptr<Conn>;

  explicit IdlePool(PoolSettings s, std::function<Clock::time_point()> now = [] { return Clock::now(); })
      : settings(s), now(std::move(now)) {}

  const PoolSettings& Settings() const { return settings; }

  // The generation conn gets on its next Insert. Only the exchange that holds conn, which is not
  // idle then, calls it; nothing else changes a generation while a connection is not idle.
  static std::uint64_t NextGeneration(const Conn& conn) { return conn.link.generation + 1; }

  // Makes conn idle in generation gen. withLock runs under the lock, before another thread can
  // take conn, with the due time of the idle timer to arm, or time_point::max() when that timer
  // is pending already. Returns the connection to close: conn itself when its host has no room,
  // or the oldest idle connection when the pool is full; null when none.
  Ptr Insert(Ptr conn, std::uint64_t gen, const std::function<void(Clock::time_point armDue)>& withLock)
      EXCLUDES(mu) {
    SpinGuard lock(mu);
    std::size_t sameHost = static_cast<std::size_t>(
        std::count_if(idle.begin(), idle.end(), [&](const Ptr& c) { return c->key == conn->key; }));
    if (sameHost >= settings.maxIdlePerHost || settings.maxIdle == 0) return conn;
    Ptr evicted;
    if (idle.size() >= settings.maxIdle) evicted = removeLocked(idle.begin());
    Clock::time_point due = Clock::time_point::max();
    if (!conn->link.timerArmed) {
      conn->link.timerArmed = true;
      due = now() + settings.idleTimeout;
    }
    insertLocked(std::move(conn), gen);
    withLock(due);
    return evicted;
  }

  // Takes the newest idle connection for key of those for which match(conn) holds; null when
  // there is none. Connections that do not match stay, whatever their age: a socket registered
  // with one thread's loop must not be used from another, so match names the caller's loop.
  template <typename Match>
  Ptr Take(std::string_view key, Match match) EXCLUDES(mu) {
    // Most exchanges under load find the pool empty and dial without taking the lock.
    if (count.load(std::memory_order_relaxed) == 0) return nullptr;
    SpinGuard lock(mu);
    for (auto it = idle.end(); it != idle.begin();) {
      --it;
      if ((*it)->key == key && match(std::as_const(**it))) return removeLocked(it);
    }
    return nullptr;
  }

  // Takes conn out when it is still idle in generation gen (its idle watch saw the upstream
  // close or write). False when it was taken or left meanwhile.
  bool Claim(const Ptr& conn, std::uint64_t gen) EXCLUDES(mu) {
    SpinGuard lock(mu);
    if (!conn->link.idle || conn->link.generation != gen) return false;
    removeLocked(std::find(idle.begin(), idle.end(), conn));
    return true;
  }

  enum class Expiry {
    kNotIdle,  // in use, or gone: the timer stays unarmed until the connection is next idle
    kLater,    // idle, but its latest spell started later: rearm (withLock gets the due time)
    kExpired,  // idle for the whole time limit: taken out, the caller closes it
  };
  // The idle timer of conn fired. The timer is armed once per idle spell at most and never
  // cancelled when the connection is taken, so a firing can be early for a later spell.
  Expiry Expire(const Ptr& conn, const std::function<void(Clock::time_point due)>& rearmWithLock) EXCLUDES(mu) {
    SpinGuard lock(mu);
    conn->link.timerArmed = false;
    if (!conn->link.idle) return Expiry::kNotIdle;
    Clock::time_point end = conn->link.since + settings.idleTimeout;
    if (now() < end) {
      conn->link.timerArmed = true;
      rearmWithLock(end);
      return Expiry::kLater;
    }
    removeLocked(std::find(idle.begin(), idle.end(), conn));
    return Expiry::kExpired;
  }

  // Empties the pool; the caller closes what comes back.
  std::vector<Ptr> Clear() EXCLUDES(mu) {
    SpinGuard lock(mu);
    std::vector<Ptr> all;
    while (!idle.empty()) all.push_back(removeLocked(idle.end() - 1));
    return all;
  }

  std::size_t Count() const EXCLUDES(mu) {
    SpinGuard lock(mu);
    return idle.size();
  }
  // Count without the lock, possibly stale: for deciding whether to take the lock at all.
  std::size_t CountHint() const { return count.load(std::memory_order_relaxed); }

 private:
  using List = std::vector<Ptr>;

  void insertLocked(Ptr conn, std::uint64_t gen) REQUIRES(mu) {
    conn->link.idle = true;
    conn->link.generation = gen;
    conn->link.since = now();
    idle.push_back(std::move(conn));
    count.store(idle.size(), std::memory_order_relaxed);
  }

  Ptr removeLocked(typename List::iterator it) REQUIRES(mu) {
    Ptr conn = std::move(*it);
    idle.erase(it);
    conn->link.idle = false;
    ++conn->link.generation;
    count.store(idle.size(), std::memory_order_relaxed);
    return conn;
  }

  const PoolSettings settings;
  const std::function<Clock::time_point()> now;
  mutable SpinLock mu;
  List idle GUARDED_BY(mu);  // oldest first
  std::atomic<std::size_t> count{0};  // idle.size(), written under mu
};

}  // namespace platform::net
