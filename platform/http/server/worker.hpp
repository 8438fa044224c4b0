// One I/O thread of the server: its loop, the handler it calls and the connections it serves.
#pragma once

#include <vector>

#include "platform/http/handler/handler.hpp"
#include "platform/net/loop.hpp"

namespace platform::http {

class ServerConn;

// Lives on its thread from the start of Serve to the end of the process (see Serve).
struct Worker {
  explicit Worker(net::System& sys) : loop(sys) {}

  const Handler* handler = nullptr;
  std::vector<ServerConn*> conns;  // served right now, taken-over ones excepted
  // Declared last, so destroyed first: its tasks' connections leave conns as they go.
  net::Loop loop;
};

}  // namespace platform::http
