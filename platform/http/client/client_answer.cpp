/*
 * Turns the bytes of an upstream's answer first into a header, then into body pieces, around one
 * buffer, one parser and one connection held in the exchange's state. During the header phase a
 * step over the bytes held alternates with a check of each read's outcome until one of them
 * decides. After that, body reads are served at once from held bytes where possible, and otherwise
 * by a coroutine that decodes, parses or waits. Undecoded pieces are views into the read buffer,
 * so they go out before it is refilled. A complete answer may return its connection to the pool; a
 * failure closes it.
 */
#include "platform/http/client/client_answer.hpp"

#include <optional>

#include <string>
#include <utility>

namespace platform::http {
namespace {

// The record's error of an answer reader that failed; the limit it names is the client's.
Error answerError(const ClientResponse::State& s) {
  const std::error_code& ec = s.reader.Error();
  if (ec == wire::WireError::kAnswerHeaderTooLarge) {
    return Error(wire::AnswerHeaderTooLargeText(s.pool->settings.maxHeaderBytes), ec);
  }
  return Error(wire::AnswerErrorText(ec), ec);
}

}  // namespace

// The later initialisers read the member pool because p has been moved from, so pool must stay
// declared ahead of readLimit and reader. The max lets the buffer take one full read even under a
// tiny header limit.
ClientResponse::State::State(std::shared_ptr<ClientPool> p, bool headRequest, Context* ctx)
    : pool(std::move(p)),
      readLimit(std::max(kAnswerReadSize, pool->settings.maxHeaderBytes)),
      reader(pool->settings.maxHeaderBytes),
      headRequest(headRequest),
      ctx(ctx) {
  reader.Reset(headRequest);
}

ClientResponse::State::~State() { in.Release(); }

// The callback captures this, so unwatchContext must run before the state is freed. Closing the
// socket is all it does; the code that was waiting then finds cancelled() true and reports the
// context's error.
void ClientResponse::State::watchContext() {
  if (!ctx || ctxId) return;
  ctxId = ctx->OnCancel([this] {
    if (conn) conn->socket.Close();
  });
}

void ClientResponse::State::unwatchContext() {
  if (ctx && ctxId) ctx->Remove(*ctxId);
  ctxId.reset();
}

// Gives the buffer back for the length of the wait, so an idle exchange holds none. True obliges
// the caller to await WaitReadable before Fill; unparsed bytes make it false, since the parser
// still needs them.
bool ClientResponse::State::releaseWhileNothingThere() {
  net::Socket& s = conn->socket;
  if (in.HasBytes() || !s.IsOpen() || SentMore(s)) return false;
  in.Release();
  return true;
}

// Makes the failure permanent: later Reads repeat the stored error. A fired context replaces e,
// because the I/O error is then merely the result of the socket being closed by the callback.
ClientResponse::ReadResult ClientResponse::State::fail(Error e) {
  failed = true;
  err = cancelled() ? CancelledError(ctx) : std::move(e);
  if (conn) conn->socket.Close();
  ReadResult r;
  r.err = err;
  return r;
}

// A request cut off midway leaves the connection unusable for another one, hence the close. An
// upload that has already ended leaves the connection alone.
void ClientResponse::State::stopUpload() {
  if (!upload || !upload->Running()) return;
  upload->Stop();
  if (conn) conn->socket.Close();
}

void ClientResponse::State::releaseAfterFailure() {
  if (conn) conn->socket.Close();
  unwatchContext();
}

// Parses held bytes until the header is decided; nullopt asks for another read. headerBytes lives
// in the caller and adds up over interim answers: with a limit of 1000 and interim answers of 400
// bytes, the third brings it to 1200 and fails.
std::optional<HeaderOutcome> AnswerHeaderStep(ClientResponse::State& s, std::size_t& headerBytes, Error& err) {
  const ClientSettings& settings = s.pool->settings;
  for (;;) {
    if (s.in.HasBytes()) {
      auto r = s.reader.Feed(s.in.Bytes());
      s.in.Skip(r.consumed);
      headerBytes += r.consumed;
      if (r.event == wire::ResponseReader::Event::kError) {
        err = answerError(s);
        return HeaderOutcome::kFailed;
      }
      if (r.event == wire::ResponseReader::Event::kHeader) {
        int code = s.reader.Status();
        // Codes below 100 count as final too, so only 1xx goes on from here.
        if (code >= 200 || code < 100) return HeaderOutcome::kOk;
        if (code == 101) {
          err = Error(ServerError::kUpstreamSwitched);
          return HeaderOutcome::kFailed;
        }
        if (code == 100 && s.upload) s.upload->Continue();
        if (headerBytes > settings.maxHeaderBytes) {
          err = Error("upstream interim answers exceed " + std::to_string(settings.maxHeaderBytes) + " bytes",
                      ServerError::kInterimTooLarge);
          return HeaderOutcome::kFailed;
        }
        // The next answer may already be in the buffer, so parsing restarts on what is left before
        // any read.
        s.reader.Reset(s.headRequest);
        continue;
      }
      if (r.consumed > 0) continue;
    }
    // The parser consumed nothing and the buffer is at its limit, so waiting for more bytes could
    // not complete the element.
    if (s.in.Bytes().size() >= s.readLimit) {
      err = Error(wire::AnswerHeaderTooLargeText(settings.maxHeaderBytes), wire::WireError::kAnswerHeaderTooLarge);
      return HeaderOutcome::kFailed;
    }
    return std::nullopt;
  }
}

std::optional<HeaderOutcome> AnswerHeaderRead(ClientResponse::State& s, ErrorCode ec, bool mayRetry, bool received,
                                              Error& err) {
  // Checked ahead of ec, since cancelling closes the socket and would otherwise look like a read
  // error or a dead connection to retry.
  if (s.cancelled()) {
    err = CancelledError(s.ctx);
    return HeaderOutcome::kFailed;
  }
  if (!ec) return std::nullopt;
  // Only the first read may lead to a retry. Once a read has succeeded the upstream has begun to
  // answer, and sending the request again could repeat its effect.
  if (mayRetry && !received && (ec == net::NetError::kEof || ec == std::errc::connection_reset)) {
    return HeaderOutcome::kRetry;
  }
  if (ec == net::NetError::kEof) {
    // Finish must precede answerError, which takes the error from the reader.
    s.reader.Finish();
    err = answerError(s);
  } else {
    err = Error("read from upstream: " + IoText(ec), ec);
  }
  return HeaderOutcome::kFailed;
}

ClientResponse::ClientResponse() = default;

ClientResponse::~ClientResponse() {
  if (!state) return;
  // Close was not awaited: the upload, if one runs, stops with the connection.
  if (state->upload) state->upload->Stop();
  if (state->conn) state->conn->socket.Close();
  state->unwatchContext();
}

// Avoids starting a coroutine when held bytes suffice. All progress is kept in the state, so
// readSlow can take over after any step; gzip bodies go there directly because they need decoding.
net::Task<ClientResponse::ReadResult> ClientResponse::Read() {
  // A piece among the bytes read already, and the end of a body already whole, need no wait.
  if (state && !state->failed && !state->gzip) {
    State& s = *state;
    ReadResult r;
    // A body piece or the end of the answer comes within a few steps of the reader, or not from
    // these bytes at all.
    constexpr int kSteps = 4;
    for (int step = 0; step < kSteps; ++step) {
      if (!s.bodyLeft.empty()) {
        takePiece(r);
        return net::Task<ReadResult>::Ready(std::move(r));
      }
      if (s.reader.IsDone()) {
        finishBody(r);
        return net::Task<ReadResult>::Ready(std::move(r));
      }
      if (!s.in.HasBytes()) break;
      auto p = s.reader.Feed(s.in.Bytes());
      s.in.Skip(p.consumed);
      if (p.event == wire::ResponseReader::Event::kError) return net::Task<ReadResult>::Ready(s.fail(answerError(s)));
      if (p.event == wire::ResponseReader::Event::kBody) {
        s.bodyLeft = p.body;
      } else if (p.event != wire::ResponseReader::Event::kDone && p.consumed == 0) {
        break;
      }
    }
  }
  return readSlow();
}

// Hands out at most kAnswerPieceSize: with 32 KiB, 70 KiB left goes out as 32, 32 and 6. The last
// piece can carry end as well; its data stays valid because it lies in this state's buffer, not in
// the connection.
void ClientResponse::takePiece(ReadResult& r) {
  State& s = *state;
  std::size_t n = std::min(s.bodyLeft.size(), kAnswerPieceSize);
  r.data = s.bodyLeft.substr(0, n);
  s.bodyLeft.remove_prefix(n);
  // With the last piece the connection goes back at once, before the piece reaches the client:
  // a next request may then find it in the pool.
  if (s.bodyLeft.empty() && s.reader.IsDone()) finishBody(r);
}

// The body is complete: the trailer is taken, the connection goes back to the pool or closes.
void ClientResponse::finishBody(ReadResult& r) {
  State& s = *state;
  // Only a chunked answer brings trailer fields.
  if (wire::Header& got = s.reader.Trailer(); !got.Empty()) trailer = std::exchange(got, wire::Header());
  r.end = true;
  if (!s.conn) return;
  // Surplus bytes would be taken for the next answer, and an unfinished upload would run into the
  // next request, so either one rules out reuse.
  bool reusable = s.reader.KeepAlive() && !s.in.HasBytes() && !s.cancelled() &&
                  (!s.upload || (!s.upload->Running() && s.upload->Complete()));
  s.unwatchContext();
  if (reusable) {
    s.pool->Put(std::move(s.conn));
  } else if (!s.upload || !s.upload->Running()) {
    // While an upload still runs, the connection stays here until Close or the destructor.
    s.conn->socket.Close();
    s.conn.reset();
  }
}

net::Task<ClientResponse::ReadResult> ClientResponse::readSlow() {
  ReadResult r;
  if (!state) {
    r.end = true;
    co_return r;
  }
  State& s = *state;
  if (s.failed) {
    r.err = s.err;
    co_return r;
  }
  // The order matters: bytes handed over by the parser go out or through the decoder before more
  // are parsed or read, as a refill could invalidate those views.
  for (;;) {
    if (!s.bodyLeft.empty()) {
      takePiece(r);
      co_return r;
    }
    if (s.gzip && !s.pending.empty()) {
      auto g = s.gzip->Feed(s.pending, std::span<char>(s.out.get(), kAnswerPieceSize));
      s.pending.remove_prefix(g.consumed);
      // What was decoded before an error goes out first; the next Read reports the error.
      if (g.failed && g.produced == 0) {
        co_return s.fail(Error(wire::GzipErrorText(s.gzip->Error(), s.gzip->ZlibReason()), s.gzip->Error()));
      }
      if (g.produced > 0) {
        r.data = std::string_view(s.out.get(), g.produced);
        co_return r;
      }
      continue;
    }
    if (s.reader.IsDone()) {
      if (s.gzip) {
        // The HTTP body can be complete while the compressed stream inside it is cut short; this
        // turns that into an error instead of a normal end.
        std::error_code gzErr = s.gzip->Finish();
        if (gzErr) co_return s.fail(Error(wire::GzipErrorText(gzErr, s.gzip->ZlibReason()), gzErr));
      }
      finishBody(r);
      co_return r;
    }
    if (s.in.HasBytes()) {
      auto p = s.reader.Feed(s.in.Bytes());
      s.in.Skip(p.consumed);
      if (p.event == wire::ResponseReader::Event::kError) co_return s.fail(answerError(s));
      if (p.event == wire::ResponseReader::Event::kBody) {
        if (s.gzip) {
          s.pending = p.body;
        } else {
          s.bodyLeft = p.body;
        }
        continue;
      }
      if (p.event == wire::ResponseReader::Event::kDone || p.consumed > 0) continue;
    }
    if (!s.conn) co_return s.fail(Error(ServerError::kUpstreamClosed));
    if (s.in.Bytes().size() >= s.readLimit) co_return s.fail(Error(ServerError::kAnswerElementTooLarge));
    net::Socket& socket = s.conn->socket;
    ErrorCode ec;
    bool waited = s.releaseWhileNothingThere();
    if (waited) ec = co_await socket.WaitReadable();
    if (!ec) ec = co_await s.in.Fill(socket, waited, kAnswerReadSize, s.readLimit);
    if (s.cancelled()) co_return s.fail(CancelledError(s.ctx));
    if (ec == net::NetError::kEof) {
      // For a body without a stated length, closing is the regular end: Finish gives no error and
      // the next turn finds the reader done.
      auto p = s.reader.Finish();
      if (p.event == wire::ResponseReader::Event::kError) co_return s.fail(answerError(s));
      continue;
    }
    if (ec) co_return s.fail(Error("read from upstream: " + IoText(ec), ec));
  }
}

std::uint64_t ClientResponse::RawLeft() const {
  if (!state) return 0;
  const State& s = *state;
  // Bytes already held here would be overtaken by those moved inside the kernel, so the raw path
  // opens only when none are.
  if (s.failed || !s.conn || s.gzip || !s.bodyLeft.empty() || s.in.HasBytes()) return 0;
  if (s.upload && s.upload->Running()) return 0;
  return s.reader.LengthLeft();
}

net::Task<ClientResponse::RawResult> ClientResponse::RelayRaw(net::Socket& to, net::Pipe& pipe) {
  RawResult out;
  std::uint64_t left = RawLeft();
  if (left == 0) co_return out;
  State& s = *state;
  net::Socket& from = s.conn->socket;
  // Each piece is moved on whole before the next is taken, so the pipe is empty between them.
  while (left > 0) {
    std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, kRawPieceSize));
    IoResult in = co_await net::SpliceIn(from, pipe, piece);
    if (s.cancelled()) {
      out.err = s.fail(CancelledError(s.ctx)).err;
      break;
    }
    if (in.err == net::NetError::kEof) {
      auto p = s.reader.Finish();
      if (p.event == wire::ResponseReader::Event::kError) out.err = s.fail(answerError(s)).err;
      break;
    }
    if (in.err) {
      out.err = s.fail(Error("read from upstream: " + IoText(in.err), in.err)).err;
      break;
    }
    // The parser did not see these bytes and must be told, or the next Read would wait for them
    // again instead of reporting the end.
    s.reader.SkipBody(in.n);
    left -= in.n;
    out.writeErr = co_await net::SpliceOut(pipe, to);
    if (out.writeErr) break;
    // A piece counts only after SpliceOut succeeds: if the second of two 10-byte pieces fails,
    // written is 10 although the parser has skipped 20.
    out.written += in.n;
  }
  co_return out;
}

net::Task<void> ClientResponse::Close() {
  // Nothing here waits.
  if (!state) return net::Task<void>::Ready();
  State& s = *state;
  // Must come before the connection is dropped, as it closes the socket through it. A connection
  // already pooled is null here and stays untouched, and a repeated Close does no harm.
  s.stopUpload();
  if (s.conn) {
    s.conn->socket.Close();
    s.conn.reset();
  }
  s.unwatchContext();
  s.in.Release();
  return net::Task<void>::Ready();
}

}  // namespace platform::http
