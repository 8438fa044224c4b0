// The request body as the handler reads it, from the connection's read buffer.
#pragma once

#include <cstddef>
#include <span>

#include "platform/http/handler/request.hpp"
#include "platform/http/server/conn_state.hpp"
#include "platform/net/task.hpp"

namespace platform::http {

// The request body: pieces of it from the connection's read buffer through its request reader,
// with "100 Continue" sent before the first read when the client waits for it and no answer
// has begun. A body read to its end starts the close watch; a failure fires the running
// request's signal. Part of the connection whose state it is given.
class BodyReader final : public Body {
 public:
  explicit BodyReader(ConnState& state) : state(state) {}
  BodyReader(const BodyReader&) = delete;
  BodyReader& operator=(const BodyReader&) = delete;

  // A request whose head the state's reader has just read.
  void Begin() {
    state.bodyDone = state.reader->Done();
    expectContinue = state.reader->ExpectContinue() && state.req.protoMinor >= 1 && !state.bodyDone;
    err = {};
  }
  // The body has been read to its end.
  bool Done() const { return state.bodyDone; }
  // Reading it failed; the connection cannot go on.
  bool Failed() const { return static_cast<bool>(err); }

  // Body.
  net::Task<IoResult> Read(std::span<char> buf) override;

 private:
  ErrorCode fail(ErrorCode ec);

  ConnState& state;
  ErrorCode err;
  bool expectContinue = false;
};

}  // namespace platform::http
