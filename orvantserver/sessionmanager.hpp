#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>
#include <vector>

#include "orvantserver/message.hpp"
#include "platform/base/mutex.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"
#include "platform/net/task.hpp"
#include "platform/websocket/conn.hpp"
#include "platform/websocket/serve.hpp"

namespace orvantserver {

// A session's identifier: text of up to kInline bytes is kept in the object itself, longer text
// in a block of its own. Immutable.
class SessionID {
 public:
  static constexpr std::size_t kInline = 15;

  explicit SessionID(std::string_view text);
  ~SessionID();
  SessionID(const SessionID&) = delete;
  SessionID& operator=(const SessionID&) = delete;

  std::string_view View() const;
  operator std::string_view() const { return View(); }  // NOLINT: an identifier is text
  friend bool operator==(const SessionID& id, std::string_view text) { return id.View() == text; }

 private:
  // The last byte is the length of inline text, or kLong; then the first bytes hold a pointer to
  // the long text's block: its length, then its bytes.
  static constexpr unsigned char kLong = 0xff;
  alignas(8) unsigned char bytes[kInline + 1];
};

// The WebSocket connections of one session, in the order in which they joined. The first one is
// kept in the list itself, the others in a vector allocated when a second one joins. Entries are
// weak: a connection that has closed stays in the list but no longer holds its socket or
// buffers, only the small control block of its shared_ptr. Not synchronised.
class ClientList {
 public:
  using Client = std::weak_ptr<platform::websocket::Connection>;

  ClientList() = default;
  ClientList(const ClientList&) = delete;
  ClientList& operator=(const ClientList&) = delete;

  std::size_t size() const { return (firstUsed() ? 1 : 0) + (rest ? rest->size() : 0); }
  bool empty() const { return size() == 0; }
  const Client& operator[](std::size_t i) const;
  void push_back(Client c);

 private:
  // The inline entry is in use when it refers to a control block; an entry without one (from an
  // empty shared_ptr) goes to `rest` like every entry after the first.
  static bool owned(const Client& c) { return c.owner_before(Client()) || Client().owner_before(c); }
  bool firstUsed() const { return owned(first); }

  Client first;
  std::unique_ptr<std::vector<Client>> rest;
};

// One session: its identifier and the WebSocket connections that asked for it.
class OrvantSession {
 public:
  explicit OrvantSession(std::string_view id) : ID(id) {}

  // Set at creation, never changed.
  const SessionID ID;

  // Appends a connection. Not synchronised: only the task that created the session calls it.
  void AddClient(ClientList::Client conn) { clients.push_back(std::move(conn)); }

  // The connections in the order in which they joined.
  const ClientList& Clients() const { return clients; }

 private:
  ClientList clients;
};

// The sessions by identifier. The sessions themselves sit in chunks that never move, numbered in
// the order of their creation; an open-addressing table with linear probing holds their numbers,
// and beside each a tag of 7 bits of the identifier's hash, so that a probe reads a session only
// when its tag matches. At most 7/8 of the slots are used. Entries are never removed. Memory comes
// from the resource given. Not synchronised.
class SessionTable {
 public:
  explicit SessionTable(std::pmr::memory_resource* mem);
  ~SessionTable();
  SessionTable(const SessionTable&) = delete;
  SessionTable& operator=(const SessionTable&) = delete;

  // The session stored under id, or null.
  OrvantSession* Find(std::string_view id) const;
  bool contains(std::string_view id) const { return Find(id) != nullptr; }
  // Creates a session under id, which must not be stored yet. Throws std::bad_alloc, and
  // std::length_error beyond 2^32 - 1 sessions; the table is then unchanged.
  OrvantSession& Insert(std::string_view id);
  std::size_t size() const { return count; }

 private:
  static constexpr std::size_t kChunk = 1024;  // sessions per chunk
  static constexpr std::uint32_t kMaxCount = 0xffffffff;

  OrvantSession& at(std::size_t n) const { return chunks[n / kChunk][n % kChunk]; }
  void place(std::uint32_t n, std::size_t hash);
  void grow();

  std::pmr::memory_resource* mem;
  std::pmr::vector<OrvantSession*> chunks;
  std::size_t count = 0;
  std::size_t capacity = 0;        // slots, a power of two, or 0
  std::uint32_t* slots = nullptr;  // session numbers; capacity of them, then the tags
  std::uint8_t* tags = nullptr;    // 0 for an empty slot, else 0x80 and 7 bits of the hash
};

// The registry of every session of the run, in memory; sessions are added and never removed.
// The one lock guards the table only, not the sessions' client lists. Sessions and the table
// take their memory from the resource given to the constructor, in blocks of many sessions each
// (client lists of more than one entry and identifiers longer than SessionID::kInline take theirs
// from the heap).
class OrvantSessionManager {
 public:
  // The session stored under ID, created with no clients when there is none. An empty ID always
  // creates a new session under a fresh ten-letter identifier (RandString) that no stored session
  // has. The session stays at its address for as long as the manager lives: the same ID gives
  // the same object. Takes the registry lock for the whole call, so it must not be called while
  // holding Lock.
  OrvantSession& LoadSession(std::string_view ID) EXCLUDES(mu);

  // Take and release the registry lock.
  void Lock() ACQUIRE(mu);
  void Unlock() RELEASE(mu);

  // The number of stored sessions; takes the lock.
  std::size_t Len() EXCLUDES(mu);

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

  platform::Mutex mu;
  SessionTable sessions GUARDED_BY(mu);
};

}  // namespace orvantserver
