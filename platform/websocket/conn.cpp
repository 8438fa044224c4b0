#include "platform/websocket/conn.hpp"

#include <cerrno>
#include <chrono>
#include <memory_resource>
#include <span>
#include <utility>

#include "platform/http/handler/hijacked_conn.hpp"
#include "platform/memory/long_lived.hpp"
#include "platform/memory/thread_scratch.hpp"
#include "platform/net/loop.hpp"
#include "platform/websocket/errors.hpp"
#include "platform/websocket/handshake.hpp"
#include "platform/wire/header.hpp"
#include "platform/wire/status.hpp"

namespace platform::websocket {
namespace {

constexpr auto kControlDeadline = std::chrono::seconds(1);
constexpr std::size_t kScratchSize = 64 * 1024;

// Shared by every connection served on this thread; its holder is the connection whose unread
// bytes are in it.
using Scratch = memory::ThreadScratch<Connection, kScratchSize>;

Connection*& scratchHolder() { return Scratch::Holder(); }

char* scratch() { return Scratch::Data(); }

// A write that arms a timer only when it has to wait: a frame that goes out at once costs the
// loop's timer heap nothing.
struct DeadlinedWrite {
  net::Socket::WriteOp op;
  net::Timer& timer;
  bool& expired;
  net::Socket& socket;

