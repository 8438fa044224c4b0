#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>

#include "orvantserver/message.hpp"
#include "platform/base/mutex.hpp"
#include "platform/http/handler/request.hpp"
#include "platform/http/handler/response.hpp"
#include "platform/memory/inline_first_list.hpp"
#include "platform/memory/short_text.hpp"
#include "platform/memory/stable_table.hpp"
#include "platform/net/task.hpp"
#include "platform/websocket/conn.hpp"

namespace orvantserver {

// A session's identifier: text of up to kInline bytes inside the record itself, longer text in
// a block of its own. Immutable.
using SessionID = platform::memory::ShortText;

// The WebSocket connections of one session, in the order in which they joined; the first one
// inside the record itself. Entries are weak: a connection that has closed stays in the list but
// no longer holds its socket or buffers, only the small control block of its shared_ptr. Not
// synchronised.
using ClientList = platform::memory::InlineFirstList<std::weak_ptr<platform::websocket::Connection>>;

// One session: its identifier and the WebSocket connections that asked for it.
class OrvantSession {
 public:
  using Client = std::weak_ptr<platform::websocket::Connection>;

  explicit OrvantSession(std::string_view id) : ID(id) {}

  // Set at creation, never changed.
  const SessionID ID;

  // Appends a connection. Not synchronised: only the task that created the session calls it.
  void AddClient(Client conn) { clients.push_back(std::move(conn)); }

  // The connections in the order in which they joined.
  const ClientList& Clients() const { return clients; }

 private:
  ClientList clients;
};

// A session's key in the table: its identifier.
struct SessionKey {
  std::string_view operator()(const OrvantSession& s) const { return s.ID.View(); }
};

// The sessions by identifier, at addresses that never change; entries are never removed. Memory
// comes from the resource given. Not synchronised.
using SessionTable = platform::memory::StableTable<OrvantSession, SessionKey>;

// The registry of every session of the run, in memory; sessions are added and never removed.
// The sessions are split over kShards tables by the hash of their identifier, each under a lock
// of its own, so that calls for different identifiers seldom wait for each other and a growth
// of one table moves a kShards-th of the sessions. The locks guard the tables only, not the
// sessions' client lists. Sessions and the tables take their memory from the resource given to
// the constructor, in blocks of many sessions each (client lists of more than one entry and
// identifiers longer than SessionID::kInline take theirs from the heap).
class OrvantSessionManager {
 public:
  // A growth at 8 million sessions moves about 115,000 of them, for a millisecond or two.
  static constexpr std::size_t kShards = 64;

  // The session stored under ID, created with no clients when there is none. An empty ID always
  // creates a new session under a fresh ten-letter identifier (RandString) that no stored session
  // has. The session stays at its address for as long as the manager lives: the same ID gives
  // the same object. Takes the lock of the identifier's shard for the lookup and the insertion,
  // so it must not be called while holding Lock.
  OrvantSession& LoadSession(std::string_view ID);

  // Take and release the registry lock: the locks of every shard, so that no LoadSession runs in
  // between. The analysis cannot follow a lock taken in one call and released in another over an
  // array, so these two are not checked by it.
  void Lock() NO_THREAD_SAFETY_ANALYSIS;
  void Unlock() NO_THREAD_SAFETY_ANALYSIS;

  // The number of stored sessions, summed over the shards, each under its lock.
  std::size_t Len();

  // The shard that holds ID, below kShards; always the same for the same ID.
  static std::size_t ShardOf(std::string_view ID);

  explicit OrvantSessionManager(std::pmr::memory_resource* mem = std::pmr::new_delete_resource());

  // The session endpoint: upgrades the request to a WebSocket connection and reads JSON messages
  // until the connection fails, breaks the protocol or sends a non-text message. A message whose
  // "op" is "newSession" creates a session holding the connection; an undecodable one is
  // answered with "bye". Every event goes to the process-wide logger; the connection is closed
  // when the reading ends. The handler returns once the connection first waits for bytes, and
  // the connection goes on without it, holding no coroutine frame while idle; what the writers
  // around the handler owe for the request (the access record) travels with the connection and
  // is done when it is closed.
  platform::net::Task<void> ServeHTTP(platform::http::ResponseWriter& w, platform::http::Request& r);

 private:
  // One message of a connection, and the end of its reading (platform::websocket::Serve runs
  // them), named alike so that their records carry the handler's name.
  platform::net::Task<bool> ServeHTTP(const std::shared_ptr<platform::websocket::Connection>& conn,
                                      platform::websocket::ReadResult& in);
  void ServeHTTP(platform::websocket::Connection& conn, const platform::Error& err);

  platform::websocket::Handlers handlers;

  // Cache lines of its own for each shard, so that loops taking different locks share none.
  struct alignas(64) Shard {
    explicit Shard(std::pmr::memory_resource* mem) : sessions(mem) {}
    platform::Mutex mu;
    SessionTable sessions GUARDED_BY(mu);
  };

  std::array<Shard, kShards> shards;
};

}  // namespace orvantserver
