#include "orvantserver/sessionmanager.hpp"

#include <bit>
#include <cstdint>
#include <exception>
#include <functional>
#include <utility>

#include "orvantserver/util.hpp"
#include "platform/http/handler/errors.hpp"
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

template <class Shard, std::size_t... I>
std::array<Shard, sizeof...(I)> shardsOver(std::pmr::memory_resource* mem, std::index_sequence<I...>) {
  return {{((void)I, Shard(mem))...}};
}

}  // namespace

// Forty bytes on x86-64: the identifier's sixteen, the inline client's sixteen and the pointer
// to the others. The registry's memory per session rests on it.
static_assert(sizeof(OrvantSession) <= 40);

OrvantSessionManager::OrvantSessionManager(std::pmr::memory_resource* mem)
    : shards(shardsOver<Shard>(mem, std::make_index_sequence<kShards>())) {
  handlers.message = [this](const std::shared_ptr<websocket::Connection>& conn, websocket::ReadResult& in) {
    return ServeHTTP(conn, in);
  };
  handlers.end = [this](websocket::Connection& conn, const platform::Error& err) { ServeHTTP(conn, err); };
  handlers.failed = [](const std::exception_ptr& e) {
    platform::log::Println(kLoopFailed, platform::http::ExceptionText(e));
  };
}

std::size_t OrvantSessionManager::ShardOf(std::string_view ID) {
  // The top bits of the hash times a large odd number depend on all of its bits, so the
  // identifiers of one shard still spread over all the slots of its table, which the low bits
  // of the same hash choose.
  std::uint64_t mixed = std::hash<std::string_view>()(ID) * 0x9e3779b97f4a7c15;
  static_assert((kShards & (kShards - 1)) == 0 && kShards > 1);
  return static_cast<std::size_t>(mixed >> (64 - std::countr_zero(kShards)));
}

OrvantSession& OrvantSessionManager::LoadSession(std::string_view ID) {
  if (!ID.empty()) {
    Shard& shard = shards[ShardOf(ID)];
    platform::MutexLock lock(shard.mu);
    if (OrvantSession* s = shard.sessions.Find(ID)) return *s;
    return shard.sessions.Insert(ID);
  }
  // An identifier can only ever be stored in the shard its hash names, so the uniqueness test and
  // the insertion under that shard's lock are one step: no other call can store it in between.
  // Each identifier is drawn before the lock is taken, so the lock is held only for those two.
  for (;;) {
    std::string fresh = RandString(kIDLength);
    Shard& shard = shards[ShardOf(fresh)];
    platform::MutexLock lock(shard.mu);
    if (!shard.sessions.contains(fresh)) return shard.sessions.Insert(fresh);
  }
}

// Every shard in the order of the array; LoadSession takes one lock at a time, so none waits
// for another in the other order.
void OrvantSessionManager::Lock() {
  for (Shard& shard : shards) shard.mu.lock();
}

void OrvantSessionManager::Unlock() {
  for (Shard& shard : shards) shard.mu.unlock();
}

std::size_t OrvantSessionManager::Len() {
  std::size_t n = 0;
  for (Shard& shard : shards) {
    platform::MutexLock lock(shard.mu);
    n += shard.sessions.size();
  }
  return n;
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
