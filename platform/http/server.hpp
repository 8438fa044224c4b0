// The HTTP/1 server: Serve runs the I/O threads that accept on a listener and serve each
// connection with one handler.
#pragma once

#include "platform/base/error.hpp"
#include "platform/http/handler.hpp"
#include "platform/http/listener.hpp"
#include "platform/log/log.hpp"

namespace platform::http {

// Serves HTTP/1.0 and HTTP/1.1 on the listener, one task per connection, calling handler for
// every request. Blocks until accepting fails for good and returns that error; temporary
// accept failures are logged and retried with a growing delay (5 ms doubling up to 1 s).
// Runs one I/O thread per usable core, each with its own event loop; every loop accepts from the
// listener, and a connection stays on the loop that accepted it, so handler runs on many threads
// at once, but the calls for one connection never overlap. The listener stays open and owned by
// the caller. When Serve returns, every connection it still served has been closed; taken-over
// ones are their new owners' to close.
Error Serve(Listener& listener, const Handler& handler);

}  // namespace platform::http
