// Serve: the I/O threads, each with its loop and acceptor, and their start and end.
#include "platform/http/server/server.hpp"

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/base/mutex.hpp"
#include "platform/http/handler/errors.hpp"
#include "platform/http/server/accept_loop.hpp"
#include "platform/http/server/cpus.hpp"
#include "platform/http/server/listener.hpp"
#include "platform/http/server/server_conn.hpp"
#include "platform/http/server/worker.hpp"
#include "platform/log/log.hpp"
#include "platform/memory/memory.hpp"
#include "platform/memory/thread_cache.hpp"
#include "platform/net/loop.hpp"
#include "platform/net/socket.hpp"
#include "platform/net/task.hpp"

namespace platform::http {
namespace {

constexpr std::uint64_t kLoopDescriptors = 3;  // epoll, timerfd, eventfd
constexpr std::uint64_t kConnDescriptors = 2;  // a client connection and its upstream one

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] + 32);
  return s;
}

// The soft descriptor limit; the largest number where there is none, or it cannot be read.
std::uint64_t descriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  return rl.rlim_cur;
}

}  // namespace

unsigned LoopsForDescriptors(unsigned cpus, std::uint64_t limit, std::uint64_t open) {
  std::uint64_t left = limit > open ? limit - open : 0;
  if (left < kLoopDescriptors + kConnDescriptors) return 0;
  std::uint64_t loops = std::min<std::uint64_t>(std::max(cpus, 1u), left / 2 / kLoopDescriptors);
  return static_cast<unsigned>(std::max<std::uint64_t>(loops, 1));
}

Error Serve(Listener& listener, const Handler& handler, net::System& sys) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(listener.Fd(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return Error(fmt::format("serve: getsockname: {}", lowerFirst(std::strerror(errno))),
                 std::error_code(errno, std::system_category()));
  }

  // The loops are made now, so that running short of descriptors later is an accept error to
  // retry, never a failure to make one. Serving starts with the loops that could be made. Before
  // the loops the process holds the three standard descriptors and the listener (and those below
  // the listener, where it is not the fourth).
  std::uint64_t limit = descriptorLimit();
  std::uint64_t open = std::max<std::uint64_t>(4, static_cast<std::uint64_t>(listener.Fd()) + 1);
  unsigned threads = LoopsForDescriptors(UsableCpus(), limit, open);
  if (threads == 0) {
    return Error(fmt::format("serve: the descriptor limit (RLIMIT_NOFILE) is {}: one event loop, a client "
                             "connection and its upstream connection need at least {}",
                             limit, open + kLoopDescriptors + kConnDescriptors),
                 std::error_code(EMFILE, std::system_category()));
  }
  std::vector<std::unique_ptr<Worker>> workers;
  for (unsigned i = 0; i < threads; ++i) {
    try {
      workers.push_back(std::make_unique<Worker>(sys));
    } catch (const std::system_error& e) {
      if (!workers.empty()) break;
      return Error(fmt::format("serve: {}", lowerFirst(e.what())), e.code());
    }
    workers.back()->handler = &handler;
  }
  // Once a load has ended, every thread drops the buffers it keeps for the next burst.
  std::vector<std::unique_ptr<memory::QuietHook>> shedding;
  shedding.reserve(workers.size());
  for (auto& w : workers) {
    shedding.push_back(
        std::make_unique<memory::QuietHook>([&loop = w->loop] { loop.Post([] { memory::ShedThreadCaches(); }); }));
  }

  std::string local = EndpointText(ss);
  AcceptPause pause(sys);
  Error result;
  Mutex resultMu;
  std::vector<std::unique_ptr<net::Acceptor>> acceptors;
  for (auto& w : workers) {
    ErrorCode ec;
    acceptors.push_back(std::make_unique<net::Acceptor>(w->loop, listener.Fd(), ec));
    if (ec) return Error(fmt::format("serve: {}", ec.message()), ec);
  }
  // A thread's first allocation picks its malloc arena, and the C library may open a file to
  // count the processors when it does. Every thread makes it before any loop accepts, so that
  // this brief descriptor never takes the place of a connection under a tight descriptor limit.
  std::latch started(static_cast<std::ptrdiff_t>(workers.size()));
  std::vector<std::thread> pool;
  for (std::size_t i = 1; i < workers.size(); ++i) {
    pool.emplace_back([&started, &loop = workers[i]->loop] {
      void* volatile first = std::malloc(1);  // volatile: the pair is not optimised away
      std::free(first);
      started.count_down();
      loop.Run();
    });
  }
  started.arrive_and_wait();
  for (std::size_t i = 0; i < workers.size(); ++i) {
    Worker& w = *workers[i];
    net::Acceptor& acceptor = *acceptors[i];
    w.loop.Post([&] {
      auto own = std::make_shared<Error>();
      net::Spawn(AcceptLoop(w, acceptor, local, pause, *own), [&, own](const std::exception_ptr& e) {
        MutexLock lock(resultMu);
        if (result) return;  // another loop ended serving first
        result = e ? Error(fmt::format("http: accept loop failed: {}", ExceptionText(e))) : std::move(*own);
        for (auto& other : workers) other->loop.Stop();
      });
    });
  }
  workers[0]->loop.Run();
  for (auto& t : pool) t.join();
  shedding.clear();
  // Every loop has stopped: the connections still served are closed from here. Their tasks are
  // never resumed again, so the loops and what the tasks hold stay allocated until the process
  // ends.
  for (auto& w : workers) {
    StopConns(*w);
    (void)w.release();
  }
  for (auto& a : acceptors) (void)a.release();
  return result;
}

}  // namespace platform::http
