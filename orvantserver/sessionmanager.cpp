#include "orvantserver/sessionmanager.hpp"

#include <cstring>
#include <exception>
#include <functional>
#include <new>
#include <stdexcept>

#include "orvantserver/util.hpp"
#include "platform/log/log.hpp"

namespace orvantserver {
namespace {

namespace websocket = platform::websocket;

constexpr int kIDLength = 10;
constexpr std::string_view kNewSession = "newSession";
// The text bye, encoded as JSON.
constexpr std::string_view kBye = "\"bye\"";

constexpr std::string_view kReceiving = "Receiving ws connection";
constexpr std::string_view kUpgradeFailed = "upgrade:";
constexpr std::string_view kReadFailed = "Err:";
constexpr std::string_view kNotText = "Not a text message?";
constexpr std::string_view kParseFailed = "Err parsing message:";
constexpr std::string_view kWantSession = "We want a new session so";
constexpr std::string_view kDisconnecting = "ws Is disconnecting";
constexpr std::string_view kLoopFailed = "ws read loop failed:";
constexpr std::string_view kUnknownException = "unknown exception";

std::string describe(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return std::string(kUnknownException);
  }
}

}  // namespace

SessionID::SessionID(std::string_view text) {
  if (text.size() <= kInline) {
    std::memcpy(bytes, text.data(), text.size());
    bytes[kInline] = static_cast<unsigned char>(text.size());
    return;
  }
  auto* block = new char[sizeof(std::size_t) + text.size()];
  std::size_t n = text.size();
  std::memcpy(block, &n, sizeof n);
  std::memcpy(block + sizeof n, text.data(), n);
  std::memcpy(bytes, &block, sizeof block);
  bytes[kInline] = kLong;
}

SessionID::~SessionID() {
  if (bytes[kInline] != kLong) return;
  char* block;
  std::memcpy(&block, bytes, sizeof block);
  delete[] block;
}

std::string_view SessionID::View() const {
  if (bytes[kInline] != kLong) return {reinterpret_cast<const char*>(bytes), bytes[kInline]};
  const char* block;
  std::memcpy(&block, bytes, sizeof block);
  std::size_t n;
  std::memcpy(&n, block, sizeof n);
  return {block + sizeof n, n};
}

const ClientList::Client& ClientList::operator[](std::size_t i) const {
  if (firstUsed()) {
    if (i == 0) return first;
    --i;
  }
  return (*rest)[i];
}

void ClientList::push_back(Client c) {
  if (!rest && !firstUsed() && owned(c)) {
    first = std::move(c);
    return;
  }
  if (!rest) rest = std::make_unique<std::vector<Client>>();
  rest->push_back(std::move(c));
}

// Forty bytes on x86-64: the identifier's sixteen, the inline client's sixteen and the pointer
// to the others. The registry's memory per session rests on it.
static_assert(sizeof(OrvantSession) <= 40);

SessionTable::SessionTable(std::pmr::memory_resource* mem) : mem(mem), chunks(mem) {}

SessionTable::~SessionTable() {
  for (std::size_t n = 0; n < count; ++n) at(n).~OrvantSession();
  for (OrvantSession* chunk : chunks) mem->deallocate(chunk, kChunk * sizeof(OrvantSession), alignof(OrvantSession));
  if (capacity) mem->deallocate(slots, capacity * (sizeof *slots + sizeof *tags), alignof(std::uint32_t));
}

namespace {

std::size_t hashOf(std::string_view id) { return std::hash<std::string_view>()(id); }

// The high bits, apart from the low ones that choose the slot.
std::uint8_t tagOf(std::size_t hash) { return static_cast<std::uint8_t>(0x80 | (hash >> 57)); }

}  // namespace

OrvantSession* SessionTable::Find(std::string_view id) const {
  if (count == 0) return nullptr;
  std::size_t hash = hashOf(id);
  std::uint8_t tag = tagOf(hash);
  // Ends at an empty slot, and there always is one.
  for (std::size_t i = hash & (capacity - 1);; i = (i + 1) & (capacity - 1)) {
    if (tags[i] == 0) return nullptr;
    if (tags[i] == tag) {
      OrvantSession& s = at(slots[i]);
      if (s.ID.View() == id) return &s;
    }
  }
}

