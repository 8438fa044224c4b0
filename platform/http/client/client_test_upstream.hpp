#pragma once

// What the client's tests share: an upstream on a loopback port, one exchange with it, and a
// loop on a thread of its own.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/mutex.hpp"
#include "platform/http/client/client.hpp"
#include "platform/net/loop.hpp"
#include "platform/net/task.hpp"
#include "platform/testing/run.hpp"

namespace platform::http::clienttest {

inline constexpr std::string_view kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// One step of an upstream's exchange: once the bytes received so far on the connection contain
// until, reply goes out and what came up to until is taken off.
struct Step {
  std::string until;
  std::string reply;
};

// An upstream on a loopback port that answers every request "ok" (or follows the given steps,
// over and over) and counts its connections. Blocking sockets on threads of its own; every wait
// is bounded in time.
class Upstream {
 public:
  explicit Upstream(std::vector<Step> steps = {{"\r\n\r\n", std::string(kOk)}}) : steps(std::move(steps)) {
    listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd, 64) != 0 ||
        ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "listen: " << std::strerror(errno);
    }
    hostPort = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    acceptor = std::thread([this] { acceptLoop(); });
  }
  ~Upstream() {
    stopping = true;
    acceptor.join();
    std::vector<std::thread> serving;
    std::vector<int> open;
    {
      MutexLock lock(mu);
      for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
      serving.swap(threads);
      open = fds;
    }
    // Joined without the lock, which the serving threads take.
    for (auto& t : serving) t.join();
    for (int fd : open) ::close(fd);
    ::close(listenFd);
  }

  // Every byte received, on all connections in the order they were accepted.
  std::string Received() {
    MutexLock lock(mu);
    std::string all;
    for (const auto& r : received) all += r;
    return all;
  }

  std::string hostPort;
  // Read from other threads while the upstream's own run.
  std::atomic<int> accepted = 0;
  std::atomic<int> closedByProxy = 0;
  std::atomic<int> resetByProxy = 0;

 private:
  void acceptLoop() {
    while (!stopping) {
      pollfd p{listenFd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      timeval limit{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      ++accepted;
      MutexLock lock(mu);
      fds.push_back(fd);
      received.emplace_back();
      threads.emplace_back([this, fd, index = received.size() - 1] { serve(fd, index); });
    }
  }

  void serve(int fd, std::size_t index) {
    std::string buf;
    char chunk[16 * 1024];
    for (std::size_t step = 0;; step = (step + 1) % steps.size()) {
      std::size_t end;
      while ((end = buf.find(steps[step].until)) == std::string::npos) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n > 0) {
          buf.append(chunk, static_cast<std::size_t>(n));
          MutexLock lock(mu);
          received[index].append(chunk, static_cast<std::size_t>(n));
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (stopping || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) return;
        ++closedByProxy;
        if (n < 0 && errno == ECONNRESET) ++resetByProxy;
        return;
      }
      buf.erase(0, end + steps[step].until.size());
      const std::string& reply = steps[step].reply;
      if (!reply.empty() &&
          ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) {
        return;
      }
    }
  }

  const std::vector<Step> steps;
  int listenFd = -1;
  std::atomic<bool> stopping = false;
  std::thread acceptor;
  Mutex mu;
  std::vector<int> fds GUARDED_BY(mu);
  std::vector<std::thread> threads GUARDED_BY(mu);  // joined once the acceptor has ended
  std::vector<std::string> received GUARDED_BY(mu);
};

// Runs task on loop; a task still running after 5 s fails the test.
inline void runBounded(net::Loop& loop, net::Task<void> task) {
  testing::RunOn(loop, std::move(task), std::chrono::seconds(5));
}

inline net::Task<void> sleepFor(std::chrono::milliseconds d) { co_await net::SleepFor(*net::Loop::Current(), d); }

// Waits, at most 2 s, for the upstream's threads to do what seen() checks, blocking the calling
// thread: for a loop whose clock moves by hand, or for no loop.
inline bool eventually(const std::function<bool()>& seen) {
  for (int i = 0; i < 2000 && !seen(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return seen();
}

// The same on the calling thread's loop, which goes on running meanwhile.
inline net::Task<bool> until(std::function<bool()> seen) {
  for (int i = 0; i < 2000 && !seen(); ++i) co_await net::SleepFor(*net::Loop::Current(), std::chrono::milliseconds(1));
  co_return seen();
}

inline constexpr std::string_view kHead = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";

// Runs one exchange; reads the body to its end unless abandon is set.
inline net::Task<void> roundTrip(Client& client, const std::string& hostPort, bool abandon = false) {
  ClientRequest req;
  req.hostPort = hostPort;
  req.head = kHead;
  ClientResponse resp;
  Error err = co_await client.Do(req, resp);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(resp.status, 200);
  if (!abandon) {
    auto piece = co_await resp.Read();
    EXPECT_EQ(piece.data, "ok");
    piece = co_await resp.Read();
    EXPECT_TRUE(piece.end);
    EXPECT_FALSE(piece.err);
  }
  co_await resp.Close();
}

// Runs one exchange that is to fail and reads what body it has to the end: the first error, of
// the exchange or of its body.
inline net::Task<Error> failedExchange(Client& client, const std::string& hostPort) {
  ClientRequest req;
  req.hostPort = hostPort;
  req.head = kHead;
  ClientResponse resp;
  Error err = co_await client.Do(req, resp);
  for (int i = 0; !err && i < 10; ++i) {
    auto piece = co_await resp.Read();
    if (piece.err) err = piece.err;
    if (piece.end) break;
  }
  co_await resp.Close();
  co_return err;
}

// A loop on a thread of its own, as the server runs one per thread.
class LoopThread {
 public:
  LoopThread() : thread([this] { loop.Run(); }) {}
  ~LoopThread() { Stop(); }
  void Stop() {
    loop.Stop();
    if (thread.joinable()) thread.join();
  }
  // Runs fn's coroutine on this loop and waits for its end, at most 5 s.
  void Run(std::function<net::Task<void>()> fn) {
    auto done = std::make_shared<std::promise<void>>();
    loop.Post([fn, done] {
      net::Spawn(fn(), [done](std::exception_ptr e) {
        if (e) {
          done->set_exception(e);
        } else {
          done->set_value();
        }
      });
    });
    auto f = done->get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    f.get();
  }

  net::Loop loop;

 private:
  std::thread thread;
};

}  // namespace platform::http::clienttest
