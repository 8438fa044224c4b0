#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/http/handler/request.hpp"
#include "platform/net/splice.hpp"
#include "platform/net/task.hpp"
#include "platform/wire/header.hpp"

namespace platform::http {

struct ClientSettings {
  std::chrono::milliseconds connectTimeout{30'000};
  std::chrono::seconds keepAlivePeriod{30};  // TCP keep-alive on upstream connections
  std::size_t maxIdlePerHost = 2;
  std::size_t maxIdle = 100;
  std::chrono::milliseconds idleTimeout{90'000};
  std::chrono::milliseconds expectContinueTimeout{1'000};
  std::size_t maxHeaderBytes = 10u << 20;  // status line and header block of an answer
};

// One request as the client sends it. The caller writes the head (request line, header block
// with its framing header, the blank line); the client sends it in one write, then the body.
struct ClientRequest {
  std::string_view hostPort;  // where to connect, a numeric address ("127.0.0.1:8081"); the pool key
  std::string_view head;
  // When set, head is not used: the head is made into the client's own buffer for each attempt,
  // and the buffer is given back as soon as the head has gone out, so that a large head is not
  // held while the answer is awaited.
  std::function<void(std::string&)> writeHead;
  Body* body = nullptr;            // read when contentLength != 0
  std::int64_t contentLength = 0;  // 0: no body; -1: unknown, sent chunked
  bool expectContinue = false;     // wait for "100 Continue" (or the time limit) before the body
  bool headRequest = false;        // the answer has no body whatever its header says
  bool replayable = false;         // may be sent again when a reused connection turns out dead
  bool decodeGzip = false;         // gzip was asked for: decode a gzip answer on the way
  bool hopByHopApart = false;      // the answer's hop-by-hop fields stay out of its header
  Context* ctx = nullptr;          // cancels the exchange; may be null
};

class Client;
class ClientPool;

// The answer of one exchange. It owns the upstream connection until the body has been read to
// its end (the connection then goes back to the pool when it can carry another request) or
// until Close. The caller must co_await Close before destroying it. Calls must not overlap and
// must run on the loop of the coroutine that called Client::Do.
class ClientResponse {
 public:
  struct ReadResult {
    std::string_view data;  // valid until the next Read or Close
    bool end = false;       // the body is complete; trailer is set
    Error err;              // the read failed; the body ends short. When the request's context
                            // fired, err carries the context's error.
  };

  ClientResponse();
  ~ClientResponse();
  ClientResponse(const ClientResponse&) = delete;
  ClientResponse& operator=(const ClientResponse&) = delete;

  int status = 0;
  wire::Header header;   // with "Content-Encoding" and "Content-Length" dropped when decoded
  wire::Header trailer;  // complete once Read has reported the end of the body
  // With ClientRequest::hopByHopApart, header holds no field of a hop-by-hop name; of those,
  // these keep the first "Connection" value and every "Trailer" value joined with ",".
  std::string connection;
  std::string trailerNames;
  bool decoded = false;  // the body is being gzip-decoded

  // The next piece of the body, at most 32 KiB (data may be empty only with end or err). A
  // failure of the upstream, a body cut short or corrupt compressed data give err.
  net::Task<ReadResult> Read();
  // For a large body relayed as it is: the bytes of it still to come from the upstream, when
  // nothing of it is held here and it is neither decoded nor in chunks (a body by its length);
  // 0 otherwise.
  std::uint64_t RawLeft() const;
  struct RawResult {
    std::uint64_t written = 0;  // bytes that reached `to`
    ErrorCode writeErr;         // the write to `to` failed
    Error err;                  // the upstream failed, as Read would report it
  };
  // Moves the RawLeft bytes from the upstream to `to` through pipe, inside the kernel; then Read
  // reports the end of the body. Stops at the first error of either side.
  net::Task<RawResult> RelayRaw(net::Socket& to, net::Pipe& pipe);
  // Ends the exchange: an upload still running is stopped and the connection is closed unless
  // it already went back to the pool.
  net::Task<void> Close();

  struct State;  // the exchange's inner state; defined in client_answer.hpp only

 private:
  friend class Client;
  net::Task<ReadResult> readSlow();
  // The next piece of the body read already into r; the end of the body too, if it is.
  void takePiece(ReadResult& r);
  // The end of the body into r: the trailer is taken, the connection goes back or closes.
  void finishBody(ReadResult& r);
  std::unique_ptr<State> state;
};

// An HTTP/1.1 client with a pool of persistent connections, shared by every thread. The pool is
// guarded by one lock, held only for short list operations, never across a co_await. A
// connection belongs to the loop that dialed it: its socket, idle watch and idle timer live on
// that loop. An exchange takes an idle connection of its own loop; when there is none, it waits
// for the end of the loop's turn and takes one that came back in the turn, or one of another
// loop moved over, and dials a new one otherwise. A pooled connection is used by one exchange
// at a time. Exchanges run on a loop
// (net::Loop::Current() is set). The destructor closes the idle connections: the loops they
// belong to must still exist and not be running on another thread.
class Client {
 public:
  explicit Client(ClientSettings settings = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends req over an idle pooled connection or a new one and waits for the answer's header
  // (interim 1xx answers are skipped). On success out holds the status and header and owns the
  // connection. On failure (no connection, upstream closed or answered malformed, header too
  // large, the context fired) the returned error says why and out holds nothing to close.
  net::Task<Error> Do(const ClientRequest& req, ClientResponse& out);

  // Idle connections held right now, for all hosts.
  std::size_t IdleCount() const;

 private:
  ClientSettings settings;
  std::shared_ptr<ClientPool> pool;  // shared with the answers still open
};

}  // namespace platform::http
