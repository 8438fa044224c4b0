#include "platform/http/client/client_upload.hpp"

#include <cstdio>
#include <cstring>
#include <exception>
#include <span>
#include <string_view>
#include <utility>

#include "platform/log/log.hpp"

namespace platform::http {

namespace {

// The piece of an upload.
constexpr std::size_t kPieceSize = 32 * 1024;
// Room in front of an upload piece for its chunk-size line, and after it for the CRLF.
constexpr std::size_t kChunkHeadRoom = 18;
constexpr std::string_view kLastChunk = "0\r\n\r\n";

}  // namespace

// Waits for "100 Continue", a final answer, or the time limit, whichever comes first.
struct ClientUpload::ContinueWait {
  ClientUpload& u;
  std::chrono::milliseconds limit;
  bool await_ready() const noexcept { return u.goAhead || u.skipBody; }
  void await_suspend(std::coroutine_handle<> h) {
    u.continueWaiter = h;
    u.continueTimer.StartAfter(limit, [h] { h.resume(); });
  }
  void await_resume() noexcept {}
};

ClientUpload::ClientUpload(std::shared_ptr<UpstreamConn> c, Body& body, std::int64_t contentLength, bool expectContinue)
    : conn(std::move(c)),
      body(body),
      contentLength(contentLength),
      expectContinue(expectContinue),
      continueTimer(*conn->loop) {}

void ClientUpload::Start(std::chrono::milliseconds continueTimeout) {
  task.emplace(run(*this, continueTimeout));
  running = true;
  // Started as an await starts a task, with nothing to resume when it ends: the frame stays the
  // task's, for Stop to destroy.
  task->await_suspend(std::noop_coroutine());
}

void ClientUpload::Continue() {
  goAhead = true;
  wakeContinue();
}

void ClientUpload::FinalAnswer() {
  if (!running || !expectContinue || goAhead) return;
  skipBody = true;
  wakeContinue();
}

void ClientUpload::Stop() {
  skipBody = true;
  continueTimer.Cancel();
  task.reset();
  running = false;
}

// Ends the wait for "100 Continue" on the loop's next turn, as a timer due now: the upload goes
// on after the exchange's own coroutine has suspended.
void ClientUpload::wakeContinue() {
  if (!continueTimer.Armed()) return;
  std::coroutine_handle<> h = continueWaiter;
  continueTimer.StartAfter({}, [h] { h.resume(); });
}

net::Task<void> ClientUpload::run(ClientUpload& u, std::chrono::milliseconds continueTimeout) {
  try {
    co_await u.sendBody(continueTimeout);
  } catch (const std::exception& ex) {
    log::Println("http: request body upload failed:", ex.what());
  }
  u.running = false;
  u.conn.reset();
}

net::Task<void> ClientUpload::sendBody(std::chrono::milliseconds continueTimeout) {
  if (expectContinue) co_await ContinueWait{*this, continueTimeout};
  bool chunked = contentLength < 0;
  std::unique_ptr<char[]> buf(new char[kChunkHeadRoom + kPieceSize + 2]);
  char* data = buf.get() + kChunkHeadRoom;
  std::int64_t sent = 0;
  net::Socket& socket = conn->socket;
  for (;;) {
    if (skipBody) co_return;
    auto [n, readErr] = co_await body.Read(std::span<char>(data, kPieceSize));
    if (n > 0) {
      char* from = data;
      std::size_t len = n;
      if (chunked) {
        char line[kChunkHeadRoom];
        int k = std::snprintf(line, sizeof line, "%zx\r\n", n);
        from -= k;
        std::memcpy(from, line, static_cast<std::size_t>(k));
        data[n] = '\r';
        data[n + 1] = '\n';
        len += static_cast<std::size_t>(k) + 2;
      }
      std::error_code writeErr = co_await socket.WriteAll(std::string_view(from, len));
      // The upstream may have answered and stopped reading; its answer is still to be read.
      if (writeErr) co_return;
      sent += static_cast<std::int64_t>(n);
    }
    if (readErr == net::NetError::kEof) break;
    if (readErr) {
      // The request cannot be completed: the upstream must not take what it got for a request.
      socket.Close();
      co_return;
    }
  }
  if (chunked) {
    std::error_code writeErr = co_await socket.WriteAll(kLastChunk);
    if (writeErr) co_return;
  } else if (sent != contentLength) {
    socket.Close();
    co_return;
  }
  complete = true;
}

}  // namespace platform::http
