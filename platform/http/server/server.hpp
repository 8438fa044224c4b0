// The HTTP/1 server: Serve runs the I/O threads that accept on a listener and serve each
// connection with one handler.
#pragma once

#include <cstdint>

#include "platform/base/error.hpp"
#include "platform/http/handler/handler.hpp"
#include "platform/http/server/listener.hpp"
#include "platform/log/log.hpp"

namespace platform::http {

// Serves HTTP/1.0 and HTTP/1.1 on the listener, one task per connection, calling handler for
// every request. Blocks until accepting fails for good and returns that error; temporary
// accept failures are logged and retried with a growing delay (5 ms doubling up to 1 s).
// Runs one I/O thread per usable core (fewer under a low descriptor limit: LoopsForDescriptors),
// each with its own event loop; every loop accepts from the listener, and a connection stays on
// the loop that accepted it, so handler runs on many threads at once, but the calls for one
// connection never overlap. The listener stays open and owned by the caller. When Serve returns,
// every connection it still served has been closed; taken-over ones are their new owners' to
// close. Returns at once, with a text that names the limit, when the descriptor limit leaves no
// room for even one loop. The loops make their system calls through sys, which must outlive the
// process's serving (a test's system fails chosen calls).
Error Serve(Listener& listener, const Handler& handler, net::System& sys = net::System::Real());

// How many event loops Serve runs for cpus usable CPUs under a descriptor limit (the soft
// RLIMIT_NOFILE) of limit, with open descriptors taken before the loops (the three standard ones
// and the listener). Each loop holds three descriptors (epoll, timerfd, eventfd): one loop per
// CPU, but no more than take half of what the open ones leave, so that the rest is there for
// connections; and one loop all the same where it leaves room for a client connection and the
// upstream connection that a proxied request opens. 0 where even one loop leaves no such room.
unsigned LoopsForDescriptors(unsigned cpus, std::uint64_t limit, std::uint64_t open);

}  // namespace platform::http
