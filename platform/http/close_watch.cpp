#include "platform/http/close_watch.hpp"

#include <sys/socket.h>

#include <cerrno>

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
  char byte;
  ssize_t n = ::recv(socket.Fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) {
    peekSawData = true;
    return;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    socket.GetLoop()->SetReadReady(socket.Slot(), false);
    Arm();
    return;
  }
  clientGone = true;
  signal->Cancel(MakeErrorCode(ServerError::kCanceled));
}

}  // namespace platform::http
