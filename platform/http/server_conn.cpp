// The server's connection: the request loop, the response writer and the request body of one
// client connection, its take-over and its lingering close.
#include "platform/http/server_conn.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <fmt/format.h>

#include "platform/http/answer_writer.hpp"
#include "platform/http/body_reader.hpp"
#include "platform/http/close_watch.hpp"
#include "platform/http/conn.hpp"
#include "platform/http/errors.hpp"
#include "platform/http/listener.hpp"
#include "platform/http/logf.hpp"
#include "platform/http/read_buffer.hpp"
#include "platform/http/stacktrace.hpp"
#include "platform/net/socket.hpp"
#include "platform/net/task.hpp"
#include "platform/wire/request_reader.hpp"

namespace platform::http {
namespace {

using net::Task;

constexpr std::size_t kMaxStack = 64 * 1024;
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::string_view kErrorHeaders = "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

Task<IoResult> failedRead(ErrorCode ec) { co_return IoResult{0, ec}; }

}  // namespace

// One client connection: reads its requests one after another and answers each through itself
// as the response writer, which hands the work to its members: the read buffer, the request body,
// the answer and the close watch. Lives on one I/O thread; not synchronised.
class ServerConn final : public ResponseWriter, public Flusher, public Body {
 public:
  ServerConn(Worker& worker, net::Socket s, std::string remote)
      : worker(worker), socket(std::move(s)), remoteAddr(std::move(remote)), watch(socket), answer(req, body) {
    reader.emplace(ReadBuffer::kHeaderLimit);
    worker.conns.push_back(this);
  }
  ~ServerConn() override { std::erase(worker.conns, this); }

  // Owns the connection for as long as it is served.
  static Task<void> Run(std::unique_ptr<ServerConn> self) {
    while (!self->answer.HandedOver()) {
      bool ok = co_await self->readHead();
      if (!ok) break;
      ok = co_await self->serveOne();
      if (!ok) break;
    }
  }

  // Ends the connection from outside, as the server stops: whatever it waits for on its socket
  // fails, and the request's signal fires.
  void Stop() {
    watch.CancelRunning();
    closeSocket();
  }

  // ResponseWriter.
  http::Header& Header() override { return answer.Header(); }
  void WriteHeader(int code) override { answer.WriteHeader(code); }
  Task<IoResult> Write(std::string_view bytes) override { return answer.Write(socket, bytes); }

  Task<HijackResult> Hijack() override {
    if (answer.HandedOver()) co_return HijackResult{nullptr, MakeErrorCode(ServerError::kHijacked)};
    if (answer.HasBuffered()) {
      ErrorCode ec = co_await answer.SendBuffered(socket);
      if (ec) co_return HijackResult{nullptr, ec};
    }
    watch.Disarm();
    std::erase(worker.conns, this);
    std::string buffered(in.Bytes());
    auto conn = std::make_unique<HijackedConn>(HijackedConn{std::move(socket), std::move(buffered), answer.HandOver(), nullptr});
    in.Release();
    reader.reset();
    co_return HijackResult{std::move(conn), {}};
  }

  // Flusher.
  Task<ErrorCode> Flush() override { return answer.Flush(socket); }

  // Body.
  Task<IoResult> Read(std::span<char> buf) override {
    if (answer.HandedOver()) return failedRead(MakeErrorCode(ServerError::kHijacked));
    return body.Read(buf, socket, in, *reader, answer, watch);
  }

 private:
  // Reads the next request line and header into req. False when the connection is to end: the
  // client went away, or the request was refused (the answer has been sent).
  Task<bool> readHead() {
    reader->Start(req);
    for (;;) {
      if (in.HasBytes()) {
        RequestReader::Result r = reader->Feed(in.Bytes());
        in.Consume(r.consumed);
        if (r.event == RequestReader::Event::kHeader) {
          in.Shrink();
          co_return true;
        }
        if (r.event == RequestReader::Event::kError) {
          co_await refuse(reader->Error());
          co_return false;
        }
      }
      if (!in.Held()) {
        // Idle: wait for bytes without holding a buffer. The previous request's watch, itself a
        // wait for the same readiness, is usually still armed: this wait then takes it over.
        ErrorCode ec = watch.Armed() ? co_await watch.TakeOver() : co_await socket.WaitReadable();
        if (ec) co_return false;
        ec = co_await in.Fill(socket, true);
        if (ec) co_return false;
        continue;
      }
      ErrorCode ec = co_await in.Fill(socket);
      if (ec) co_return false;
    }
  }

