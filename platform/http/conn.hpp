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
};

}  // namespace platform::http
