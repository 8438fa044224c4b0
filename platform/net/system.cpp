/*
 * Supplies the default bodies of the virtual hooks and the one system whose public calls bypass
 * them. A system built through the protected constructor gets here from its public calls, unless
 * an override answers first. Each body leaves the kernel's result and errno untouched, so an
 * override can forward to it and report the outcome as its own.
 */
#include "platform/net/system.hpp"

namespace platform::net {

System& System::Real() {
  // Built on first use, once even if several threads race here; RealTag is private, so no outside
  // code can make a second.
  static System real{RealTag{}};
  return real;
}

// The leading :: matters in these bodies: a bare socket(...) would find this member and recurse.
int System::socket(int domain, int type, int protocol) { return ::socket(domain, type, protocol); }
int System::connect(int fd, const sockaddr* addr, socklen_t len) { return ::connect(fd, addr, len); }
int System::accept(int fd, sockaddr* addr, socklen_t* len, int flags) { return ::accept4(fd, addr, len, flags); }
ssize_t System::recv(int fd, void* buf, std::size_t n, int flags) { return ::recv(fd, buf, n, flags); }
ssize_t System::sendMsg(int fd, const msghdr* msg, int flags) { return ::sendmsg(fd, msg, flags); }
ssize_t System::send(int fd, const void* buf, std::size_t n, int flags) { return ::send(fd, buf, n, flags); }
ssize_t System::splice(int in, int out, std::size_t n, unsigned flags) {
  // Null offsets, since neither pipes nor sockets can seek.
  return ::splice(in, nullptr, out, nullptr, n, flags);
}
int System::pipe(int fds[2], int flags) { return ::pipe2(fds, flags); }
int System::setOption(int fd, int level, int name, const void* value, socklen_t len) {
  return ::setsockopt(fd, level, name, value, len);
}
int System::getOption(int fd, int level, int name, void* value, socklen_t* len) {
  return ::getsockopt(fd, level, name, value, len);
}
int System::shutdown(int fd, int how) { return ::shutdown(fd, how); }
int System::control(int fd, int cmd, int arg) { return ::fcntl(fd, cmd, arg); }
int System::close(int fd) { return ::close(fd); }
int System::epollCtl(int epfd, int op, int fd, epoll_event* ev) { return ::epoll_ctl(epfd, op, fd, ev); }
int System::epollWait(int epfd, epoll_event* events, int max, int timeoutMs) {
  return ::epoll_wait(epfd, events, max, timeoutMs);
}
int System::epollCreate(int flags) { return ::epoll_create1(flags); }
// The same clock as TimerCreate's direct path, so both must change together.
int System::timerCreate(int flags) { return ::timerfd_create(CLOCK_MONOTONIC, flags); }
int System::timerSet(int fd, int flags, const itimerspec* when) { return ::timerfd_settime(fd, flags, when, nullptr); }
int System::eventCreate(unsigned initial, int flags) { return ::eventfd(initial, flags); }
ssize_t System::read(int fd, void* buf, std::size_t n) { return ::read(fd, buf, n); }
ssize_t System::write(int fd, const void* buf, std::size_t n) { return ::write(fd, buf, n); }

}  // namespace platform::net
