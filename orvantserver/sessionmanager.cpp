#include "orvantserver/sessionmanager.hpp"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <exception>

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>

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

// Plain operator new and delete. Asio's default allocation hands out recycled blocks made for
// whatever ran before on the thread, often twice the size needed and from another thread's heap;
// a wait that stays for as long as a connection idles takes a block of its own size instead.
template <typename T>
struct exactAllocator {
  using value_type = T;
  exactAllocator() = default;
  template <typename U>
  exactAllocator(const exactAllocator<U>&) {}  // NOLINT
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) { ::operator delete(p); }
  friend bool operator==(const exactAllocator&, const exactAllocator&) { return true; }
};

// Sessions live until the process ends, so their pool does too: a session may be held after the
// registry that made it is gone.
std::pmr::memory_resource* sessionMemory() {
  static auto* pool = new std::pmr::synchronized_pool_resource();
  return pool;
}

// The allocator keeps the memory that closed connections leave; a trim a second after the first
// of a run of closes hands its free pages back to the system, once for the whole run.
constexpr auto kTrimDelay = std::chrono::seconds(1);
std::atomic<bool> trimPending{false};

void trimSoon(boost::asio::io_context::executor_type ex) {
  if (trimPending.exchange(true)) return;
  // The flag clears also when the timer's context ends before it fires.
  std::shared_ptr<boost::asio::steady_timer> timer(new boost::asio::steady_timer(ex, kTrimDelay),
                                                   [](boost::asio::steady_timer* t) {
                                                     delete t;
                                                     trimPending = false;
                                                   });
  timer->async_wait([timer](const platform::http::ErrorCode& ec) {
    // Closes from here on are for the next trim.
    trimPending = false;
    if (!ec) malloc_trim(0);
  });
}

std::string describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return std::string(kUnknownException);
  }
}

}  // namespace

OrvantSessionManager::OrvantSessionManager() : sessions(sessionMemory()) {}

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
  auto session = std::allocate_shared<OrvantSession>(std::pmr::polymorphic_allocator<OrvantSession>(sessionMemory()),
                                                     std::move(ID), sessionMemory());
  sessions.emplace(session->ID, session);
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
  std::unique_ptr<platform::http::Finisher> finish;
  auto* detacher = dynamic_cast<platform::http::Detacher*>(&w);
  bool detached = detacher != nullptr && detacher->Detach(finish);
  co_await ServeHTTP(std::move(up.conn), std::move(finish), detached);
}

boost::asio::awaitable<void> OrvantSessionManager::ServeHTTP(std::shared_ptr<websocket::Conn> conn,
                                                             std::unique_ptr<platform::http::Finisher> finish,
                                                             bool detached) {
  for (;;) {
    // Declared inside the loop, so that no payload is held while waiting for the next message.
    websocket::ReadResult in;
    if (detached) {
      in = co_await conn->TryReadMessage();
    } else {
      in = co_await conn->ReadMessage();
    }
    if (in.wouldBlock) {
      resumeWhenReadable(std::move(conn), std::move(finish));
      co_return;
    }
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
  if (finish) finish->Finish();
  trimSoon(conn->Executor());
}

void OrvantSessionManager::resumeWhenReadable(std::shared_ptr<websocket::Conn> conn,
                                              std::unique_ptr<platform::http::Finisher> finish) {
  websocket::Conn& c = *conn;
  auto resume = [this, conn = std::move(conn), finish = std::move(finish)](platform::http::ErrorCode) mutable {
    auto ex = conn->Executor();
    boost::asio::co_spawn(ex, ServeHTTP(std::move(conn), std::move(finish), true), [](std::exception_ptr e) {
      if (e) platform::log::Println(kLoopFailed, describe(e));
    });
  };
  c.AsyncWaitReadable(boost::asio::bind_allocator(exactAllocator<void>(), std::move(resume)));
}

}  // namespace orvantserver
