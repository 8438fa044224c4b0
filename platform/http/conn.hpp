#pragma once

#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace platform::http {

// A connection taken over from the server: the socket and the bytes already read from the
// client beyond the request that asked for the take-over. Closing is the owner's; the
// destructor closes the socket.
struct HijackedConn {
  boost::asio::ip::tcp::socket socket;
  std::string buffered;
  // The answer the handler began and the server had not sent yet (status line, header block and
  // the body held back), framed as unfinished, for the new owner to send or drop. Empty when no
  // answer was begun, or when its framing could not show that it ends short (a body delimited
  // by the close).
  std::string unsent;
};

}  // namespace platform::http
