#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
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

// The idle connections of an outbound client, shared by every thread. Conn has a `key` (host
// and port, compared with a string_view). All the pool knows of a connection is its entry: the
// connection is idle while it has one, and the entry holds when its idle spell began. Entries
// are read and written under the one lock, held for a few list operations and never across a
// wait. Times come from the caller, so that each connection follows the clock of its own loop.
template <typename Conn>
class IdlePool {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Ptr = std::shared_ptr<Conn>;

  explicit IdlePool(PoolSettings s) : settings(s) {}

  const PoolSettings& Settings() const { return settings; }

  // Makes conn idle from now on, whatever the room: the room is made by Trim, once per turn of
  // the owner's loop, so that what comes back in a turn can serve the takes of the same turn.
  // Until then the connection is unsettled: no other owner's Trim counts it. Returns conn itself
  // when the pool keeps nothing idle (a limit of 0): it then stays out.
  Ptr Add(Ptr conn, TimePoint now) EXCLUDES(mu) {
    if (settings.maxIdlePerHost == 0 || settings.maxIdle == 0) return conn;
    SpinGuard lock(mu);
    idle.push_back(Entry{std::move(conn), now, false});
    count.store(idle.size(), std::memory_order_relaxed);
    return nullptr;
  }

  // Cuts the caller's own connections, those for which mine(conn) holds, back to the limits,
  // each raised by spare, and settles those that stay. Counted are the caller's own and the
  // settled ones of other owners: oldest first, an own connection is taken out while its host
  // has more than allowed or the pool more in all. Returns what was taken out, for the caller
  // to close. So the settled connections never exceed the limits (raised by spare), and only
  // those that came back in a turn still running are idle beyond them.
  template <typename Mine>
  std::vector<Ptr> Trim(Mine mine, std::size_t spare = 0) EXCLUDES(mu) {
    std::vector<Ptr> out;
    if (count.load(std::memory_order_relaxed) == 0) return out;
    std::size_t perHost = settings.maxIdlePerHost + spare, inAll = settings.maxIdle + spare;
    SpinGuard lock(mu);
    auto counted = [&mine](const Entry& e) { return e.settled || mine(std::as_const(*e.conn)); };
    auto all = static_cast<std::size_t>(std::count_if(idle.begin(), idle.end(), counted));
    for (auto it = idle.begin(); it != idle.end();) {
      if (!mine(std::as_const(*it->conn))) {
        ++it;
        continue;
      }
      const auto& key = it->conn->key;
      auto sameHost = static_cast<std::size_t>(
          std::count_if(idle.begin(), idle.end(), [&](const Entry& e) { return counted(e) && e.conn->key == key; }));
      if (all > inAll || sameHost > perHost) {
        out.push_back(std::move(it->conn));
        it = idle.erase(it);
        --all;
      } else {
        it->settled = true;
        ++it;
      }
    }
    count.store(idle.size(), std::memory_order_relaxed);
    return out;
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
      if (it->conn->key == key && match(std::as_const(*it->conn))) return removeLocked(it);
    }
    return nullptr;
  }

  // Takes conn out when it is idle (its idle watch saw the upstream close or write); null when
  // it was taken meanwhile.
  Ptr Claim(const Conn* conn) EXCLUDES(mu) {
    SpinGuard lock(mu);
    auto it = findLocked(conn);
    return it == idle.end() ? nullptr : removeLocked(it);
  }

  // What the firing of an idle timer found: a connection idle for the whole time limit, now
  // taken out for the caller to close; or, for one idle in a spell that began later, the time
  // to wait until; neither for one in use.
  struct Expiry {
    Ptr expired;
    TimePoint rearm = TimePoint::max();
  };
  // The idle timer of conn fired at now. A timer that is not cancelled when its connection is
  // taken can fire early for a later idle spell.
  Expiry Expire(const Conn* conn, TimePoint now) EXCLUDES(mu) {
    SpinGuard lock(mu);
    auto it = findLocked(conn);
    if (it == idle.end()) return {};
    TimePoint end = it->since + settings.idleTimeout;
    if (now < end) return Expiry{nullptr, end};
    return Expiry{removeLocked(it)};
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
  struct Entry {
    Ptr conn;
    TimePoint since;  // start of the idle spell
    bool settled;     // its owner's Trim has kept it
  };
  using List = std::vector<Entry>;

  typename List::iterator findLocked(const Conn* conn) REQUIRES(mu) {
    return std::find_if(idle.begin(), idle.end(), [conn](const Entry& e) { return e.conn.get() == conn; });
  }

  Ptr removeLocked(typename List::iterator it) REQUIRES(mu) {
    Ptr conn = std::move(it->conn);
    idle.erase(it);
    count.store(idle.size(), std::memory_order_relaxed);
    return conn;
  }

  const PoolSettings settings;
  mutable SpinLock mu;
  List idle GUARDED_BY(mu);           // oldest first
  std::atomic<std::size_t> count{0};  // idle.size(), written under mu
};

}  // namespace platform::net
