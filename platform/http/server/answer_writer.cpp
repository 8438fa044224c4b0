// Writing the answer: the held-back body, the header block once the framing is settled, the
// body in that framing, the last chunk, and the answer left unsent when the connection goes.
#include "platform/http/server/answer_writer.hpp"

#include <ctime>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/http/handler/errors.hpp"
#include "platform/memory/buffer_pool.hpp"

namespace platform::http {
namespace {

// The Date text, made at most once per second and thread.
std::string_view dateText() {
  thread_local std::time_t cachedSecond = -1;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    cachedSecond = now;
    cached.clear();
    wire::AppendHTTPDate(cached, now);
  }
  return cached;
}

}  // namespace

void AnswerWriter::Start() {
  header.Clear();
  snapshot.Clear();
  status = 0;
  wroteHeader = state.headSent = false;
  framedLength = -1;
  framed = wire::BodyFraming::kNone;
  framedClose = false;
  bodyWritten = 0;
  accepted = 0;
  declaredLength = -1;
  writeErr = {};
}

void AnswerWriter::WriteHeader(int code) {
  if (state.over || wroteHeader) return;
  if (code < 100 || code > 999) throw std::invalid_argument(fmt::format("invalid WriteHeader code {}", code));
  wroteHeader = true;
  status = code;
  snapshot = header;
  declaredLength = wire::ParseContentLength(snapshot.Get("Content-Length"));
}

net::Task<IoResult> AnswerWriter::Write(std::string_view bytes) {
  // The usual answer is a small body by length, whole in one write: framed, buffered and sent
  // here, without a frame of its own when the socket takes it at once.
  auto n = static_cast<std::int64_t>(bytes.size());
  if (state.over || !wroteHeader || writeErr || state.headSent || !pending.empty() || bytes.size() > kHoldBack ||
      !wire::BodyAllowedForStatus(status) || declaredLength < 0 || accepted + n != declaredLength || !state.bodyDone ||
      state.req.MethodIs("HEAD")) {
    return writeSlow(bytes);
  }
  accepted += n;
  sendHead(true, bytes);
  if (!(framed == wire::BodyFraming::kNone || fitsOut(bytes))) return finishWrite(bytes);
  if (IoResult p = emitBodyNow(bytes); p.err) return net::Task<IoResult>::Ready(IoResult{0, p.err});
  if (out.empty()) return net::Task<IoResult>::Ready(IoResult{bytes.size(), {}});
  flush.emplace(state.socket, out, std::string_view());
  if (!flush->await_ready()) return flushSlow(bytes.size(), true);
  ErrorCode ec = flush->await_resume();
  flush.reset();
  out.clear();
  if (ec) {
    writeErr = ec;
    return net::Task<IoResult>::Ready(IoResult{0, ec});
  }
  return net::Task<IoResult>::Ready(IoResult{bytes.size(), {}});
}

net::Task<IoResult> AnswerWriter::finishWrite(std::string_view bytes) {
  IoResult p = co_await emitBodySlow(bytes);
  if (p.err) co_return IoResult{0, p.err};
  co_return co_await flushSlow(bytes.size(), false);
}

net::Task<IoResult> AnswerWriter::flushSlow(std::size_t n, bool started) {
  if (writeErr) co_return IoResult{0, writeErr};
  if (out.empty()) co_return IoResult{n, {}};
  if (!started || !flush) flush.emplace(state.socket, out, std::string_view());
  // The send goes with this frame, also when the frame is destroyed while it waits.
  struct Drop {
    std::optional<net::Socket::WriteOp>& op;
    ~Drop() { op.reset(); }
  } drop{flush};
  // Awaited where it lies: it may have sent part of out already.
  struct Resume {
    net::Socket::WriteOp& op;
    bool await_ready() { return op.await_ready(); }
    bool await_suspend(std::coroutine_handle<> h) { return op.await_suspend(h); }
    ErrorCode await_resume() { return op.await_resume(); }
  };
  ErrorCode ec = co_await Resume{*flush};
  out.clear();
  if (ec) {
    writeErr = ec;
    co_return IoResult{0, ec};
  }
  co_return IoResult{n, {}};
}

