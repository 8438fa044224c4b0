// Arming the close watch and what its firing means.
#include "platform/http/server/close_watch.hpp"

namespace platform::http {

void CloseWatch::Arm() {
  if (watch.Armed() || peekSawData || clientGone || !socket.IsOpen()) return;
  // Seen readable already: look at once.
  if (!watch.Arm(socket, &CloseWatch::onWatch, this)) fired({});
}

void CloseWatch::fired(ErrorCode ec) {
  if (idleWaiter) {
    idleFailed = static_cast<bool>(ec);
    std::exchange(idleWaiter, {}).resume();
    return;
  }
  if (ec) return;
  // Once the handler has returned, the next request or the end of the stream is the idle
  // wait's to read.
  if (signal == nullptr) return;
  switch (socket.Peek()) {
    case net::Socket::Pending::kBytes: peekSawData = true; return;
    case net::Socket::Pending::kNothing: Arm(); return;
    case net::Socket::Pending::kEnd: break;
  }
  clientGone = true;
  signal->Cancel(MakeErrorCode(ServerError::kCanceled));
}

}  // namespace platform::http
