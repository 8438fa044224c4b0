#pragma once

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/http/client/client_conn.hpp"
#include "platform/net/loop.hpp"
#include "platform/net/task.hpp"

namespace platform::http {

// The upload of a request body beside the reading of the answer, on the exchange's loop. Owned
// by its exchange: stopping it destroys its coroutine wherever it waits (an operation parked on
// the loop leaves it with its frame), so an upload waiting for the client's next body bytes
// never holds the end of the exchange up.
class ClientUpload {
 public:
  // contentLength: the body's length, or -1 when it is sent chunked. expectContinue: the body
  // waits for "100 Continue", a final answer or the time limit, whichever comes first.
  ClientUpload(std::shared_ptr<UpstreamConn> conn, Body& body, std::int64_t contentLength, bool expectContinue);
  ~ClientUpload() { Stop(); }
  ClientUpload(const ClientUpload&) = delete;
  ClientUpload& operator=(const ClientUpload&) = delete;

  // Starts the upload; it runs until it first waits.
  void Start(std::chrono::milliseconds continueTimeout);
  // "100 Continue" came: the body goes now.
  void Continue();
  // The final answer came: a body still waiting for "100 Continue" is not wanted.
  void FinalAnswer();
  // Destroys the coroutine, wherever it is; never called from inside it.
  void Stop();

  bool Running() const { return running; }
  bool Complete() const { return complete; }  // every byte of the body went out

 private:
  struct ContinueWait;
  static net::Task<void> run(ClientUpload& u, std::chrono::milliseconds continueTimeout);
  net::Task<void> sendBody(std::chrono::milliseconds continueTimeout);
  void wakeContinue();

  std::shared_ptr<UpstreamConn> conn;  // let go when the upload ends
  Body& body;
  const std::int64_t contentLength;
  const bool expectContinue;
  bool running = false;
  bool complete = false;
  bool skipBody = false;     // the body is not to be sent (a final answer came first, or stopped)
  bool goAhead = false;      // "100 Continue" came
  net::Timer continueTimer;  // the wait for "100 Continue"
  std::coroutine_handle<> continueWaiter;
  std::optional<net::Task<void>> task;  // owns the upload's frame
};

}  // namespace platform::http