net::Task<IoResult> AnswerWriter::writeSlow(std::string_view bytes) {
  if (state.over) co_return IoResult{0, state.over};
  if (!wroteHeader) WriteHeader(200);
  if (writeErr) co_return IoResult{0, writeErr};
  if (!wire::BodyAllowedForStatus(status)) co_return IoResult{0, MakeErrorCode(ServerError::kBodyNotAllowed)};
  if (declaredLength >= 0 && accepted + static_cast<std::int64_t>(bytes.size()) > declaredLength) {
    co_return IoResult{0, MakeErrorCode(ServerError::kContentLength)};
  }
  accepted += static_cast<std::int64_t>(bytes.size());
  IoResult r{bytes.size(), {}};
  if (!state.headSent && pending.empty() && bytes.size() <= kHoldBack && completeByLength()) {
    // The whole body in one write: framed and sent as it is, with no holding back.
    sendHead(true, bytes);
    IoResult p = co_await emitBody(bytes);
    if (p.err) co_return IoResult{0, p.err};
  } else if (!state.headSent) {
    if (pending.capacity() < kHoldBack) pending = memory::BufferPool::Take(kHoldBack);
    std::size_t room = kHoldBack - pending.size();
    if (bytes.size() <= room) {
      pending.append(bytes);
      if (!completeByLength()) co_return r;
      sendHead(true, pending);
      IoResult p = co_await emitPending();
      if (p.err) co_return IoResult{0, p.err};
    } else {
      // The held-back body is full: the framing is settled now, with a full sniffing window.
      pending.append(bytes.substr(0, room));
      std::string_view rest = bytes.substr(room);
      sendHead(false, pending);
      r = co_await emitPending();
      if (r.err) co_return r;
      r = co_await emitBody(rest);
      r.n = r.err ? room : bytes.size();
      if (r.err) co_return r;
    }
  } else {
    r = co_await emitBody(bytes);
    if (r.err) co_return r;
  }
  if (completeByLength()) {
    // SendBuffered in this frame: the answer is complete, and goes out now.
    if (writeErr) co_return IoResult{0, writeErr};
    if (!out.empty()) {
      ErrorCode ec = co_await state.socket.WriteAll(out);
      out.clear();
      if (ec) {
        writeErr = ec;
        co_return IoResult{0, ec};
      }
    }
  }
  co_return r;
}

// The header block must have gone out already: settling it here could sniff the type from fewer
// held-back bytes than Write would have.
net::Task<net::Socket*> AnswerWriter::BeginRaw(std::uint64_t n) {
  if (state.over || writeErr || !state.headSent || framed != wire::BodyFraming::kLength) co_return nullptr;
  auto owed = static_cast<std::int64_t>(n);
  if (bodyWritten + owed != framedLength || accepted + owed != declaredLength) co_return nullptr;
  ErrorCode ec = co_await SendBuffered();
  if (ec) co_return nullptr;
  co_return &state.socket;
}

void AnswerWriter::EndRaw(std::uint64_t written, ErrorCode err) {
  accepted += static_cast<std::int64_t>(written);
  bodyWritten += static_cast<std::int64_t>(written);
  if (err) writeErr = err;
}

net::Task<void> AnswerWriter::Finish() {
  // Most answers have gone out whole by the time the handler returns: nothing waits then.
  bool lastChunk = framed == wire::BodyFraming::kChunked && !writeErr;
  if (wroteHeader && state.headSent && !lastChunk && (writeErr || out.empty())) {
    memory::BufferPool::Give(out);
    return net::Task<void>::Ready();
  }
  return finishSlow();
}

net::Task<void> AnswerWriter::finishSlow() {
  if (!wroteHeader) WriteHeader(200);
  if (!state.headSent) {
    sendHead(true, pending);
    co_await emitPending();
  }
  if (framed == wire::BodyFraming::kChunked && !writeErr) {
    takeOut();
    wire::AppendLastChunk(out, snapshot, header);
  }
  co_await SendBuffered();
  memory::BufferPool::Give(out);
}

net::Task<ErrorCode> AnswerWriter::SendBuffered() {
  if (writeErr) return net::Task<ErrorCode>::Ready(writeErr);
  if (out.empty()) return net::Task<ErrorCode>::Ready(ErrorCode{});
  return sendOut();
}

net::Task<ErrorCode> AnswerWriter::sendOut() {
  ErrorCode ec = co_await state.socket.WriteAll(out);
  out.clear();
  if (ec) writeErr = ec;
  co_return ec;
}

std::string AnswerWriter::End(ErrorCode why) {
  state.over = why;
  std::string s = unsent();
  memory::BufferPool::Give(pending);
  memory::BufferPool::Give(out);
  snapshot = wire::Header();
  return s;
}

// The body has reached the handler's Content-Length, the request's own body has been read: the
// answer is complete and goes out now, before whatever the handler does after it (such as
// writing its access record).
bool AnswerWriter::completeByLength() const {
  return declaredLength >= 0 && accepted == declaredLength && state.bodyDone && !state.req.MethodIs("HEAD");
}

void AnswerWriter::takeOut() {
  if (out.capacity() < kOutSize) out = memory::BufferPool::Take(kOutSize);
}

void AnswerWriter::sendHead(bool finished, std::string_view body) {
  takeOut();
  wire::Framing fr = wire::AppendAnswerHead(out, snapshot, answerInfo(finished, body));
  framed = fr.body;
  framedLength = fr.length;
  framedClose = fr.close;
  state.headSent = true;
}

