// A connection taken over from the server (HijackedConn), and what the layers still owe for it (Owed).
#pragma once

#include <memory>
#include <string>

#include "platform/net/socket.hpp"

namespace platform::http {

// Work that a layer around the handler still owes for the request whose connection was taken
// over (the request logger's access record): done by the destructor, so it happens when the new
// owner lets go of it, which the owner does when the connection ends, and no layer needs to know
// how long that takes. An Owed may hold the one of the layer inside it and destroys it last.
class Owed {
 public:
  virtual ~Owed() = default;
};

// A connection taken over from the server: the socket and the bytes already read from the
// client beyond the request that asked for the take-over. Closing is the owner's; the
// destructor closes the socket.
struct HijackedConn {
  net::Socket socket;  // registered with the loop of the thread that served the request
  std::string buffered;
  // What the layers around the handler owe once the connection ends; travels with it.
  std::unique_ptr<Owed> owed;
};

}  // namespace platform::http
