#include "platform/net/splice.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/net/faults.hpp"

namespace platform::net {
namespace {

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// A splice may move far more than a read does; it spends a completion per read's worth of bytes,
// so that a turn moves about as much as one of reads would.
constexpr std::size_t kBytesPerCompletion = 64 * 1024;

void spendFor(Loop& loop, std::size_t moved) {
  for (std::size_t n = 0; n < moved; n += kBytesPerCompletion) loop.Spend();
}

// splice(2) has no MSG_NOSIGNAL: a write to a peer that has gone raises SIGPIPE, which would end
// the process. While any pipe is open on a thread the signal is held back there, and one that
// was raised is taken back before the thread's mask is restored.
struct pipeSignalHold {
  int pipes = 0;
  bool raised = false;
  sigset_t old{};
};
thread_local pipeSignalHold signalHold;

sigset_t pipeSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}

void holdPipeSignal() {
  if (signalHold.pipes++ > 0) return;
  sigset_t set = pipeSignal();
  pthread_sigmask(SIG_BLOCK, &set, &signalHold.old);
  signalHold.raised = false;
}

void releasePipeSignal() {
  if (--signalHold.pipes > 0) return;
  sigset_t set = pipeSignal();
  if (signalHold.raised) {
    timespec none{};
    while (sigtimedwait(&set, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &signalHold.old, nullptr);
}

}  // namespace

Pipe::~Pipe() {
  if (readEnd < 0) return;
  ::close(readEnd);
  ::close(writeEnd);
  releasePipeSignal();
}

std::error_code Pipe::Open(std::size_t room) {
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return SystemError(errno);
  holdPipeSignal();
  readEnd = fds[0];
  writeEnd = fds[1];
  held = 0;
  // A larger pipe moves more per call; the default room stays when the system refuses.
  (void)::fcntl(writeEnd, F_SETPIPE_SZ, static_cast<int>(room));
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
  if (int injected = FailNth::Take(kFaultRead)) {
    result = {0, SystemError(injected)};
    return true;
  }
  for (;;) {
    ssize_t n = ::splice(s.Fd(), nullptr, p.writeEnd, nullptr, max, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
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
    if (int injected = FailNth::Take(kFaultWrite)) {
      failure = SystemError(injected);
      return true;
    }
    ssize_t n = ::splice(p.readEnd, nullptr, s.Fd(), nullptr, p.held, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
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
    int err = n < 0 ? errno : EPIPE;
    if (err == EPIPE) signalHold.raised = true;
    failure = SystemError(err);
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
