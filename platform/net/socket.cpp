/*
 * Implements the awaitable socket operations on top of the loop's readiness flags. Reads, writes
 * and accepts try their system call in await_ready; if that cannot finish, await_suspend stores
 * the coroutine handle and a retry function and hands the operation to the loop. The flags, kept
 * by the loop under the socket's slot, are the state these operations share: a call that finds the
 * descriptor exhausted clears one, and later attempts test it before going to the system. An fd of
 * -1 means closed, and operations check for it before they use the loop pointer, which may be null
 * by then.
 */
#include "platform/net/socket.hpp"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

namespace platform::net {
namespace {

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace

Socket::Socket(Loop& l, int f, std::error_code& err) : loop(&l), fd(f) {
  err = loop->Register(fd, slot);
  if (err) {
    loop->Sys().Close(fd);
    // The destructor still runs after a failed registration; -1 keeps it from closing the same
    // number twice.
    fd = -1;
  }
}

Socket::Socket(Loop& l, int f, Shared, std::error_code& err) : loop(&l), fd(f) {
  err = loop->Register(fd, slot, true);
  if (err) fd = -1;
}

// Operations hold a reference to the Socket object, not to its descriptor, so one still parked on
// o does not follow the move: it finds o closed.
Socket::Socket(Socket&& o) noexcept : loop(std::exchange(o.loop, nullptr)), fd(std::exchange(o.fd, -1)), slot(o.slot) {}

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    Close();
    loop = std::exchange(o.loop, nullptr);
    fd = std::exchange(o.fd, -1);
    slot = o.slot;
  }
  return *this;
}

void Socket::Cancel() {
  if (fd >= 0) loop->CancelOps(slot);
}

void Socket::Close() {
  if (fd < 0) return;
  // Closing the descriptor takes it out of the epoll set as well: it is never shared.
  loop->Unregister(-1, slot);
  loop->Sys().Close(fd);
  fd = -1;
}

void Socket::Disown() {
  if (fd < 0) return;
  loop->Unregister(-1, slot);
  fd = -1;
}

int Socket::Release() {
  if (fd < 0) return -1;
  // Unlike Close, this passes the real descriptor: it stays open, so no close will take it out of
  // the epoll set.
  loop->Unregister(fd, slot);
  return std::exchange(fd, -1);
}

IoResult Socket::ReadNow(std::span<char> buf) {
  if (loop->Spent()) return {0, SystemError(EAGAIN)};
  for (;;) {
    ssize_t n = loop->Sys().Recv(fd, buf.data(), buf.size(), 0);
    if (n > 0) {
      loop->Spend();
      // A short count means the buffer was drained: 40 bytes into a buffer of 100 clears the flag,
      // while a full 100 leaves it set because more may be waiting.
      if (static_cast<std::size_t>(n) < buf.size()) loop->SetReadReady(slot, false);
      return {static_cast<std::size_t>(n), {}};
    }
    // A read into an empty buffer also returns 0, which says nothing about the end of the stream.
    if (n == 0) return {0, buf.empty() ? std::error_code{} : MakeErrorCode(NetError::kEof)};
    if (errno == EINTR) continue;
    if (wouldBlock(errno)) loop->SetReadReady(slot, false);
    return {0, SystemError(errno)};
  }
}

Socket::Pending Socket::Peek() {
  char byte;
  ssize_t n;
  do {
    n = loop->Sys().Recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) return Pending::kBytes;
  if (n < 0 && wouldBlock(errno)) {
    loop->SetReadReady(slot, false);
    return Pending::kNothing;
  }
  return Pending::kEnd;
}

bool Socket::ReadOp::attempt() {
  if (!s.IsOpen()) {
    result = {0, MakeErrorCode(NetError::kCanceled)};
    return true;
  }
  if (!s.loop->ReadReady(s.slot)) return false;
  result = s.ReadNow(buf);
  return !WouldBlock(result.err);
}

bool Socket::ReadOp::await_suspend(std::coroutine_handle<> h) {
  handle = h;
  retry = &again;
  return s.loop->Suspend(s.slot, *this, false);
}

