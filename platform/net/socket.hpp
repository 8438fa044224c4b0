#pragma once

#include <sys/socket.h>

#include <chrono>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <system_error>

#include "platform/net/errors.hpp"
#include "platform/net/loop.hpp"

namespace platform::net {

// A non-blocking stream socket registered with one loop. Every operation is tried at once and
// waits on the loop only when the descriptor is not ready; a read or write that comes back
// short marks the direction not ready (epoll(7): the space is exhausted), so the next one waits
// for the loop's edge without a system call that would fail with EAGAIN. Owns its descriptor:
// the destructor closes it, and operations still parked are resumed with NetError::kCanceled.
// Each read, write or accept that moves bytes spends one of its turn's budget (Loop::kTurnBudget);
// once it is spent, an operation that could complete at once goes back to the loop's queue, and
// ReadNow reports EAGAIN without a system call, leaving the descriptor marked ready.
// The loop's thread only; at most one read and one write may be pending at a time.
class Socket {
 public:
  Socket() = default;
  // Takes fd, which must be non-blocking, and registers it with loop. On failure the socket is
  // closed and err says why.
  Socket(Loop& loop, int fd, std::error_code& err);
  // Registers fd as the exclusive kind (Loop::Register); on failure fd is left open.
  struct Shared {};
  Socket(Loop& loop, int fd, Shared, std::error_code& err);
  Socket(Socket&& o) noexcept;
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { Close(); }

  bool IsOpen() const { return fd >= 0; }
  int Fd() const { return fd; }
  Loop* GetLoop() const { return loop; }
  std::uint32_t Slot() const { return slot; }

  class ReadOp;
  class WriteOp;
  class ReadableOp;
  class ConnectOp;

  // Reads what is there into buf, waiting for the first byte: the count, or NetError::kEof at
  // the end of the stream, or the system's error.
  ReadOp Read(std::span<char> buf);
  // Writes every byte of a, then of b.
  WriteOp WriteAll(std::string_view a, std::string_view b = {});
  // Waits until the socket is readable (bytes, the end of the stream or an error) without
  // reading; at once when it has not been read to EAGAIN since it was last seen ready.
  ReadableOp WaitReadable();
  // Completes a connect that returned EINPROGRESS: the connect's own error, if any.
  ConnectOp FinishConnect();

  // Reads without waiting: the count, 0 with NetError::kEof, or 0 with EAGAIN (also when the
  // turn's budget is spent).
  IoResult ReadNow(std::span<char> buf);
  // What a read would find now, without taking it. kNothing also tells the loop that the next
  // read must wait for an edge.
  enum class Pending { kNothing, kBytes, kEnd };  // kEnd: end of stream or an error
  Pending Peek();

  // Resumes the pending operations with NetError::kCanceled; the socket stays open.
  void Cancel();
  // Unregisters and closes. Idempotent.
  void Close();
  // Unregisters and hands the descriptor to the caller, for a socket that moves to another loop.
  int Release();
  // Lets go of the descriptor without closing it and without touching the epoll set: it has
  // moved to another loop already (Loop::Detach).
  void Disown();

 private:
  Loop* loop = nullptr;
  int fd = -1;
  std::uint32_t slot = 0;
};

class Socket::ReadOp : Op {
 public:
  ReadOp(Socket& s, std::span<char> buf) : s(s), buf(buf) {}
  bool await_ready() { return attempt(); }
  bool await_suspend(std::coroutine_handle<> h);
  IoResult await_resume() noexcept { return err ? IoResult{0, err} : result; }

 private:
  bool attempt();
  static bool again(Op& op) { return static_cast<ReadOp&>(op).attempt(); }
  Socket& s;
  std::span<char> buf;
  IoResult result;
};

class Socket::WriteOp : Op {
 public:
  WriteOp(Socket& s, std::string_view a, std::string_view b) : s(s), a(a), b(b) {}
  bool await_ready() { return attempt(); }
  bool await_suspend(std::coroutine_handle<> h);
  std::error_code await_resume() noexcept { return err ? err : failure; }