  // Runs the handler for the request in req and finishes its answer. False when the connection
  // is not to be reused (or has been taken over).
  Task<bool> serveOne() {
    answer.Start();
    body.Begin(*reader, req.protoMinor);
    watch.Next();
    req.remoteAddr = remoteAddr;
    req.body = this;
    ctx.emplace();
    req.ctx = &*ctx;
    if (reader->ExpectOther()) {
      answer.Header().Set("Connection", "close");
      answer.WriteHeader(417);
      co_await answer.Finish(socket);
      closeSocket();
      co_return false;
    }

    watch.Running(*ctx);
    if (body.Done() && !in.HasBytes()) watch.Arm();
    std::exception_ptr failure;
    try {
      co_await (*worker.handler)(*this, req);
    } catch (...) {
      failure = std::current_exception();
    }
    watch.Returned();
    ctx->Cancel(MakeErrorCode(ServerError::kCanceled));

    if (failure) {
      Logf("http: panic serving {}: {}\n{}", remoteAddr, ExceptionText(failure), LastThrowStack(kMaxStack));
      if (answer.HandedOver()) co_return false;
      // What reached the output buffer still goes out; the rest of the answer is lost.
      co_await answer.SendBuffered(socket);
      closeSocket();
      co_return false;
    }
    if (answer.HandedOver()) co_return false;

    co_await answer.Finish(socket);
    bool reuse = answer.LeavesOpen() && body.Done() && !body.Failed() && !watch.ClientGone();
    // What the request and its answer hold goes back now, not when the next request comes.
    req.header.Clear();
    answer.Clear();
    if (reuse) co_return true;
    if (!body.Done() && !body.Failed() && !answer.Failed() && !watch.ClientGone()) {
      co_await lingeringClose();
    } else {
      closeSocket();
    }
    co_return false;
  }

  // The server's own answer to a request that could not be read.
  Task<void> refuse(RequestError err) {
    std::string_view text = RequestErrorText(err);
    if (text.empty()) co_return;
    std::string answer = fmt::format("HTTP/1.1 {}{}{}", text, kErrorHeaders, text);
    ErrorCode ec = co_await socket.WriteAll(answer);
    if (err == RequestError::kHeaderTooLarge && !ec) {
      co_await lingeringClose();
    }
    closeSocket();
  }

  // Half-closes, gives the client time to read the answer before unread bytes would make the
  // close a reset, then closes.
  Task<void> lingeringClose() {
    if (socket.IsOpen()) ::shutdown(socket.Fd(), SHUT_WR);
    co_await net::SleepFor(worker.loop, kLingerTime);
    closeSocket();
  }

  void closeSocket() {
    if (!socket.IsOpen()) return;
    ::shutdown(socket.Fd(), SHUT_WR);
    socket.Close();
  }

  Worker& worker;
  net::Socket socket;
  std::string remoteAddr;
  std::optional<RequestReader> reader;
  Request req;
  std::optional<Context> ctx;
  ReadBuffer in;
  BodyReader body;
  CloseWatch watch;
  AnswerWriter answer;
};

void StartConn(Worker& worker, int fd, const sockaddr_storage& peer) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ErrorCode ec;
  net::Socket socket(worker.loop, fd, ec);
  if (ec) {
    Logf("http: connection task failed: {}", ec.message());
    return;
  }
  auto conn = std::make_unique<ServerConn>(worker, std::move(socket), EndpointText(peer));
  net::Spawn(ServerConn::Run(std::move(conn)), [](std::exception_ptr e) {
    if (e) Logf("http: connection task failed: {}", ExceptionText(e));
  });
}

void StopConns(Worker& worker) {
  for (ServerConn* c : std::vector<ServerConn*>(worker.conns)) c->Stop();
}

}  // namespace platform::http
