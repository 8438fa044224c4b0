#include "orvantserver/sessionmanager.hpp"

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

}  // namespace

std::shared_ptr<OrvantSession> OrvantSessionManager::LoadSession(std::string ID) {
  std::lock_guard lock(mu);
  if (!ID.empty()) {
    auto it = sessions.find(ID);
    if (it != sessions.end()) return it->second;
  } else {
    do {
      ID = RandString(kIDLength);
    } while (sessions.contains(ID));
  }
  auto session = std::make_shared<OrvantSession>(ID);
  sessions.emplace(std::move(ID), session);
  return session;
}

void OrvantSessionManager::Lock() { mu.lock(); }

void OrvantSessionManager::Unlock() { mu.unlock(); }

std::size_t OrvantSessionManager::Len() {
  std::lock_guard lock(mu);
  return sessions.size();
}

boost::asio::awaitable<void> OrvantSessionManager::ServeHTTP(platform::http::ResponseWriter& w,
                                                             platform::http::Request& r) {
  platform::log::Println(kReceiving);
  websocket::UpgradeResult up = co_await websocket::Upgrade(w, r);
  if (up.err) {
    platform::log::Println(kUpgradeFailed, up.err);
    co_return;
  }
  std::shared_ptr<websocket::Conn> conn = std::move(up.conn);
  for (;;) {
    // Declared inside the loop, so that no payload is held while waiting for the next message.
    websocket::ReadResult in = co_await conn->ReadMessage();
    if (in.err) {
      platform::log::Println(kReadFailed, in.err);
      break;
    }
    if (in.type != websocket::Opcode::kText) {
      platform::log::Println(kNotText);
      break;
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
      LoadSession("")->AddClient(conn);
    }
  }
  platform::log::Println(kDisconnecting);
  conn->Close();
}

}  // namespace orvantserver
