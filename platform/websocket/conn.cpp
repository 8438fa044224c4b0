#include "platform/websocket/conn.hpp"

#include <unistd.h>

#include <array>
#include <memory_resource>
#include <optional>
#include <chrono>
#include <span>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/http/conn.hpp"
#include "platform/http/status.hpp"
#include "platform/websocket/handshake.hpp"

namespace platform::websocket {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr auto kControlDeadline = std::chrono::seconds(1);
constexpr std::size_t kScratchSize = 64 * 1024;
constexpr std::string_view kErrCloseSent = "websocket: close sent";
constexpr std::string_view kUnexpectedEOF = "unexpected EOF";
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// Shared by every connection served on this thread. The connection whose unread bytes are in it
// is its holder; another one that reads into it first moves those bytes out (keepUnread), so that
// a connection copies leftover bytes only when it has to give the buffer up.
thread_local std::unique_ptr<char[]> scratchData;
thread_local Conn* scratchHolder = nullptr;

char* scratch() {
  if (!scratchData) scratchData.reset(new char[kScratchSize]);
  return scratchData.get();
}

Error fromCode(const http::ErrorCode& ec) { return Error(ec.message(), ec); }

// Moves the descriptor of from onto a socket of its io_context. The reactor's state for the
// descriptor goes back to its pool and comes out again for the new socket: the same block, made
// on the accepting thread, away from the connection's own memory on this one.
std::optional<Conn::Socket> rebind(tcp::socket& from, http::ErrorCode& ec) {
  auto* ex = from.get_executor().target<asio::io_context::executor_type>();
  if (ex == nullptr) {
    ec = asio::error::operation_not_supported;
    return std::nullopt;
  }
  tcp::endpoint local = from.local_endpoint(ec);
  if (ec) return std::nullopt;
  tcp::socket::native_handle_type fd = from.release(ec);
  if (ec) return std::nullopt;
  std::optional<Conn::Socket> to(std::in_place, *ex);
  to->assign(local.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::nullopt;
  }
  return to;
}

const Error kNoError;

// Outlives every handle: sessions keep them until the process ends.
std::pmr::memory_resource* handleMemory() {
  static auto* pool = new std::pmr::synchronized_pool_resource();
  return pool;
}

}  // namespace

Conn::Conn(Socket socket) : socket(std::move(socket)) {
  // Reads are non-blocking attempts; asking once spares a system call per read.
  http::ErrorCode ignored;
  this->socket.non_blocking(true, ignored);
}

Conn::~Conn() {
  if (scratchHolder == this) scratchHolder = nullptr;
}

Conn::rare& Conn::more() {
  if (!extra) extra = std::make_unique<rare>();
  return *extra;
}

const Error& Conn::readErr() const { return extra ? extra->read : kNoError; }

const Error& Conn::writeErr() const { return extra ? extra->write : kNoError; }

void Conn::failRead(Error err) { more().read = std::move(err); }

void Conn::failWrite(Error err) { more().write = std::move(err); }

void Conn::keepUnread() {
  more().pending.assign(unread);
  unread = {};
  if (scratchHolder == this) scratchHolder = nullptr;
}

void Conn::Close() {
  http::ErrorCode ignored;
  socket.close(ignored);
  owed.reset();
}

asio::awaitable<Error> Conn::send(std::string frame, bool control) {
  if (writeErr()) co_return writeErr();
  if (closeSent) co_return Error(std::string(kErrCloseSent));
  http::ErrorCode ec;
  if (!control) {
    auto [writeEc, n] = co_await asio::async_write(socket, asio::buffer(frame), kAsTuple);
    (void)n;
    ec = writeEc;
  } else {
    asio::steady_timer timer(socket.get_executor(), kControlDeadline);
    auto group = asio::experimental::make_parallel_group(asio::async_write(socket, asio::buffer(frame), asio::deferred),
                                                         timer.async_wait(asio::deferred));
    auto wait = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto [order, writeEc, n, timerEc] = co_await std::move(wait);
    (void)n;
    (void)timerEc;
    ec = order[0] == 1 ? http::ErrorCode(asio::error::timed_out) : writeEc;
  }
  // A frame cut short leaves the stream unusable, so the first failure is final.
  if (ec) failWrite(fromCode(ec));
  co_return writeErr();
}

asio::awaitable<void> Conn::sendClose(int code, std::string_view reason) {
  std::string frame;
  AppendCloseFrame(frame, code, reason);
  // A failure to send the close frame is remembered by send and otherwise ignored.
  Error err = co_await send(std::move(frame), true);
  if (!err) closeSent = true;
}

asio::awaitable<Error> Conn::WriteMessage(Opcode type, std::string_view payload) {
  std::string frame;
  frame.reserve(payload.size() + 10);
  AppendFrame(frame, type, payload);
  Error err = co_await send(std::move(frame), false);
  co_return err;
}

asio::awaitable<Error> Conn::WriteJSON(std::string_view json) {
  std::string payload(json);
  payload.push_back('\n');
  Error err = co_await WriteMessage(Opcode::kText, payload);
  co_return err;
}

