#pragma once

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <set>

#include "platform/base/mutex.hpp"
#include "platform/net/system.hpp"

namespace platform::testing {

// The system of a test's loops: the kernel's calls, except that while a countdown is armed the
// Nth call of the chosen kinds, counted across every thread, fails with the chosen error instead
// of being made; and, when made with a clock by hand, time that moves only by Advance. A test
// walks N up from 1 until an exchange no longer meets the failure, and so runs every error path
// of that exchange once. Closing is never failed. It also counts the sockets and pipes made
// through it that are still open, so that a test sees what a failure left behind.
class TestSystem final : public net::System {
 public:
  enum Kind : unsigned {
    kAccept = 1,
    kConnect = 2,
    kRead = 4,   // recv, peeks included
    kWrite = 8,  // sendmsg and send
    kSplice = 16,
    kSocket = 32,     // socket and pipe2
    kOption = 64,     // setsockopt and getsockopt
    kRegister = 128,  // epoll_ctl adding a descriptor
    kShutdown = 256,
  };
  struct ClockByHand {};

  TestSystem() : System(false) {}
  explicit TestSystem(ClockByHand) : System(true) {}

  // Fails the nth call (1 for the first) of kinds, counted from now, and the count - 1 calls of
  // those kinds after it, with err. Up to four countdowns run side by side, each counting the
  // calls of its own kinds; a call that two would fail gets the error of the one armed first.
  // EINPROGRESS on a connect is made and reported in progress, as a connect that completes later
  // is: sends on the socket find no room until its completion is asked for (SO_ERROR).
  void FailNth(unsigned kinds, int n, int e, int count = 1) {
    bool first = true;
    for (const Countdown& c : countdowns) first = first && c.kinds.load() == 0;
    if (first) fired.store(false);
    for (Countdown& c : countdowns) {
      if (c.kinds.load() != 0) continue;
      c.nth.store(n);
      c.last.store(n + count - 1);
      c.err.store(e);
      c.seen.store(0);
      c.kinds.store(kinds);
      return;
    }
  }
  // Ends every countdown; calls made from now on are the kernel's. Fired still tells.
  void StopFailing() {
    for (Countdown& c : countdowns) c.kinds.store(0);
  }
  // Whether a failure has been handed out since the first FailNth after StopFailing.
  bool Fired() const { return fired.load(); }
  // The calls the first countdown has seen, failed or made.
  int Seen() const { return countdowns[0].seen.load(); }
  // Sockets and pipe ends made through this system that are not closed yet.
  std::size_t OpenDescriptors() {
    MutexLock lock(mu);
    return open.size();
  }

  // Moves a clock by hand on, the time of day with it; a loop on it fires what came due once
  // told (Loop::ClockMoved).
  void Advance(Clock::duration d) { ticks.fetch_add(d.count()); }

 protected:
  TimePoint now() const override { return ManualClock() ? TimePoint(Clock::duration(ticks.load())) : Clock::now(); }
  WallTime wallNow() const override {
    if (!ManualClock()) return System::wallNow();
    return kWallStart + std::chrono::floor<WallTime::duration>(Clock::duration(ticks.load()));
  }

  int socket(int domain, int type, int protocol) override {
    if (int e = take(kSocket)) return failWith(e);
    return opened(System::socket(domain, type, protocol));
  }
  int pipe(int fds[2], int flags) override {
    if (int e = take(kSocket)) return failWith(e);
    int rc = System::pipe(fds, flags);
    if (rc == 0) {
      opened(fds[0]);
      opened(fds[1]);
    }
    return rc;
  }
  int connect(int fd, const sockaddr* addr, socklen_t len) override {
    int e = take(kConnect);
    if (e == EINPROGRESS) {
      int rc = System::connect(fd, addr, len);
      if (rc != 0 && errno != EINPROGRESS) return rc;
      MutexLock lock(mu);
      connecting.insert(fd);
      return failWith(EINPROGRESS);
    }
    if (e) return failWith(e);
    return System::connect(fd, addr, len);
  }
  int accept(int fd, sockaddr* addr, socklen_t* len, int flags) override {
    if (int e = take(kAccept)) return failWith(e);
    return opened(System::accept(fd, addr, len, flags));
  }
  ssize_t recv(int fd, void* buf, std::size_t n, int flags) override {
    if (int e = take(kRead)) return failWith(e);
    return System::recv(fd, buf, n, flags);
  }
  ssize_t sendMsg(int fd, const msghdr* msg, int flags) override {
    if (stillConnecting(fd)) return failWith(EAGAIN);
    if (int e = take(kWrite)) return failWith(e);
    return System::sendMsg(fd, msg, flags);
  }
  ssize_t send(int fd, const void* buf, std::size_t n, int flags) override {
    if (stillConnecting(fd)) return failWith(EAGAIN);
    if (int e = take(kWrite)) return failWith(e);
    return System::send(fd, buf, n, flags);
  }
  ssize_t splice(int in, int out, std::size_t n, unsigned flags) override {
    if (int e = take(kSplice)) return failWith(e);
    return System::splice(in, out, n, flags);
  }
  int setOption(int fd, int level, int name, const void* value, socklen_t len) override {
    if (int e = take(kOption)) return failWith(e);
    return System::setOption(fd, level, name, value, len);
  }
  int getOption(int fd, int level, int name, void* value, socklen_t* len) override {
    if (level == SOL_SOCKET && name == SO_ERROR) {
      MutexLock lock(mu);
      connecting.erase(fd);
    }
    if (int e = take(kOption)) return failWith(e);
    return System::getOption(fd, level, name, value, len);
  }
  int shutdown(int fd, int how) override {
    if (int e = take(kShutdown)) return failWith(e);
    return System::shutdown(fd, how);
  }
  int close(int fd) override {
    {
      MutexLock lock(mu);
      open.erase(fd);
      connecting.erase(fd);
    }
    return System::close(fd);
  }
  int epollCtl(int epfd, int op, int fd, epoll_event* ev) override {
    if (op == EPOLL_CTL_ADD) {
      if (int e = take(kRegister)) return failWith(e);
    }
    return System::epollCtl(epfd, op, fd, ev);
  }

 private:
  struct Countdown {
    std::atomic<unsigned> kinds{0};
    std::atomic<int> nth{0}, last{0}, err{0}, seen{0};
  };

  static int failWith(int e) {
    errno = e;
    return -1;
  }
  int take(Kind kind) {
    int e = 0;
    for (Countdown& c : countdowns) {
      if (!(c.kinds.load() & kind)) continue;
      int at = c.seen.fetch_add(1) + 1;
      if (e == 0 && at >= c.nth.load() && at <= c.last.load()) e = c.err.load();
    }
    if (e) fired.store(true);
    return e;
  }
  int opened(int fd) {
    if (fd >= 0) {
      MutexLock lock(mu);
      open.insert(fd);
    }
    return fd;
  }
  bool stillConnecting(int fd) {
    MutexLock lock(mu);
    return connecting.count(fd) != 0;
  }

  std::array<Countdown, 4> countdowns;
  std::atomic<bool> fired{false};
  Mutex mu;
  std::set<int> open GUARDED_BY(mu);
  std::set<int> connecting GUARDED_BY(mu);  // connects reported in progress, not yet seen done
  // A clock by hand's time of day at its steady zero: 2020-01-01 00:00:00 UTC.
  static constexpr WallTime kWallStart{std::chrono::seconds(1'577'836'800)};
  std::atomic<Clock::rep> ticks{std::chrono::duration_cast<Clock::duration>(std::chrono::hours(1000)).count()};
};

}  // namespace platform::testing
