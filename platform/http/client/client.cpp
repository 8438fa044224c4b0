#include "platform/http/client/client.hpp"

// The exchange: it takes a pooled connection or dials one (client_pool, client_dial), sends the
// head, starts the upload (client_upload) and reads the answer's header (client_answer), once
// more on a new connection when a reused one turns out dead.

#include <memory>
#include <string>
#include <utility>

#include "platform/http/client/client_answer.hpp"
#include "platform/http/client/client_dial.hpp"
#include "platform/http/client/client_pool.hpp"
#include "platform/http/client/client_upload.hpp"

namespace platform::http {

Client::Client(ClientSettings s) : settings(s), pool(std::make_shared<ClientPool>(s)) {}

Client::~Client() { pool->CloseAll(); }

std::size_t Client::IdleCount() const { return pool->Count(); }

net::Task<Error> Client::Do(const ClientRequest& req, ClientResponse& out) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (req.ctx && req.ctx->Done()) co_return CancelledError(req.ctx);
    auto st = std::make_unique<ClientResponse::State>(pool, req.headRequest, req.ctx);
    ClientResponse::State& s = *st;
    s.reader.KeepHopByHopApart(req.hopByHopApart);
    if (attempt == 0) s.conn = co_await pool->Take(req.hostPort);
    // The take may have waited for the end of the loop's turn.
    if (s.conn && req.ctx && req.ctx->Done()) {
      pool->Put(std::move(s.conn));
      co_return CancelledError(req.ctx);
    }
    bool reused = s.conn != nullptr;
    std::size_t headSent = 0;
    std::string madeHead;
    std::string_view head = req.head;
    if (req.writeHead) {
      req.writeHead(madeHead);
      head = madeHead;
    }
    if (!s.conn) {
      Error err = co_await Dial(*pool, req.hostPort, req.ctx, head, s.conn, headSent);
      if (err) co_return err;
    }
    bool mayRetry = reused && req.replayable && req.contentLength == 0;
    // A body follows the head in writes of its own: none may wait for the acknowledgment of the
    // one before.
    if (req.contentLength != 0) NoDelay(*s.conn);
    s.watchContext();
    ErrorCode werr = co_await s.conn->socket.WriteAll(head.substr(headSent));
    head = {};
    std::string().swap(madeHead);
    if (s.cancelled()) {
      s.releaseAfterFailure();
      co_return CancelledError(req.ctx);
    }
    if (werr) {
      s.releaseAfterFailure();
      if (mayRetry) continue;
      co_return Error("write to upstream: " + IoText(werr), werr);
    }
    if (req.contentLength != 0 && req.body) {
      s.upload = std::make_unique<ClientUpload>(s.conn, *req.body, req.contentLength, req.expectContinue);
      s.upload->Start(settings.expectContinueTimeout);
    }
    Error err;
    HeaderOutcome outcome = HeaderOutcome::kFailed;
    std::size_t headerBytes = 0;
    for (bool received = false;; received = true) {
      if (std::optional<HeaderOutcome> decided = AnswerHeaderStep(s, headerBytes, err)) {
        outcome = *decided;
        break;
      }
      net::Socket& socket = s.conn->socket;
      ErrorCode ec;
      bool waited = s.releaseWhileNothingThere();
      if (waited) ec = co_await socket.WaitReadable();
      if (!ec) ec = co_await s.in.Fill(socket, waited, kAnswerReadSize, s.readLimit);
      if (std::optional<HeaderOutcome> decided = AnswerHeaderRead(s, ec, mayRetry, received, err)) {
        outcome = *decided;
        break;
      }
    }
    if (outcome != HeaderOutcome::kOk) {
      s.releaseAfterFailure();
      s.stopUpload();
      if (outcome == HeaderOutcome::kRetry) continue;
      co_return err;
    }
    // A final answer before "100 Continue": the body is not wanted.
    if (s.upload) s.upload->FinalAnswer();
    out.status = s.reader.Status();
    out.header = std::move(s.reader.Header());
    s.reader.Header().Clear();
    if (req.hopByHopApart) {
      out.connection.assign(s.reader.HopConnection());
      out.trailerNames.assign(s.reader.HopTrailer());
    }
    if (req.decodeGzip && s.reader.GzipEncoded()) {
      out.header.Del("Content-Encoding");
      out.header.Del("Content-Length");
      out.decoded = true;
      s.gzip.emplace();
      s.out.reset(new char[kAnswerPieceSize]);
    }
    out.state = std::move(st);
    co_return Error();
  }
  co_return Error(wire::WireError::kClosedBeforeAnswer);
}

}  // namespace platform::http
