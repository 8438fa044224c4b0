#pragma once

#include <cstddef>
#include <span>

#include "platform/http/request.hpp"
#include "platform/net/socket.hpp"
#include "platform/net/task.hpp"
#include "platform/wire/request_reader.hpp"

namespace platform::http {

class AnswerWriter;
class CloseWatch;
class ReadBuffer;

// The request body as the handler reads it: pieces of it from the connection's read buffer
// through the request reader, with "100 Continue" sent before the first read when the client
// waits for it.
class BodyReader {
 public:
  // A request whose head reader has just read.
  void Begin(const RequestReader& reader, int protoMinor) {
    done = reader.Done();
    expectContinue = reader.ExpectContinue() && protoMinor >= 1 && !done;
    err = {};
  }
  // The body has been read to its end.
  bool Done() const { return done; }
  // Reading it failed; the connection cannot go on.
  bool Failed() const { return static_cast<bool>(err); }

  // Body's Read, on the connection made of these parts. A body read to its end starts the close
  // watch; a failure fires the running request's signal.
  net::Task<IoResult> Read(std::span<char> buf, net::Socket& socket, ReadBuffer& in, RequestReader& reader,
                           const AnswerWriter& answer, CloseWatch& watch);

 private:
  ErrorCode fail(ErrorCode ec, CloseWatch& watch);

  ErrorCode err;
  bool done = false;
  bool expectContinue = false;
};

}  // namespace platform::http
