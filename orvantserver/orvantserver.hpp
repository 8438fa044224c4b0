#pragma once

#include "platform/base/error.hpp"

namespace orvantserver {

// The server process: routes "/conn" to the session endpoint and every other path to the
// front-end server.
class OrvantServer {
 public:
  // Builds the route table, finds the first free port from 4000 upward and serves there for the
  // rest of the process's life. Returns only when the forwarding target cannot be parsed.
  platform::Error ListenAndServe();
};

}  // namespace orvantserver
