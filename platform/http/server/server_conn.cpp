// The server's connection: the request loop, the response writer and the request body of one
// client connection, its take-over and its lingering close.
#include "platform/http/server/server_conn.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <exception>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "platform/http/handler/errors.hpp"
#include "platform/http/handler/hijacked_conn.hpp"
#include "platform/http/handler/logf.hpp"
#include "platform/http/server/answer_writer.hpp"
#include "platform/http/server/body_reader.hpp"
#include "platform/http/server/conn_state.hpp"
#include "platform/http/server/listener.hpp"
#include "platform/net/socket.hpp"
#include "platform/net/task.hpp"
#include "platform/trace/throw_stack.hpp"
#include "platform/wire/request_reader.hpp"

namespace platform::http {
namespace {

using net::Task;

constexpr std::size_t kMaxStack = 64 * 1024;
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::string_view kErrorHeaders = "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

}  // namespace

// One client connection: reads its requests one after another and serves each. Owns the
// connection's state and its parts: the body reader is the request's Body, the answer writer
// makes the answer, and the connection itself is the handler's ResponseWriter, passing the
// answer's calls to the answer writer and doing the take-over. Lives on one I/O thread; not
// synchronised.
class ServerConn final : public ResponseWriter {
 public:
  ServerConn(Worker& worker, net::Socket s, std::string remote)
      : worker(worker), state(std::move(s), std::move(remote)), body(state), answer(state) {
    worker.conns.push_back(this);
  }
  ~ServerConn() override { std::erase(worker.conns, this); }

  // Owns the connection for as long as it is served. The head of each request is read here, in
  // the connection's own frame, which a coroutine of its own would add for every request. The
  // connection ends when the client goes away or its request is refused (the answer then sent).
  static Task<void> Run(std::unique_ptr<ServerConn> self) {
    ServerConn& c = *self;
    while (!c.state.over) {
      c.state.reader->Start(c.state.req);
      HeadStep step = HeadStep::kMore;
      while ((step = c.headStep()) != HeadStep::kHeader && step != HeadStep::kRefused) {
        ErrorCode ec;
        if (step == HeadStep::kIdle) {
          // Idle: wait for bytes without holding a buffer. The previous request's watch, itself
          // a wait for the same readiness, is usually still armed: this wait then takes it over.
          if (c.state.watch.Armed()) {
            ec = co_await c.state.watch.TakeOver();
          } else {
            ec = co_await c.state.socket.WaitReadable();
          }
          if (!ec) ec = co_await c.state.in.Fill(c.state.socket, true);
        } else {
          ec = co_await c.state.in.Fill(c.state.socket);
        }
        if (ec) break;
      }
      if (step == HeadStep::kRefused) co_await c.refuse(c.state.reader->Error());
      if (step != HeadStep::kHeader) break;

      // The request, served in the same frame.
      if (!c.beginRequest()) {
        co_await c.answer.Finish();
        c.closeSocket();
        break;
      }
      std::exception_ptr failure;
      try {
        co_await (*c.worker.handler)(c, c.state.req);
      } catch (...) {
        failure = std::current_exception();
      }
      c.handlerReturned(failure);
      if (c.state.over) break;
      if (failure) {
        // What reached the output buffer still goes out; the rest of the answer is lost.
        co_await c.answer.SendBuffered();
        c.closeSocket();
        break;
      }
      co_await c.answer.Finish();
      Ending ending = c.endRequest();
      if (ending == Ending::kReuse) continue;
      if (ending == Ending::kLinger) {
        co_await c.lingeringClose();
      } else {
        c.closeSocket();
      }
      break;
    }
  }

  // Ends the connection from outside, as the server stops: whatever it waits for on its socket
  // fails, and the request's signal fires.
  void Stop() {
    state.watch.CancelRunning();
    closeSocket();
  }

  // ResponseWriter.
  wire::Header& Header() override { return answer.Header(); }
  void WriteHeader(int code) override { answer.WriteHeader(code); }
  Task<IoResult> Write(std::string_view bytes) override { return answer.Write(bytes); }
  Task<HijackResult> Hijack() override;
  Task<ErrorCode> Abort() override;
  Task<net::Socket*> BeginRaw(std::uint64_t n) override { return answer.BeginRaw(n); }
  void EndRaw(std::uint64_t written, ErrorCode err) override { answer.EndRaw(written, err); }

 private:
  // What the bytes held make of the next request's head: whole, refused, or more to come, into
  // a buffer held (kMore) or with none held (kIdle).
  enum class HeadStep { kHeader, kRefused, kMore, kIdle };
  HeadStep headStep();
  // Readies the request read for its handler; false when it is refused with 417 instead (the
  // answer set, not sent), after which the connection ends.
  bool beginRequest();
  // After the handler: its signal fires, and a failure is logged.
  void handlerReturned(const std::exception_ptr& failure);
  // After the answer has gone out: whether the connection serves another request, or ends by a
  // lingering close or at once. What the request and its answer hold goes back now.
  enum class Ending { kReuse, kLinger, kClose };
  Ending endRequest();
  Task<void> refuse(std::error_code err);
  Task<void> lingeringClose();
  void closeSocket();

