#pragma once

#include <cstddef>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orvantserver/message.hpp"
#include "platform/http/detach.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"
#include "platform/websocket/conn.hpp"

namespace orvantserver {

// One session: its identifier and the WebSocket connections that asked for it.
class OrvantSession {
 public:
  // The client list takes its memory from mem.
  explicit OrvantSession(std::string id, std::pmr::memory_resource* mem = std::pmr::get_default_resource())
      : ID(std::move(id)), clients(mem) {}

  // Set at creation, never changed.
  const std::string ID;

  // Appends a connection. Not synchronised: only the task that created the session calls it.
  void AddClient(std::weak_ptr<platform::websocket::Conn> conn) { clients.push_back(std::move(conn)); }

  // The connections in the order in which they joined. A connection that has closed stays, as a
  // weak reference that no longer holds its socket or buffers.
  const std::pmr::vector<std::weak_ptr<platform::websocket::Conn>>& Clients() const { return clients; }

 private:
  std::pmr::vector<std::weak_ptr<platform::websocket::Conn>> clients;
};

// The registry of every session of the run, in memory; sessions are added and never removed.
// The one lock guards the table only, not the sessions' client lists. Sessions, their client
// lists and the table take their memory from a pool of their own, apart from the memory of
// connections, so that what closed connections leave can go back to the system.
class OrvantSessionManager {
 public:
  // The session stored under ID, created with no clients when there is none. An empty ID always
  // creates a new session under a fresh ten-letter identifier (RandString) that no stored session
  // has. Takes the registry lock for the whole call, so it must not be called while holding Lock.
  std::shared_ptr<OrvantSession> LoadSession(std::string ID);

  // Take and release the registry lock.
  void Lock();
  void Unlock();

  // The number of stored sessions; takes the lock.
  std::size_t Len();

  OrvantSessionManager();

  // The session endpoint: upgrades the request to a WebSocket connection and reads JSON messages
  // until the connection fails, breaks the protocol or sends a non-text message. A message whose
  // "op" is "newSession" creates a session holding the connection; an undecodable one is
  // answered with "bye". Every event goes to the process-wide logger; the connection is closed
  // when the reading ends. When the writer lets it (platform::http::Detacher), the handler returns
  // once the connection waits for bytes, and the connection goes on without it, holding no
  // coroutine frame while idle; the writers' finisher runs after the connection is closed.
  // Otherwise it returns after the connection is closed.
  boost::asio::awaitable<void> ServeHTTP(platform::http::ResponseWriter& w, platform::http::Request& r);

 private:
  // The read loop of ServeHTTP, named alike so that its records carry the handler's name. With
  // detached set it returns whenever the connection would wait, leaving the connection to a wait
  // for readability that runs it again.
  boost::asio::awaitable<void> ServeHTTP(std::shared_ptr<platform::websocket::Conn> conn,
                                         std::unique_ptr<platform::http::Finisher> finish, bool detached);
  // Runs the detached read loop again once the connection is readable.
  void resumeWhenReadable(std::shared_ptr<platform::websocket::Conn> conn,
                          std::unique_ptr<platform::http::Finisher> finish);

  std::mutex mu;
  // Keyed by a view of the session's own ID.
  std::pmr::unordered_map<std::string_view, std::shared_ptr<OrvantSession>> sessions;
};

}  // namespace orvantserver