 private:
  bool attempt();
  static bool again(Op& op) { return static_cast<WriteOp&>(op).attempt(); }
  Socket& s;
  std::string_view a, b;
  std::error_code failure;
};

class Socket::ReadableOp : Op {
 public:
  explicit ReadableOp(Socket& s) : s(s) {}
  bool await_ready() { return !s.IsOpen() || (s.loop->ReadReady(s.slot) && !s.loop->Spent()); }
  bool await_suspend(std::coroutine_handle<> h);
  std::error_code await_resume() noexcept { return s.IsOpen() ? err : MakeErrorCode(NetError::kCanceled); }

 private:
  static bool again(Op&) { return true; }
  Socket& s;
};

class Socket::ConnectOp : Op {
 public:
  explicit ConnectOp(Socket& s) : s(s) {}
  bool await_ready() { return !s.IsOpen(); }
  bool await_suspend(std::coroutine_handle<> h);
  std::error_code await_resume() noexcept;

 private:
  static bool again(Op&) { return true; }
  Socket& s;
};

// Waits for a socket to become readable without a coroutine: what an idle connection holds
// while it waits is this watch (its owner's member) and the socket, no frame. The callback runs
// on the loop's thread once bytes, the end of the stream or an error are there (err empty), or
// when the socket is cancelled or closed (NetError::kCanceled); it may arm the watch again or
// destroy its owner. Destroying an armed watch disarms it.
class ReadableWatch : Op {
 public:
  using Callback = void (*)(void* owner, std::error_code err);

  // Arms the watch on s. False when s is readable already (or closed): nothing is armed, and
  // the caller reads now.
  bool Arm(Socket& s, Callback fn, void* owner);
  bool Armed() const { return state != State::kIdle; }
  // Takes the watch back without firing it.
  void Disarm() {
    if (Armed()) loop->Forget(*this);
  }

 private:
  static bool again(Op&) { return true; }
  static void fire(Op& op);
  Callback callback = nullptr;
  void* owner = nullptr;
};

inline Socket::ReadOp Socket::Read(std::span<char> buf) { return ReadOp(*this, buf); }
inline Socket::WriteOp Socket::WriteAll(std::string_view a, std::string_view b) { return WriteOp(*this, a, b); }
inline Socket::ReadableOp Socket::WaitReadable() { return ReadableOp(*this); }
inline Socket::ConnectOp Socket::FinishConnect() { return ConnectOp(*this); }

// Accepts connections from a listening socket without blocking, waiting on its loop when none
// is queued. Several loops may each have an Acceptor of the same listening socket: a new
// connection wakes one of those that wait.
class Acceptor {
 public:
  // Watches the listening descriptor fd, which stays the caller's to close after Close; it is
  // made non-blocking here.
  Acceptor(Loop& loop, int fd, std::error_code& err);
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;
  ~Acceptor() { Close(); }

  class AcceptOp;
  struct Accepted {
    int fd = -1;  // non-blocking, close-on-exec; the caller's
    std::error_code err;
    sockaddr_storage peer{};  // the peer's address, from the accept itself
    // When the accept was made (the loop's clock): for a success when its call began, for a
    // failure when it ended. A loop may be preempted between its call and its look at the clock,
    // so only a success whose call began after a failure was seen is known to come after it.
    System::TimePoint at{};
  };
  AcceptOp Accept();
  // Stops watching; a pending Accept ends with NetError::kCanceled. Idempotent.
  void Close() { (void)socket.Release(); }

 private:
  Socket socket;
};

class Acceptor::AcceptOp : Op {
 public:
  explicit AcceptOp(Socket& s) : s(s) {}
  bool await_ready() { return attempt(); }
  bool await_suspend(std::coroutine_handle<> h);
  Accepted await_resume() noexcept { return err ? Accepted{-1, err, {}} : result; }

 private:
  bool attempt();
  static bool again(Op& op) { return static_cast<AcceptOp&>(op).attempt(); }
  Socket& s;
  Accepted result;
};

inline Acceptor::AcceptOp Acceptor::Accept() { return AcceptOp(socket); }

}  // namespace platform::net