  Worker& worker;
  ConnState state;
  Context ctx;  // the signal of the request being served, reset for each
  BodyReader body;
  AnswerWriter answer;
};

Task<HijackResult> ServerConn::Hijack() {
  if (state.over) co_return HijackResult{nullptr, state.over};
  if (answer.HasBuffered()) {
    ErrorCode ec = co_await answer.SendBuffered();
    if (ec) co_return HijackResult{nullptr, ec};
  }
  state.watch.Disarm();
  std::erase(worker.conns, this);
  std::string buffered(state.in.Bytes());
  // An answer begun and not sent is dropped: the new owner speaks a protocol of its own.
  (void)answer.End(MakeErrorCode(ServerError::kHijacked));
  auto conn = std::make_unique<HijackedConn>(HijackedConn{std::move(state.socket), std::move(buffered), nullptr});
  state.in.Release();
  state.reader.reset();
  co_return HijackResult{std::move(conn), {}};
}

Task<ErrorCode> ServerConn::Abort() {
  if (state.over) co_return state.over;
  if (answer.HasBuffered()) {
    // The connection then ends as after any failed write of the answer.
    ErrorCode ec = co_await answer.SendBuffered();
    if (ec) co_return ec;
  }
  state.watch.Disarm();
  std::string unsent = answer.End(MakeErrorCode(ServerError::kAborted));
  ErrorCode ec;
  if (!unsent.empty()) ec = co_await state.socket.WriteAll(unsent);
  // Closed at once, without the half-close of an answer that ends well.
  state.socket.Close();
  co_return ec;
}

ServerConn::HeadStep ServerConn::headStep() {
  ReadBuffer& in = state.in;
  if (in.HasBytes()) {
    wire::RequestReader::Result r = state.reader->Feed(in.Bytes());
    in.Consume(r.consumed);
    if (r.event == wire::RequestReader::Event::kHeader) {
      in.Shrink();
      return HeadStep::kHeader;
    }
    if (r.event == wire::RequestReader::Event::kError) return HeadStep::kRefused;
  }
  return in.Held() ? HeadStep::kMore : HeadStep::kIdle;
}

bool ServerConn::beginRequest() {
  Request& req = state.req;
  answer.Start();
  body.Begin();
  state.watch.Next();
  req.remoteAddr = state.remoteAddr;
  req.body = &body;
  ctx.Reset();
  req.ctx = &ctx;
  if (state.reader->ExpectOther()) {
    answer.Header().Set("Connection", "close");
    answer.WriteHeader(417);
    return false;
  }
  state.watch.Running(ctx);
  if (body.Done() && !state.in.HasBytes()) state.watch.Arm();
  return true;
}

void ServerConn::handlerReturned(const std::exception_ptr& failure) {
  state.watch.Returned();
  ctx.Cancel(MakeErrorCode(ServerError::kCanceled));
  if (failure) {
    Logf("http: panic serving {}: {}\n{}", state.remoteAddr, ExceptionText(failure), trace::LastThrowStack(kMaxStack));
  }
}

ServerConn::Ending ServerConn::endRequest() {
  CloseWatch& watch = state.watch;
  bool reuse = answer.LeavesOpen() && body.Done() && !body.Failed() && !watch.ClientGone();
  // What the request and its answer hold goes back now, not when the next request comes.
  state.req.header.Clear();
  answer.Clear();
  if (reuse) return Ending::kReuse;
  if (!body.Done() && !body.Failed() && !answer.Failed() && !watch.ClientGone()) return Ending::kLinger;
  return Ending::kClose;
}

// The server's own answer to a request that could not be read.
Task<void> ServerConn::refuse(std::error_code err) {
  std::string text = wire::RequestErrorText(err);
  if (text.empty()) co_return;
  std::string page = fmt::format("HTTP/1.1 {}{}{}", text, kErrorHeaders, text);
  ErrorCode ec = co_await state.socket.WriteAll(page);
  if (err == wire::WireError::kHeaderTooLarge && !ec) {
    co_await lingeringClose();
  }
  closeSocket();
}

// Half-closes, gives the client time to read the answer before unread bytes would make the
// close a reset, then closes.
Task<void> ServerConn::lingeringClose() {
  if (state.socket.IsOpen()) worker.loop.Sys().Shutdown(state.socket.Fd(), SHUT_WR);
  co_await net::SleepFor(worker.loop, kLingerTime);
  closeSocket();
}

void ServerConn::closeSocket() {
  if (!state.socket.IsOpen()) return;
  worker.loop.Sys().Shutdown(state.socket.Fd(), SHUT_WR);
  state.socket.Close();
}

void StartConn(Worker& worker, int fd, const sockaddr_storage& peer) {
  int on = 1;
  worker.loop.Sys().SetOption(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ErrorCode ec;
  net::Socket socket(worker.loop, fd, ec);
  if (ec) {
    Logf("http: connection task failed: {}", ec.message());
    return;
  }
  auto conn = std::make_unique<ServerConn>(worker, std::move(socket), EndpointText(peer));
  net::Spawn(ServerConn::Run(std::move(conn)), [](const std::exception_ptr& e) {
    if (e) Logf("http: connection task failed: {}", ExceptionText(e));
  });
}

void StopConns(Worker& worker) {
  for (ServerConn* c : std::vector<ServerConn*>(worker.conns)) c->Stop();
}

}  // namespace platform::http
