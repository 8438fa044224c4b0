// The one door between the loop and the kernel: every system call the loop and its sockets make,
// and the clock of its timers.
#pragma once

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>

namespace platform::net {

// A loop is given one System and makes every system call through it; its sockets, timers and
// the code that runs on it reach it through the loop (Loop::Sys). The record writer reads its
// times here too, so that one clock serves the whole process. Real() hands each call to the
// kernel inline, with no virtual call; a test's system (platform/testing) overrides the hooks
// below to fail chosen calls or to move time by hand, and calls the base hook for the real call.
// Each call returns what the kernel's does, with its error in errno. A system is shared by every
// loop made on it, so its hooks may be called from many threads at once.
class System {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;
  using WallClock = std::chrono::system_clock;
  // To the millisecond, as records show it, which spans every year they can show.
  using WallTime = std::chrono::sys_time<std::chrono::milliseconds>;

  System(const System&) = delete;
  System& operator=(const System&) = delete;
  virtual ~System() = default;

  // The kernel's calls and the steady clock.
  static System& Real();

  // The time timers fire by.
  TimePoint Now() const { return real ? Clock::now() : now(); }
  // The time of day, for what records show.
  WallTime WallNow() const { return real ? std::chrono::floor<WallTime::duration>(WallClock::now()) : wallNow(); }
  // Whether time moves only when the test moves it: a loop on such a clock arms no timerfd and
  // fires what came due when told (Loop::ClockMoved).
  bool ManualClock() const { return manualClock; }

  int Socket(int domain, int type, int protocol) {
    return real ? ::socket(domain, type, protocol) : socket(domain, type, protocol);
  }
  int Connect(int fd, const sockaddr* addr, socklen_t len) {
    return real ? ::connect(fd, addr, len) : connect(fd, addr, len);
  }
  int Accept(int fd, sockaddr* addr, socklen_t* len, int flags) {
    return real ? ::accept4(fd, addr, len, flags) : accept(fd, addr, len, flags);
  }
  // The reads and writes of sockets go to the kernel without libc's wrappers, which switch
  // thread cancellation on and off around each call: no thread of this process is cancelled.
  ssize_t Recv(int fd, void* buf, std::size_t n, int flags) {
    return real ? ::syscall(SYS_recvfrom, fd, buf, n, flags, nullptr, nullptr) : recv(fd, buf, n, flags);
  }
  // A gathering write (writev with flags).
  ssize_t SendMsg(int fd, const msghdr* msg, int flags) {
    return real ? ::syscall(SYS_sendmsg, fd, msg, flags) : sendMsg(fd, msg, flags);
  }
  ssize_t Send(int fd, const void* buf, std::size_t n, int flags) {
    return real ? ::syscall(SYS_sendto, fd, buf, n, flags, nullptr, 0) : send(fd, buf, n, flags);
  }
  ssize_t Splice(int in, int out, std::size_t n, unsigned flags) {
    return real ? ::splice(in, nullptr, out, nullptr, n, flags) : splice(in, out, n, flags);
  }
  int Pipe(int fds[2], int flags) { return real ? ::pipe2(fds, flags) : pipe(fds, flags); }
  int SetOption(int fd, int level, int name, const void* value, socklen_t len) {
    return real ? ::setsockopt(fd, level, name, value, len) : setOption(fd, level, name, value, len);
  }
  int GetOption(int fd, int level, int name, void* value, socklen_t* len) {
    return real ? ::getsockopt(fd, level, name, value, len) : getOption(fd, level, name, value, len);
  }
  int Shutdown(int fd, int how) { return real ? ::shutdown(fd, how) : shutdown(fd, how); }
  // fcntl with an int argument (F_GETFL, F_SETFL, F_SETPIPE_SZ).
  int Control(int fd, int cmd, int arg) { return real ? ::fcntl(fd, cmd, arg) : control(fd, cmd, arg); }
  int Close(int fd) { return real ? ::close(fd) : close(fd); }
  int EpollCtl(int epfd, int op, int fd, epoll_event* ev) {
    return real ? ::epoll_ctl(epfd, op, fd, ev) : epollCtl(epfd, op, fd, ev);
  }
  // Directly, as Recv: a wait with no signal mask is epoll_wait's.
  int EpollWait(int epfd, epoll_event* events, int max, int timeoutMs) {
    return real ? static_cast<int>(::syscall(SYS_epoll_pwait, epfd, events, max, timeoutMs, nullptr, kSigSetBytes))
                : epollWait(epfd, events, max, timeoutMs);
  }
  // The loop's own descriptors: its epoll set, its timerfd and the eventfd that wakes it, and
  // the reads and writes of their counters.
  int EpollCreate(int flags) { return real ? ::epoll_create1(flags) : epollCreate(flags); }
  int TimerCreate(int flags) { return real ? ::timerfd_create(CLOCK_MONOTONIC, flags) : timerCreate(flags); }
  int TimerSet(int fd, int flags, const itimerspec* when) {
    return real ? ::timerfd_settime(fd, flags, when, nullptr) : timerSet(fd, flags, when);
  }
  int EventCreate(unsigned initial, int flags) {
    return real ? ::eventfd(initial, flags) : eventCreate(initial, flags);
  }
  ssize_t Read(int fd, void* buf, std::size_t n) { return real ? ::read(fd, buf, n) : read(fd, buf, n); }
  ssize_t Write(int fd, const void* buf, std::size_t n) { return real ? ::write(fd, buf, n) : write(fd, buf, n); }

 protected:
  explicit System(bool manualClock) : real(false), manualClock(manualClock) {}

  // The hooks of a test's system; each does the kernel's call unless overridden.
  virtual TimePoint now() const { return Clock::now(); }
  virtual WallTime wallNow() const { return std::chrono::floor<WallTime::duration>(WallClock::now()); }
  virtual int socket(int domain, int type, int protocol);
  virtual int connect(int fd, const sockaddr* addr, socklen_t len);
  virtual int accept(int fd, sockaddr* addr, socklen_t* len, int flags);
  virtual ssize_t recv(int fd, void* buf, std::size_t n, int flags);
  virtual ssize_t sendMsg(int fd, const msghdr* msg, int flags);
  virtual ssize_t send(int fd, const void* buf, std::size_t n, int flags);
  virtual ssize_t splice(int in, int out, std::size_t n, unsigned flags);
  virtual int pipe(int fds[2], int flags);
  virtual int setOption(int fd, int level, int name, const void* value, socklen_t len);
  virtual int getOption(int fd, int level, int name, void* value, socklen_t* len);
  virtual int shutdown(int fd, int how);
  virtual int control(int fd, int cmd, int arg);
  virtual int close(int fd);
  virtual int epollCtl(int epfd, int op, int fd, epoll_event* ev);
  virtual int epollWait(int epfd, epoll_event* events, int max, int timeoutMs);
  virtual int epollCreate(int flags);
  virtual int timerCreate(int flags);
  virtual int timerSet(int fd, int flags, const itimerspec* when);
  virtual int eventCreate(unsigned initial, int flags);
  virtual ssize_t read(int fd, void* buf, std::size_t n);
  virtual ssize_t write(int fd, const void* buf, std::size_t n);

 private:
  static constexpr std::size_t kSigSetBytes = 8;  // the kernel's sigset_t, which epoll_pwait checks
  struct RealTag {};
  explicit System(RealTag) : real(true), manualClock(false) {}

  const bool real;
  const bool manualClock;
};

}  // namespace platform::net