std::string AnswerWriter::unsent() {
  std::string s;
  if (!wroteHeader || state.headSent) return s;
  wire::Framing fr = wire::AppendAnswerHead(s, snapshot, answerInfo(false, pending));
  switch (fr.body) {
    case wire::BodyFraming::kUntilClose: return {};
    case wire::BodyFraming::kChunked:
      if (!pending.empty()) wire::AppendChunkHeader(s, pending.size());
      s.append(pending);
      if (!pending.empty()) s.append("\r\n");
      break;
    case wire::BodyFraming::kLength: s.append(pending); break;
    case wire::BodyFraming::kNone: break;
  }
  return s;
}

wire::AnswerInfo AnswerWriter::answerInfo(bool finished, std::string_view body) {
  wire::AnswerInfo info;
  info.status = status;
  info.protoMinor = state.req.protoMinor;
  info.head = state.req.MethodIs("HEAD");
  info.finished = finished;
  info.body = body;
  info.requestClose = state.req.close;
  info.bodyUnread = !state.bodyDone;
  info.date = dateText();
  if (finished && !header.AllNamesTokens()) {
    for (const auto& f : header.Fields()) {
      if (f.name.starts_with(wire::kTrailerPrefix)) {
        info.lateTrailers = true;
        break;
      }
    }
  }
  return info;
}

net::Task<IoResult> AnswerWriter::emitPending() {
  if (pending.empty() || fitsOut(pending)) {
    IoResult r = pending.empty() ? IoResult{} : emitBodyNow(pending);
    memory::BufferPool::Give(pending);
    return net::Task<IoResult>::Ready(r);
  }
  return emitPendingSlow();
}

net::Task<IoResult> AnswerWriter::emitPendingSlow() {
  IoResult r = co_await emitBody(pending);
  memory::BufferPool::Give(pending);
  co_return r;
}

bool AnswerWriter::fitsOut(std::string_view data) const {
  // The chunk header and its CRLF go with the data: at most 18 bytes more.
  constexpr std::size_t kChunkFraming = 18;
  return out.size() + data.size() + kChunkFraming < kOutSize;
}

// Sends body bytes in the settled framing through the output buffer; without a wait when they
// fit in it.
net::Task<IoResult> AnswerWriter::emitBody(std::string_view data) {
  if (writeErr || data.empty() || framed == wire::BodyFraming::kNone || fitsOut(data)) {
    return net::Task<IoResult>::Ready(emitBodyNow(data));
  }
  return emitBodySlow(data);
}

IoResult AnswerWriter::emitBodyNow(std::string_view data) {
  if (writeErr) return IoResult{0, writeErr};
  if (data.empty()) return IoResult{};
  if (std::optional<IoResult> refused = frameBody(data)) return *refused;
  takeOut();
  out.append(data);
  if (framed == wire::BodyFraming::kChunked) out.append("\r\n");
  bodyWritten += static_cast<std::int64_t>(data.size());
  return IoResult{data.size(), {}};
}

net::Task<IoResult> AnswerWriter::emitBodySlow(std::string_view data) {
  if (std::optional<IoResult> refused = frameBody(data)) co_return *refused;
  ErrorCode ec = co_await appendOut(data);
  if (!ec && framed == wire::BodyFraming::kChunked) out.append("\r\n");
  if (ec) co_return IoResult{0, ec};
  bodyWritten += static_cast<std::int64_t>(data.size());
  co_return IoResult{data.size(), {}};
}

// What comes before body bytes in the settled framing: the result when none of them may go
// (or, with no body at all, when they all count as gone), else nothing.
std::optional<IoResult> AnswerWriter::frameBody(std::string_view data) {
  switch (framed) {
    case wire::BodyFraming::kNone:
      bodyWritten += static_cast<std::int64_t>(data.size());
      return IoResult{data.size(), {}};
    case wire::BodyFraming::kLength:
      if (bodyWritten + static_cast<std::int64_t>(data.size()) > framedLength) {
        return IoResult{0, MakeErrorCode(ServerError::kContentLength)};
      }
      break;
    case wire::BodyFraming::kChunked:
      takeOut();
      wire::AppendChunkHeader(out, data.size());
      break;
    case wire::BodyFraming::kUntilClose: break;
  }
  return std::nullopt;
}

// Adds data to the output buffer; a buffer that would overflow goes out together with data in
// one gathered write.
net::Task<ErrorCode> AnswerWriter::appendOut(std::string_view data) {
  takeOut();
  if (out.size() + data.size() < kOutSize) {
    out.append(data);
    co_return ErrorCode{};
  }
  ErrorCode ec = co_await state.socket.WriteAll(out, data);
  out.clear();
  if (ec) writeErr = ec;
  co_return ec;
}

}  // namespace platform::http