FrameReader::Event Conn::step() {
  if (readErr()) return FrameReader::Event::kNeedMore;
  std::string_view data;
  bool fromPending = extra && !extra->pending.empty();
  if (fromPending) {
    data = extra->pending;
  } else if (!unread.empty()) {
    data = unread;
  } else {
    if (scratchHolder != nullptr && scratchHolder != this) scratchHolder->keepUnread();
    http::ErrorCode ec;
    std::size_t n = socket.read_some(asio::buffer(scratch(), kScratchSize), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return FrameReader::Event::kNeedMore;
    if (ec == asio::error::eof) {
      failRead(Error(CloseErrorText(kCloseAbnormal, kUnexpectedEOF)));
    } else if (ec) {
      failRead(fromCode(ec));
    }
    if (ec) return FrameReader::Event::kNeedMore;
    data = std::string_view(scratch(), n);
    scratchHolder = this;
  }
  FrameReader::Result r;
  do {
    r = reader.Feed(data);
    data.remove_prefix(r.consumed);
  } while (r.event == FrameReader::Event::kNeedMore && !data.empty());
  if (fromPending) {
    std::string& pending = extra->pending;
    if (data.empty()) {
      std::string().swap(pending);
    } else {
      pending.erase(0, pending.size() - data.size());
    }
  } else {
    unread = data;
    if (unread.empty() && scratchHolder == this) scratchHolder = nullptr;
  }
  if (r.event == FrameReader::Event::kClose) {
    failRead(Error(CloseErrorText(reader.CloseCode(), reader.CloseReason())));
  } else if (r.event == FrameReader::Event::kProtocolError) {
    failRead(Error(std::string(kErrorPrefix) + reader.ErrorReason()));
  }
  return r.event;
}

asio::awaitable<void> Conn::answerPing() {
  if (closeSent) co_return;
  std::string frame;
  AppendFrame(frame, Opcode::kPong, reader.ControlPayload());
  Error err = co_await send(std::move(frame), true);
  // A pong that times out is not worth ending the connection for; the next read or send shows
  // whether the peer is still there.
  if (err && err.Code() != std::error_code(http::ErrorCode(asio::error::timed_out))) failRead(err);
}

asio::awaitable<ReadResult> Conn::TryReadMessage() {
  for (;;) {
    switch (step()) {
      case FrameReader::Event::kMessage:
        co_return ReadResult{reader.MessageType(), reader.TakeMessage(), {}};
      case FrameReader::Event::kPing:
        co_await answerPing();
        break;
      case FrameReader::Event::kPong:
        break;
      case FrameReader::Event::kClose:
        co_await sendClose(reader.CloseCode(), {});
        break;
      case FrameReader::Event::kProtocolError:
        co_await sendClose(kCloseProtocolError, reader.ErrorReason());
        break;
      case FrameReader::Event::kNeedMore:
        if (!readErr() && !haveBytes()) co_return ReadResult{Opcode::kText, {}, {}, true};
        break;
    }
    if (readErr()) {
      std::string().swap(extra->pending);
      unread = {};
      if (scratchHolder == this) scratchHolder = nullptr;
      co_return ReadResult{Opcode::kText, {}, readErr()};
    }
  }
}

asio::awaitable<ReadResult> Conn::ReadMessage() {
  for (;;) {
    ReadResult r = co_await TryReadMessage();
    if (!r.wouldBlock) co_return r;
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, kAsTuple);
    if (ec) failRead(fromCode(ec));
  }
}

asio::awaitable<UpgradeResult> Upgrade(http::ResponseWriter& w, http::Request& r) {
  UpgradeResult out;
  HandshakeFailure failure = CheckHandshake(r);
  std::string hijackText;
  std::unique_ptr<http::HijackedConn> hijacked;
  if (!failure.status) {
    http::HijackResult hj = co_await w.Hijack();
    if (hj.err == asio::error::operation_not_supported) {
      failure = {500, kErrNoHijack};
    } else if (hj.err || !hj.conn) {
      hijackText = hj.err ? hj.err.message() : std::string(kErrNoHijack);
      failure = {500, hijackText};
    } else {
      hijacked = std::move(hj.conn);
    }
  }
  if (failure.status) {
    http::Header& h = w.Header();
    h.Set("Sec-Websocket-Version", "13");
    h.Set("Content-Type", "text/plain; charset=utf-8");
    h.Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(failure.status);
    std::string body(http::StatusText(failure.status));
    body.push_back('\n');
    http::IoResult written = co_await w.Write(body);
    (void)written;
    out.err = Error(std::string(failure.text));
    co_return out;
  }

  http::ErrorCode ignored;
  out.owed = std::move(hijacked->owed);
  if (!hijacked->buffered.empty()) {
    hijacked->socket.close(ignored);
    out.err = Error(std::string(kErrDataBeforeHandshake));
    co_return out;
  }
  std::string answer;
  AppendSwitchingProtocols(answer, r.header.Get("Sec-Websocket-Key"));
  auto [ec, n] = co_await asio::async_write(hijacked->socket, asio::buffer(answer), kAsTuple);
  (void)n;
  if (ec) {
    hijacked->socket.close(ignored);
    out.err = fromCode(ec);
    co_return out;
  }
  http::ErrorCode rebindEc;
  std::optional<Conn::Socket> own = rebind(hijacked->socket, rebindEc);
  if (!own) {
    hijacked->socket.close(ignored);
    out.err = fromCode(rebindEc);
    co_return out;
  }
  // Allocated apart from the control block: weak references held after the connection is gone
  // then keep only the control block alive, and that from a pool of such blocks, so that it does
  // not pin the pages that the connection's other memory leaves free.
  out.conn = std::shared_ptr<Conn>(new Conn(std::move(*own)), std::default_delete<Conn>(),
                                   std::pmr::polymorphic_allocator<Conn>(handleMemory()));
  out.conn->Owe(std::move(out.owed));
  co_return out;
}

}  // namespace platform::websocket