  bool await_ready() { return op.await_ready(); }
  bool await_suspend(std::coroutine_handle<> h) {
    timer.StartAfter(kControlDeadline, [this] {
      expired = true;
      // The connection has no read pending while it sends: the cancel reaches the write alone.
      socket.Cancel();
    });
    return op.await_suspend(h);
  }
  std::error_code await_resume() { return op.await_resume(); }
};

const Error kNoError;

}  // namespace

Connection::Connection(net::Socket socket) : socket(std::move(socket)) {}

Connection::~Connection() {
  if (scratchHolder() == this) scratchHolder() = nullptr;
}

Connection::Rare& Connection::more() {
  if (!extra) extra = std::make_unique<Rare>();
  return *extra;
}

const Error& Connection::readErr() const {
  if (extra) return extra->read;
  return kNoError;
}

const Error& Connection::writeErr() const {
  if (extra) return extra->write;
  return kNoError;
}

void Connection::failRead(Error err) { more().read = std::move(err); }

void Connection::failWrite(Error err) { more().write = std::move(err); }

std::string_view Connection::unread() const { return {scratch() + unreadFrom, unreadTo - unreadFrom}; }

void Connection::setUnread(std::string_view bytes) {
  unreadFrom = static_cast<std::uint32_t>(bytes.data() - scratch());
  unreadTo = unreadFrom + static_cast<std::uint32_t>(bytes.size());
}

void Connection::keepUnread() {
  more().pending.assign(unread());
  extra->pendingFrom = 0;
  unreadFrom = unreadTo = 0;
  if (scratchHolder() == this) scratchHolder() = nullptr;
}

void Connection::Close() {
  socket.Close();
  owed.reset();
}

net::Task<Error> Connection::send(std::string frame, bool control) {
  if (writeErr()) co_return writeErr();
  if (closeSent()) co_return Error(WebSocketError::kCloseSent);
  std::error_code ec;
  if (!socket.IsOpen()) {
    ec = net::SystemError(EBADF);
  } else if (!control) {
    ec = co_await socket.WriteAll(frame);
  } else {
    net::Timer timer(*socket.GetLoop());
    bool expired = false;
    DeadlinedWrite write{socket.WriteAll(frame), timer, expired, socket};
    ec = co_await write;
    if (expired) ec = WebSocketError::kControlDeadline;
  }
  // A frame cut short leaves the stream unusable, so the first failure is final.
  if (ec) failWrite(Error(ec));
  co_return writeErr();
}

net::Task<void> Connection::sendClose(int code, std::string_view reason) {
  std::string frame;
  AppendCloseFrame(frame, code, reason);
  // A failure to send the close frame is remembered by send and otherwise ignored.
  Error err = co_await send(std::move(frame), true);
  if (!err) more().closeSent = true;
}

net::Task<Error> Connection::WriteMessage(Opcode type, std::string_view payload) {
  std::string frame;
  frame.reserve(payload.size() + 10);
  AppendFrame(frame, type, payload);
  Error err = co_await send(std::move(frame), false);
  co_return err;
}

net::Task<Error> Connection::WriteJSON(std::string_view json) {
  std::string payload(json);
  payload.push_back('\n');
  Error err = co_await WriteMessage(Opcode::kText, payload);
  co_return err;
}

FrameReader::Event Connection::step() {
  if (readErr()) return FrameReader::Event::kNeedMore;
  std::string_view data;
  bool fromPending = extra && !extra->pending.empty();
  if (fromPending) {
    data = std::string_view(extra->pending).substr(extra->pendingFrom);
  } else if (unreadFrom != unreadTo) {
    data = unread();
  } else {
    if (!socket.IsOpen()) {
      failRead(Error(net::SystemError(EBADF)));
      return FrameReader::Event::kNeedMore;
    }
    // The loop has seen the last read come back short and no edge since: nothing has arrived.
    if (!socket.GetLoop()->ReadReady(socket.Slot())) return FrameReader::Event::kNeedMore;
    if (scratchHolder() != nullptr && scratchHolder() != this) scratchHolder()->keepUnread();
    net::IoResult got = socket.ReadNow(std::span<char>(scratch(), kScratchSize));
    if (got.err) {
      if (net::WouldBlock(got.err)) return FrameReader::Event::kNeedMore;
      if (got.err == net::NetError::kEof) {
        failRead(Error(WebSocketError::kUnexpectedEOF));
      } else {
        failRead(Error(got.err));
      }
      return FrameReader::Event::kNeedMore;
    }
    data = std::string_view(scratch(), got.n);
    scratchHolder() = this;
  }
  FrameReader::Result r;
  do {
    r = reader.Feed(data);
    data.remove_prefix(r.consumed);
  } while (r.event == FrameReader::Event::kNeedMore && !data.empty());
  if (fromPending) {
    if (data.empty()) {
      std::string().swap(extra->pending);
      extra->pendingFrom = 0;
    } else {
      extra->pendingFrom = extra->pending.size() - data.size();
    }
  } else {
    setUnread(data);
    if (data.empty() && scratchHolder() == this) scratchHolder() = nullptr;
  }
  if (r.event == FrameReader::Event::kClose) {
    failRead(Error(CloseErrorText(reader.CloseCode(), reader.CloseReason()), WebSocketError::kClosed));
  } else if (r.event == FrameReader::Event::kProtocolError) {
    failRead(Error(std::string(kErrorPrefix) + reader.ErrorReason(), WebSocketError::kProtocolError));
  }
  return r.event;
}

net::Task<void> Connection::answerPing() {
  if (closeSent()) co_return;
  std::string frame;
  AppendFrame(frame, Opcode::kPong, reader.ControlPayload());
  Error err = co_await send(std::move(frame), true);
  // A pong that times out is not worth ending the connection for; the next read or send shows
  // whether the peer is still there.
  if (err && err.Code() != WebSocketError::kControlDeadline) failRead(err);
}

net::Task<ReadResult> Connection::TryReadMessage() {
  for (;;) {
    switch (step()) {
      case FrameReader::Event::kMessage: co_return ReadResult{reader.MessageType(), reader.TakeMessage(), {}};
      case FrameReader::Event::kPing: co_await answerPing(); break;
      case FrameReader::Event::kPong: break;
      case FrameReader::Event::kClose: co_await sendClose(reader.CloseCode(), {}); break;
      case FrameReader::Event::kProtocolError: co_await sendClose(kCloseProtocolError, reader.ErrorReason()); break;
      case FrameReader::Event::kNeedMore:
        if (!readErr() && !haveBytes()) co_return ReadResult{Opcode::kText, {}, {}, true};
        break;
    }
    if (readErr()) {
      std::string().swap(extra->pending);
      extra->pendingFrom = 0;
      unreadFrom = unreadTo = 0;
      if (scratchHolder() == this) scratchHolder() = nullptr;
      co_return ReadResult{Opcode::kText, {}, readErr()};
    }
  }
}

net::Task<UpgradeResult> Upgrade(http::ResponseWriter& w, http::Request& r) {
  UpgradeResult out;
  HandshakeFailure failure = CheckHandshake(r);
  std::unique_ptr<http::HijackedConn> hijacked;
  if (!failure.status) {
    http::HijackResult hj = co_await w.Hijack();
    if (hj.err == std::errc::operation_not_supported) {
      failure = {500, WebSocketError::kNoHijack};
    } else if (hj.err || !hj.conn) {
      failure = {500, hj.err ? hj.err : WebSocketError::kNoHijack};
    } else {
      hijacked = std::move(hj.conn);
    }
  }
  if (failure.status) {
    wire::Header& h = w.Header();
    h.Set("Sec-Websocket-Version", "13");
    h.Set("Content-Type", "text/plain; charset=utf-8");
    h.Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(failure.status);
    std::string body(wire::StatusText(failure.status));
    body.push_back('\n');
    http::IoResult written = co_await w.Write(body);
    (void)written;
    out.err = Error(failure.err);
    co_return out;
  }

  out.owed = std::move(hijacked->owed);
  if (!hijacked->buffered.empty()) {
    hijacked->socket.Close();
    out.err = Error(WebSocketError::kDataBeforeHandshake);
    co_return out;
  }
  std::string answer;
  AppendSwitchingProtocols(answer, r.header.Get("Sec-Websocket-Key"));
  std::error_code ec = net::SystemError(EBADF);
  if (hijacked->socket.IsOpen()) ec = co_await hijacked->socket.WriteAll(answer);
  if (ec) {
    hijacked->socket.Close();
    out.err = Error(ec);
    co_return out;
  }
  // Allocated apart from the control block: weak references held after the connection is gone
  // then keep only the control block alive, and that from a pool of such blocks, so that it does
  // not pin the pages that the connection's other memory leaves free.
  out.conn = std::shared_ptr<Connection>(new Connection(std::move(hijacked->socket)), std::default_delete<Connection>(),
                                         std::pmr::polymorphic_allocator<Connection>(memory::LongLived()));
  out.conn->Owe(std::move(out.owed));
  co_return out;
}

// Whatever ended the wait, the next read tells what there is.
void Connection::wake(void* owner, std::error_code) {
  Connection& c = *static_cast<Connection*>(owner);
  const Handlers& h = *std::exchange(c.handlers, nullptr);
  net::Spawn(Serve(std::move(c.self), h), [&h](const std::exception_ptr& e) {
    if (e && h.failed) h.failed(e);
  });
}

net::Task<void> Serve(std::shared_ptr<Connection> conn, const Handlers& h) {
  for (;;) {
    // Declared inside the loop, so that no payload is held while waiting for the next message.
    ReadResult in = co_await conn->TryReadMessage();
    if (in.wouldBlock) {
      if (Connection::Park(conn, h)) co_return;
      continue;
    }
    if (in.err) {
      h.end(*conn, in.err);
      break;
    }
    auto handled = h.message(conn, in);
    bool more = co_await std::move(handled);
    if (!more) {
      h.end(*conn, Error());
      break;
    }
    // Messages already read need no system call, so each one counts against the turn.
    if (net::Loop* loop = net::Loop::Current()) co_await net::NextTurn(*loop);
  }
  conn->Close();
}

}  // namespace platform::websocket
