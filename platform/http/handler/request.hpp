// A request as the handler sees it: its head, body stream and cancellation signal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <system_error>

#include "platform/net/errors.hpp"
#include "platform/net/task.hpp"
#include "platform/wire/header.hpp"
#include "platform/wire/request_head.hpp"
#include "platform/wire/url.hpp"

namespace platform::http {

using ErrorCode = std::error_code;
using net::IoResult;

// A request body as a stream. Read returns at least one byte, or n == 0 with
// net::NetError::kEof at the end of the body; any other error is the connection's.
// Reads must not overlap. A request without a body gives eof at once.
class Body {
 public:
  virtual ~Body() = default;
  virtual net::Task<IoResult> Read(std::span<char> buf) = 0;
};

// The cancellation signal of one request. It fires once, when the handler returns or when a
// read on the client's connection fails while the handler runs. Used from the connection's own
// executor only; not synchronised.
class Context {
 public:
  bool Done() const { return done; }
  // The reason the signal fired; empty while it has not.
  const ErrorCode& Err() const { return err; }

  // Runs fn when the signal fires, or at once when it already has. The id removes it again.
  std::size_t OnCancel(std::function<void()> fn);
  void Remove(std::size_t id);

  // Fires the signal; later calls do nothing. Callbacks run inside this call.
  void Cancel(ErrorCode why);

  // A signal that has not fired, for the next request of a connection; the ids go on from where
  // they were, so that an id of an earlier request never removes a callback of this one.
  void Reset();

 private:
  using Callback = std::pair<std::size_t, std::function<void()>>;
  bool done = false;
  ErrorCode err;
  std::size_t nextId = 0;
  // Most requests register one callback: it is kept here, without an allocation. Those after it
  // go to the list. An empty function marks the place free.
  Callback first;
  std::vector<Callback> more;
};

// One request as the server read it. The server owns it for the length of the handler call.
struct Request : wire::RequestHead {
  std::string remoteAddr;  // "192.0.2.5:4711" or "[::1]:4711"
  Body* body = nullptr;    // never null while the handler runs
  Context* ctx = nullptr;  // never null while the handler runs
};

}  // namespace platform::http