bool Socket::WriteOp::attempt() {
  if (!s.IsOpen()) {
    failure = MakeErrorCode(NetError::kCanceled);
    return true;
  }
  for (;;) {
    // Once a is used up, b takes its place, so a retry always resumes at the front of a. Two empty
    // views finish here without a system call, even on a spent budget.
    if (a.empty()) std::swap(a, b);
    if (a.empty()) return true;
    if (s.loop->Spent()) return false;
    std::array<iovec, 2> iov{iovec{const_cast<char*>(a.data()), a.size()},
                             iovec{const_cast<char*>(b.data()), b.size()}};
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = b.empty() ? 1 : 2;
    ssize_t n = s.loop->Sys().SendMsg(s.fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (wouldBlock(errno)) {
        s.loop->SetWriteReady(s.slot, false);
        return false;
      }
      failure = SystemError(errno);
      return true;
    }
    s.loop->Spend();
    auto sent = static_cast<std::size_t>(n);
    // With 7 bytes in a and 5 in b, a count of 9 drops 2 from b and empties a; a count of 4 leaves
    // 3 in a and b whole. b must be trimmed first, while a still has its size.
    if (sent >= a.size()) {
      b.remove_prefix(sent - a.size());
      a = {};
    } else {
      a.remove_prefix(sent);
    }
    if (a.empty() && b.empty()) return true;
    // Short: the send buffer is full, so the rest waits for the loop's edge.
    s.loop->SetWriteReady(s.slot, false);
    return false;
  }
}

bool Socket::WriteOp::await_suspend(std::coroutine_handle<> h) {
  handle = h;
  retry = &again;
  return s.loop->Suspend(s.slot, *this, true);
}

bool Socket::ReadableOp::await_suspend(std::coroutine_handle<> h) {
  handle = h;
  retry = &again;
  // The bytes are already there, so parking could wait for an edge that never comes; yielding
  // queues the operation instead.
  if (s.loop->ReadReady(s.slot) && s.loop->Spent()) {
    s.loop->Yield(s.slot, *this, false);
    return true;
  }
  return s.loop->ParkRead(s.slot, *this);
}

bool Socket::ConnectOp::await_suspend(std::coroutine_handle<> h) {
  handle = h;
  retry = &again;
  // A connect in progress is not writable yet, whatever the loop saw of the descriptor before.
  s.loop->SetWriteReady(s.slot, false);
  return s.loop->ParkWrite(s.slot, *this);
}

std::error_code Socket::ConnectOp::await_resume() noexcept {
  // A cancel is reported before SO_ERROR is read, since the connect may still be in progress and
  // show no error.
  if (err) return err;
  if (!s.IsOpen()) return MakeErrorCode(NetError::kCanceled);
  int soError = 0;
  socklen_t len = sizeof soError;
  if (s.loop->Sys().GetOption(s.fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) soError = errno;
  return soError ? SystemError(soError) : std::error_code{};
}

bool ReadableWatch::Arm(Socket& s, Callback fn, void* o) {
  if (!s.IsOpen()) return false;
  callback = fn;
  owner = o;
  retry = &again;
  done = &fire;
  err = {};
  Loop& l = *s.GetLoop();
  if (l.ReadReady(s.Slot()) && l.Spent()) {
    l.Yield(s.Slot(), *this, false);
    return true;
  }
  return l.ParkRead(s.Slot(), *this);
}

void ReadableWatch::fire(Op& op) {
  auto& w = static_cast<ReadableWatch&>(op);
  // The error is taken out first because the callback may destroy the owner and this watch with
  // it; nothing may touch w after the call.
  std::error_code e = std::exchange(w.err, {});
  w.callback(w.owner, e);
}

Acceptor::Acceptor(Loop& loop, int fd, std::error_code& err) {
  System& sys = loop.Sys();
  // The current flags are read first so that setting O_NONBLOCK keeps the others. On failure the
  // socket stays closed, and Accept then reports kCanceled.
  int flags = sys.Control(fd, F_GETFL, 0);
  if (flags < 0 || sys.Control(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    err = SystemError(errno);
    return;
  }
  socket = Socket(loop, fd, Socket::Shared{}, err);
}

bool Acceptor::AcceptOp::attempt() {
  if (!s.IsOpen()) {
    result = {-1, MakeErrorCode(NetError::kCanceled)};
    return true;
  }
  if (!s.GetLoop()->ReadReady(s.Slot()) || s.GetLoop()->Spent()) return false;
  for (;;) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    // Taken inside the loop so that a retry after EINTR gets a fresh start time.
    auto began = s.GetLoop()->Now();
    int fd = s.GetLoop()->Sys().Accept(s.Fd(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      s.GetLoop()->Spend();
      result = {fd, {}, peer, began};
      return true;
    }
    if (errno == EINTR) continue;
    if (wouldBlock(errno)) {
      s.GetLoop()->SetReadReady(s.Slot(), false);
      return false;
    }
    result = {-1, SystemError(errno), {}, s.GetLoop()->Now()};
    return true;
  }
}

bool Acceptor::AcceptOp::await_suspend(std::coroutine_handle<> h) {
  handle = h;
  retry = &again;
  return s.GetLoop()->Suspend(s.Slot(), *this, false);
}

}  // namespace platform::net
