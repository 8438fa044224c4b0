// What the parts of one server connection share: the socket, the bytes read from the client,
// the request being served, the close watch, and the facts one part tells another.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "platform/http/handler/request.hpp"
#include "platform/http/server/close_watch.hpp"
#include "platform/http/server/read_buffer.hpp"
#include "platform/net/socket.hpp"
#include "platform/wire/request_reader.hpp"

namespace platform::http {

// Owned by the connection (ServerConn), which lends it to its parts, the body reader and the
// answer writer; every part lives as long as the owner. One I/O thread; not synchronised.
struct ConnState {
  ConnState(net::Socket s, std::string remote) : socket(std::move(s)), remoteAddr(std::move(remote)) {
    reader.emplace(ReadBuffer::kHeaderLimit);
  }
  ConnState(const ConnState&) = delete;
  ConnState& operator=(const ConnState&) = delete;

  net::Socket socket;
  std::string remoteAddr;
  ReadBuffer in;
  std::optional<wire::RequestReader> reader;  // gone once the connection is taken over
  Request req;                                // the request being served
  CloseWatch watch{socket};

  // The request's body has been read to its end (set by the body reader).
  bool bodyDone = false;
  // The answer's header block has gone to the output buffer (set by the answer writer).
  bool headSent = false;
  // Set once the server no longer serves the connection: ServerError::kHijacked after a
  // take-over, ServerError::kAborted after an abort. What the parts are asked after that fails
  // with it.
  std::error_code over;
};

}  // namespace platform::http
