// Serve: the I/O threads, each with its loop and acceptor, and their start and end.
#include "platform/http/server.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/base/cpus.hpp"
#include "platform/base/mutex.hpp"
#include "platform/http/accept_loop.hpp"
#include "platform/http/errors.hpp"
#include "platform/http/listener.hpp"
#include "platform/http/server_conn.hpp"
#include "platform/http/worker.hpp"
#include "platform/log/log.hpp"
#include "platform/memory/memory.hpp"
#include "platform/memory/thread_cache.hpp"
#include "platform/net/loop.hpp"
#include "platform/net/socket.hpp"
#include "platform/net/task.hpp"

namespace platform::http {
namespace {

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] + 32);
  return s;
}

}  // namespace

Error Serve(Listener& listener, const Handler& handler) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(listener.Fd(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return Error(fmt::format("serve: getsockname: {}", lowerFirst(std::strerror(errno))),
                 std::error_code(errno, std::system_category()));
  }

  // The loops are made now, so that running short of descriptors later is an accept error to
  // retry, never a failure to make one. Serving starts with the loops that could be made.
  unsigned threads = platform::UsableCpus();
  std::vector<std::unique_ptr<Worker>> workers;
  for (unsigned i = 0; i < threads; ++i) {
    try {
      workers.push_back(std::make_unique<Worker>());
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
  AcceptPause pause;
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
