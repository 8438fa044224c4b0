#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/http/handler.hpp"

namespace platform::http {

// A listening TCP socket opened by Listen. Owns its descriptor.
class Listener {
 public:
  Listener() = default;
  explicit Listener(int fd) : fd(fd) {}
  Listener(Listener&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Listener& operator=(Listener&& o) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  int Fd() const { return fd; }

 private:
  int fd = -1;
};

// Opens a TCP listener on addr, host ":" port; an empty host means all interfaces, IPv4 and
// IPv6. The error text names the address and the reason, e.g.
// "listen tcp :4000: bind: address already in use".
Error Listen(std::string_view addr, Listener& out);

// Serves HTTP/1.0 and HTTP/1.1 on the listener, one task per connection, calling handler for
// every request. Blocks until accepting fails for good and returns that error; temporary
// accept failures are logged and retried with a growing delay (5 ms doubling up to 1 s).
// Runs one I/O thread per core, each with its own event loop; the first thread accepts and hands
// the connections to the threads in turn, and a connection stays on the thread that got it, so
// handler runs on many threads at once, but the calls for one connection never overlap. The
// listener stays open and owned by the caller. When Serve returns, every connection it still
// served has been closed; taken-over ones are their new owners' to close.
Error Serve(Listener& listener, Handler handler);

}  // namespace platform::http
