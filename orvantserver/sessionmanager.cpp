#include "orvantserver/sessionmanager.hpp"

#include <exception>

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

// Forty bytes on x86-64: the identifier's sixteen, the inline client's sixteen and the pointer
// to the others. The registry's memory per session rests on it.
static_assert(sizeof(OrvantSession) <= 40);

OrvantSessionManager::OrvantSessionManager(std::pmr::memory_resource* mem) : sessions(mem) {
  handlers.message = [this](const std::shared_ptr<websocket::Connection>& conn, websocket::ReadResult& in) {
    return ServeHTTP(conn, in);
  };
  handlers.end = [this](websocket::Connection& conn, const platform::Error& err) { ServeHTTP(conn, err); };
  handlers.failed = [](const std::exception_ptr& e) { platform::log::Println(kLoopFailed, describe(e)); };
}

OrvantSession& OrvantSessionManager::LoadSession(std::string_view ID) {
  // The first draw is made before the lock is taken, so the loops that all want new sessions at
  // once hold it only for the test and the insertion, which stay one step.
  std::string fresh = ID.empty() ? RandString(kIDLength) : std::string();
  platform::BriefMutexLock lock(mu);
  if (!ID.empty()) {
    if (OrvantSession* s = sessions.Find(ID)) return *s;
  } else {
    while (sessions.contains(fresh)) fresh = RandString(kIDLength);
    ID = fresh;
  }
  return sessions.Insert(ID);
}

void OrvantSessionManager::Lock() { mu.lock(); }

void OrvantSessionManager::Unlock() { mu.unlock(); }

std::size_t OrvantSessionManager::Len() {
  platform::BriefMutexLock lock(mu);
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
