// The close watch: notices a client that goes away while its request's handler runs.
#pragma once

#include <coroutine>
#include <utility>

#include "platform/http/handler/errors.hpp"
#include "platform/http/handler/request.hpp"
#include "platform/net/errors.hpp"
#include "platform/net/socket.hpp"

namespace platform::http {

// Watches a connection while a handler runs, once the request body has been read: a client that
// closes, resets or shuts down its sending side fires the running request's cancellation
// signal. The watch is a readiness wait, so that the idle wait for the next request can take it
// over; what made the socket readable is looked at, with a peek that leaves the bytes of a next
// request in place, only while the handler still runs.
class CloseWatch {
 public:
  explicit CloseWatch(net::Socket& socket) : socket(socket) {}
  CloseWatch(const CloseWatch&) = delete;
  CloseWatch& operator=(const CloseWatch&) = delete;

  // A new request: what the last one's watch saw of the next request no longer holds.
  void Next() { peekSawData = false; }
  // The handler runs with ctx as its request's signal, until Returned.
  void Running(Context& ctx) { signal = &ctx; }
  void Returned() { signal = nullptr; }
  // Fires the signal of the request whose handler runs, if one does.
  void CancelRunning() {
    if (signal != nullptr) signal->Cancel(MakeErrorCode(ServerError::kCanceled));
  }

  // Starts watching, unless the watch is armed already or has seen what it looks for; the
  // caller sees to it that no bytes of the client wait unread and that the socket is the
  // server's still.
  void Arm();
  void Disarm() { watch.Disarm(); }
  bool Armed() const { return watch.Armed(); }
  // The client went away while a handler ran.
  bool ClientGone() const { return clientGone; }

  // The idle wait for the next request while the watch is armed: it takes the watch over and
  // is resumed by its firing, with the socket's error.
  struct IdleWait {
    CloseWatch& w;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) { w.idleWaiter = h; }
    ErrorCode await_resume() {
      return std::exchange(w.idleFailed, false) ? net::MakeErrorCode(net::NetError::kCanceled) : ErrorCode{};
    }
  };
  IdleWait TakeOver() { return IdleWait{*this}; }

 private:
  static void onWatch(void* owner, std::error_code ec) { static_cast<CloseWatch*>(owner)->fired(ec); }
  void fired(ErrorCode ec);

  net::Socket& socket;
  net::ReadableWatch watch;
  Context* signal = nullptr;  // while a handler runs: its request's
  std::coroutine_handle<> idleWaiter;
  bool peekSawData = false, clientGone = false;
  // The watch fired for the idle wait with an error; it fires with none or NetError::kCanceled.
  bool idleFailed = false;
};

}  // namespace platform::http
