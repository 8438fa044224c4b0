// Moving bytes from one socket to another inside the kernel (splice(2)) through a pipe: a large
// body relayed as it is never passes through user space, and each piece costs two system calls
// instead of a read and the writes of what it read.
#pragma once

#include <cstddef>
#include <system_error>

#include "platform/net/socket.hpp"

namespace platform::net {

// A non-blocking pipe and the count of the bytes it holds. splice(2) has no MSG_NOSIGNAL: a
// splice into a socket whose peer has gone raises SIGPIPE, so a process that splices ignores
// that signal, as the server does from its start, and gets EPIPE instead.
class Pipe {
 public:
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe();

  // Makes the pipe through sys (the loop's, Loop::Sys), asking for room of about this many bytes
  // (the system may give less). Once only.
  std::error_code Open(System& sys, std::size_t room);
  bool IsOpen() const { return readEnd >= 0; }
  std::size_t Held() const { return held; }

 private:
  friend class SpliceInOp;
  friend class SpliceOutOp;
  System* sys = nullptr;
  int readEnd = -1;
  int writeEnd = -1;
  std::size_t held = 0;
};

// Moves what the socket has, up to max bytes, into an empty pipe, waiting for the first byte:
// the count, or NetError::kEof at the end of the stream, or the system's error. Spends the
// turn's budget like reads of 64 KiB for what it moved.
class SpliceInOp : Op {
 public:
  SpliceInOp(Socket& s, Pipe& p, std::size_t max) : s(s), p(p), max(max) {}
  bool await_ready() { return attempt(); }
  bool await_suspend(std::coroutine_handle<> h);
  IoResult await_resume() noexcept { return err ? IoResult{0, err} : result; }

 private:
  bool attempt();
  static bool again(Op& op) { return static_cast<SpliceInOp&>(op).attempt(); }
  Socket& s;
  Pipe& p;
  std::size_t max;
  IoResult result;
};

// Moves every byte the pipe holds into the socket, waiting while its send buffer is full. Spends
// the turn's budget like writes of 64 KiB.
class SpliceOutOp : Op {
 public:
  SpliceOutOp(Pipe& p, Socket& s) : p(p), s(s) {}
  bool await_ready() { return attempt(); }
  bool await_suspend(std::coroutine_handle<> h);
  std::error_code await_resume() noexcept { return err ? err : failure; }

 private:
  bool attempt();
  static bool again(Op& op) { return static_cast<SpliceOutOp&>(op).attempt(); }
  Pipe& p;
  Socket& s;
  std::error_code failure;
};

inline SpliceInOp SpliceIn(Socket& from, Pipe& p, std::size_t max) { return SpliceInOp(from, p, max); }
inline SpliceOutOp SpliceOut(Pipe& p, Socket& to) { return SpliceOutOp(p, to); }

}  // namespace platform::net
