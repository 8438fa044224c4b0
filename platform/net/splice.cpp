#include "platform/net/splice.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform::net {
namespace {

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// A splice may move far more than a read does; it spends a completion per read's worth of bytes,
// so that a turn moves about as much as one of reads would.
constexpr std::size_t kBytesPerCompletion = 64 * 1024;

void spendFor(Loop& loop, std::size_t moved) {
  for (std::size_t n = 0; n < moved; n += kBytesPerCompletion) loop.Spend();
}

}  // namespace

Pipe::~Pipe() {
  if (readEnd < 0) return;
  sys->Close(readEnd);
  sys->Close(writeEnd);
}

std::error_code Pipe::Open(System& s, std::size_t room) {
  sys = &s;
  int fds[2];
  if (sys->Pipe(fds, O_NONBLOCK | O_CLOEXEC) != 0) return SystemError(errno);
  readEnd = fds[0];
  writeEnd = fds[1];
  held = 0;
  // A larger pipe moves more per call; the default room stays when the system refuses.
  (void)sys->Control(writeEnd, F_SETPIPE_SZ, static_cast<int>(room));
  return {};
}

// A splice that comes back short says nothing of what is left (the pipe may have run out of
// slots first), so only EAGAIN marks a side not ready.
bool SpliceInOp::attempt() {
  if (!s.IsOpen()) {
    result = {0, MakeErrorCode(NetError::kCanceled)};
    return true;
  }
  Loop& loop = *s.GetLoop();
  if (!loop.ReadReady(s.Slot()) || loop.Spent()) return false;
  for (;;) {
    ssize_t n = loop.Sys().Splice(s.Fd(), p.writeEnd, max, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) {
      spendFor(loop, static_cast<std::size_t>(n));
      p.held += static_cast<std::size_t>(n);
      result = {static_cast<std::size_t>(n), {}};
      return true;
    }
    if (n == 0) {
      result = {0, MakeErrorCode(NetError::kEof)};
      return true;
    }
    if (errno == EINTR) continue;
    if (wouldBlock(errno)) {
      loop.SetReadReady(s.Slot(), false);
      return false;
    }
    result = {0, SystemError(errno)};
    return true;
  }
}

bool SpliceInOp::await_suspend(std::coroutine_handle<> h) {
  handle = h;
  retry = &again;
  return s.GetLoop()->Suspend(s.Slot(), *this, false);
}

bool SpliceOutOp::attempt() {
  if (!s.IsOpen()) {
    failure = MakeErrorCode(NetError::kCanceled);
    return true;
  }
  Loop& loop = *s.GetLoop();
  if (p.held == 0) return true;
  if (!loop.WriteReady(s.Slot())) return false;
  while (p.held > 0) {
    if (loop.Spent()) return false;
    ssize_t n = loop.Sys().Splice(p.readEnd, s.Fd(), p.held, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) {
      spendFor(loop, static_cast<std::size_t>(n));
      p.held -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && wouldBlock(errno)) {
      loop.SetWriteReady(s.Slot(), false);
      return false;
    }
    failure = SystemError(n < 0 ? errno : EPIPE);
    return true;
  }
  return true;
}

bool SpliceOutOp::await_suspend(std::coroutine_handle<> h) {
  handle = h;
  retry = &again;
  return s.GetLoop()->Suspend(s.Slot(), *this, true);
}

}  // namespace platform::net
