#include "platform/websocket/serve.hpp"

#include <new>

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/co_spawn.hpp>

namespace platform::websocket {
namespace {

// Plain operator new and delete. Asio's default allocation hands out recycled blocks made for
// whatever ran before on the thread, often twice the size needed and from another thread's heap;
// a wait that stays for as long as a connection idles takes a block of its own size instead.
template <typename T>
struct exactAllocator {
  using value_type = T;
  exactAllocator() = default;
  template <typename U>
  exactAllocator(const exactAllocator<U>&) {}  // NOLINT
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) { ::operator delete(p); }
  friend bool operator==(const exactAllocator&, const exactAllocator&) { return true; }
};

void resumeWhenReadable(std::shared_ptr<Conn> conn, const Handlers& h) {
  Conn& c = *conn;
  auto resume = [&h, conn = std::move(conn)](http::ErrorCode) mutable {
    auto ex = conn->Executor();
    boost::asio::co_spawn(ex, Serve(std::move(conn), h), [&h](std::exception_ptr e) {
      if (e && h.failed) h.failed(e);
    });
  };
  c.AsyncWaitReadable(boost::asio::bind_allocator(exactAllocator<void>(), std::move(resume)));
}

}  // namespace

boost::asio::awaitable<void> Serve(std::shared_ptr<Conn> conn, const Handlers& h) {
  for (;;) {
    // Declared inside the loop, so that no payload is held while waiting for the next message.
    ReadResult in = co_await conn->TryReadMessage();
    if (in.wouldBlock) {
      resumeWhenReadable(std::move(conn), h);
      co_return;
    }
    if (in.err) {
      h.end(*conn, in.err);
      break;
    }
    auto handled = h.message(conn, in);
    bool more = co_await std::move(handled);
    if (!more) {
      h.end(*conn, Error());
      break;
    }
  }
  conn->Close();
}

}  // namespace platform::websocket