void SessionTable::place(std::uint32_t n, std::size_t hash) {
  std::size_t i = hash & (capacity - 1);
  while (tags[i] != 0) i = (i + 1) & (capacity - 1);
  slots[i] = n;
  tags[i] = tagOf(hash);
}

void SessionTable::grow() {
  std::size_t newCapacity = capacity ? capacity * 2 : 16;
  void* block = mem->allocate(newCapacity * (sizeof *slots + sizeof *tags), alignof(std::uint32_t));
  std::uint32_t* oldSlots = slots;
  std::size_t oldCapacity = capacity;
  slots = static_cast<std::uint32_t*>(block);
  tags = reinterpret_cast<std::uint8_t*>(slots + newCapacity);
  capacity = newCapacity;
  std::memset(tags, 0, newCapacity);
  // In the order of creation, which reads the chunks front to back.
  for (std::size_t n = 0; n < count; ++n) place(static_cast<std::uint32_t>(n), hashOf(at(n).ID.View()));
  if (oldCapacity) mem->deallocate(oldSlots, oldCapacity * (sizeof *slots + sizeof *tags), alignof(std::uint32_t));
}

OrvantSession& SessionTable::Insert(std::string_view id) {
  if (count == kMaxCount) throw std::length_error("session table full");
  if ((count + 1) * 8 > capacity * 7) grow();
  if (count % kChunk == 0 && count / kChunk == chunks.size()) {
    chunks.reserve(chunks.size() + 1);
    chunks.push_back(
        static_cast<OrvantSession*>(mem->allocate(kChunk * sizeof(OrvantSession), alignof(OrvantSession))));
  }
  auto n = static_cast<std::uint32_t>(count);
  OrvantSession* s = new (&chunks[n / kChunk][n % kChunk]) OrvantSession(id);
  place(n, hashOf(id));
  ++count;
  return *s;
}

OrvantSessionManager::OrvantSessionManager(std::pmr::memory_resource* mem) : sessions(mem) {
  handlers.message = [this](const std::shared_ptr<websocket::Connection>& conn, websocket::ReadResult& in) {
    return ServeHTTP(conn, in);
  };
  handlers.end = [this](websocket::Connection& conn, const platform::Error& err) { ServeHTTP(conn, err); };
  handlers.failed = [](const std::exception_ptr& e) { platform::log::Println(kLoopFailed, describe(e)); };
}

OrvantSession& OrvantSessionManager::LoadSession(std::string_view ID) {
  platform::MutexLock lock(mu);
  std::string fresh;
  if (!ID.empty()) {
    if (OrvantSession* s = sessions.Find(ID)) return *s;
  } else {
    do {
      fresh = RandString(kIDLength);
    } while (sessions.contains(fresh));
    ID = fresh;
  }
  return sessions.Insert(ID);
}

void OrvantSessionManager::Lock() { mu.lock(); }

void OrvantSessionManager::Unlock() { mu.unlock(); }

std::size_t OrvantSessionManager::Len() {
  platform::MutexLock lock(mu);
  return sessions.size();
}

platform::net::Task<void> OrvantSessionManager::ServeHTTP(platform::http::ResponseWriter& w,
                                                          platform::http::Request& r) {
  platform::log::Println(kReceiving);
  websocket::UpgradeResult up = co_await websocket::Upgrade(w, r);
  if (up.err) {
    platform::log::Println(kUpgradeFailed, up.err);
    co_return;
  }
  co_await websocket::Serve(std::move(up.conn), handlers);
}

platform::net::Task<bool> OrvantSessionManager::ServeHTTP(const std::shared_ptr<websocket::Connection>& conn,
                                                          websocket::ReadResult& in) {
  if (in.type != websocket::Opcode::kText) {
    platform::log::Println(kNotText);
    co_return false;
  }
  OrvantMessage msg;
  platform::Error err = DecodeOrvantMessage(in.payload, msg);
  if (err) {
    platform::log::Println(kParseFailed, err);
    // A failed send shows up at the next read.
    co_await conn->WriteJSON(kBye);
  }
  if (msg.OP == kNewSession) {
    platform::log::Println(kWantSession);
    LoadSession("").AddClient(conn);
  }
  co_return true;
}

void OrvantSessionManager::ServeHTTP(websocket::Connection&, const platform::Error& err) {
  if (err) platform::log::Println(kReadFailed, err);
  platform::log::Println(kDisconnecting);
}

}  // namespace orvantserver
