// The answer to each request of a connection: header block, framing, body and trailer, through
// the connection's output buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/handler/request.hpp"
#include "platform/http/server/conn_state.hpp"
#include "platform/net/socket.hpp"
#include "platform/net/task.hpp"
#include "platform/wire/framing.hpp"
#include "platform/wire/header.hpp"

namespace platform::http {

// The answer to one request after another on a connection, as the handler writes it: the header
// block, settled once the framing is (up to 2 KiB of body are held back until then, so that a
// small answer gets a Content-Length and a sniffed type), the body in that framing, the last
// chunk with its trailer fields, all through a 4 KiB output buffer that goes out in one write
// when the answer is done or the buffer is full. Part of the connection whose state it is given:
// it answers the state's request, on the state's socket.
class AnswerWriter {
 public:
  static constexpr std::size_t kHoldBack = 2048;  // body held back before the framing is settled
  static constexpr std::size_t kOutSize = 4096;

  explicit AnswerWriter(ConnState& state) : state(state) {}
  AnswerWriter(const AnswerWriter&) = delete;
  AnswerWriter& operator=(const AnswerWriter&) = delete;

  // Begins the answer to the request now read.
  void Start();

  // ResponseWriter's.
  wire::Header& Header() { return header; }
  void WriteHeader(int code);
  net::Task<IoResult> Write(std::string_view bytes);

  // ResponseWriter's raw relay: only once the header block has gone out in a framing by length.
  net::Task<net::Socket*> BeginRaw(std::uint64_t n);
  void EndRaw(std::uint64_t written, ErrorCode err);

  // Completes the answer after the handler returned: the header block if not yet sent, the
  // held body, the last chunk with trailer fields; then one write of what is buffered.
  net::Task<void> Finish();
  // Sends what the output buffer holds, and only that.
  net::Task<ErrorCode> SendBuffered();
  bool HasBuffered() const { return !out.empty(); }

  // Lets the connection go, as it has been taken over (why: ServerError::kHijacked) or its
  // answer aborted (ServerError::kAborted), which state.over notes: returns the answer begun and
  // not sent, framed as unfinished (empty when no answer was begun, when the header block has
  // gone to the output buffer, or when the framing could not show that the answer ends short: a
  // body delimited by the close), and gives the buffers back. Every later call fails with why or
  // does nothing.
  std::string End(ErrorCode why);

  // A write to the client failed.
  bool Failed() const { return static_cast<bool>(writeErr); }
  // After Finish: the answer lets the connection serve another request, as far as the answer
  // goes: complete in its framing, written without error, and not ending with a close.
  bool LeavesOpen() const {
    bool lengthMet = framed != wire::BodyFraming::kLength || bodyWritten == framedLength;
    return !framedClose && lengthMet && !writeErr;
  }
  // Lets go of what the answer's headers hold, once it is done.
  void Clear() {
    header.Clear();
    snapshot.Clear();
  }

 private:
  net::Task<IoResult> writeSlow(std::string_view bytes);
  // The rest of the usual answer's write when its body does not fit the output buffer, and its
  // send when the socket does not take it at once: n is the count the write reports, started
  // whether flush holds the send begun already.
  net::Task<IoResult> finishWrite(std::string_view bytes);
  net::Task<IoResult> flushSlow(std::size_t n, bool started);
  bool completeByLength() const;
  void takeOut();
  // The header block for a body that begins with body (the whole of it when finished).
  void sendHead(bool finished, std::string_view body);
  std::string unsent();
  wire::AnswerInfo answerInfo(bool finished, std::string_view body);
  net::Task<void> finishSlow();
  net::Task<ErrorCode> sendOut();
  net::Task<IoResult> emitPending();
  net::Task<IoResult> emitPendingSlow();
  // Whether data goes into the output buffer, with its framing, without a write.
  bool fitsOut(std::string_view data) const;
  net::Task<IoResult> emitBody(std::string_view data);
  IoResult emitBodyNow(std::string_view data);
  net::Task<IoResult> emitBodySlow(std::string_view data);
  std::optional<IoResult> frameBody(std::string_view data);
  net::Task<ErrorCode> appendOut(std::string_view data);

  ConnState& state;
  wire::Header header;                        // the handler's
  wire::Header snapshot;                      // as it was at WriteHeader: the header block is made from this
  std::string pending;                        // body held back until the framing is settled
  std::string out;                            // the connection's output buffer
  std::optional<net::Socket::WriteOp> flush;  // the send of out that completes an answer
  // The framing settled with the header block, its fields kept apart to pack with the flags.
  std::int64_t framedLength = -1;
  std::int64_t bodyWritten = 0;      // body bytes gone to the output buffer
  std::int64_t accepted = 0;         // body bytes the handler wrote
  std::int64_t declaredLength = -1;  // the handler's Content-Length, -1 when none
  ErrorCode writeErr;
  int status = 0;
  wire::BodyFraming framed = wire::BodyFraming::kNone;
  bool framedClose = false;
  bool wroteHeader = false;
};

}  // namespace platform::http
