#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/base/error.hpp"
#include "platform/http/handler/hijacked_conn.hpp"
#include "platform/http/handler/request.hpp"
#include "platform/http/handler/response.hpp"
#include "platform/net/socket.hpp"
#include "platform/net/task.hpp"
#include "platform/websocket/errors.hpp"
#include "platform/websocket/frame.hpp"

namespace platform::websocket {

class Connection;

// One whole message as TryReadMessage returns it.
struct ReadResult {
  Opcode type = Opcode::kText;  // kText or kBinary
  std::string payload;          // every fragment, joined
  Error err;                    // set when the read failed; type and payload are then empty
  bool wouldBlock = false;      // no whole message yet, nothing failed
};

// What Serve does with a connection's messages. All three run on the connection's thread.
struct Handlers {
  // One whole text or binary message; false ends the serving. May await sends on conn.
  std::function<net::Task<bool>(const std::shared_ptr<Connection>& conn, ReadResult& in)> message;
  // The reading has ended: with the read's failure, or empty when message said stop. The
  // connection is closed right after, which does what was owed for its request.
  std::function<void(Connection& conn, const Error& err)> end;
  // An exception escaped message after the serving had gone on without its first caller; the
  // connection is dropped (and closed with its last reference).
  std::function<void(std::exception_ptr e)> failed;
};

// The server side of one WebSocket connection, after the handshake.
//
// One task reads and writes it; calls must not overlap, and all of them run on the thread of the
// socket's loop. While the connection waits for the next message it holds no read or write
// buffer: it waits for readability without one, reads into a per-thread scratch buffer and keeps
// only what an unfinished frame or message needs. The destructor closes the socket.
class Connection {
 public:
  explicit Connection(net::Socket socket);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The next whole text or binary message, without waiting for readability: when the bytes of
  // a whole message have not arrived yet, and nothing failed, the result has wouldBlock set and
  // the connection keeps what it has read so far. Control frames are handled inside: a ping is
  // answered with a pong carrying its payload (the send waits at most one second), a pong is
  // ignored, a close frame is answered with a close frame carrying its status alone (an empty
  // one for 1005) and the read fails with kClosed, whose text is CloseErrorText. A protocol
  // error is answered with a close frame of status 1002 and its reason, and the read fails with
  // kProtocolError, whose text is "websocket: " and the reason. The end of the stream fails with
  // kUnexpectedEOF, any other transport error with its own code. Once a read has failed, every
  // later read fails the same. Handling a control frame may await a send.
  net::Task<ReadResult> TryReadMessage();

  // Completes with an error code once the socket is readable, or once the wait failed; either
  // way the next TryReadMessage tells what there is. At once when bytes came since the last read
  // saw none. Serve waits on the connection's watch instead, which holds no coroutine frame;
  // this wait is for a caller that reads outside Serve, such as the tests of the read.
  net::Socket::ReadableOp WaitReadable() { return socket.WaitReadable(); }

  // Sends one unfragmented data message; no deadline applies. A failed send is remembered and
  // every later send fails with the same error; after a close frame has gone out sends fail with
  // kCloseSent. A pong or close frame that could not go out within its second fails them with
  // kControlDeadline.
  net::Task<Error> WriteMessage(Opcode type, std::string_view payload);

  // Sends an encoded JSON value as one text message: the JSON text and a newline.
  net::Task<Error> WriteJSON(std::string_view json);

  // Closes the TCP connection; sends no close frame. What the layers around the upgrading
  // request still owed for it (its access record, platform::http::Owed) is done now; the
  // destructor does it for a connection never closed. Later calls do nothing.
  void Close();

  // Takes over what the layers around the upgrading request owe; Upgrade hands it on.
  void Owe(std::unique_ptr<http::Owed> o) { owed = std::move(o); }

  // Parks the connection conn refers to until its socket is readable, holding no coroutine
  // frame: the connection's watch then holds the reference (moved out of conn) and &h, and once
  // bytes, the end of the stream or an error come, or the socket is cancelled or closed,
  // Serve(conn, h) runs again on the loop's thread, an exception from it going to h.failed.
  // False when the socket is readable already: nothing is kept and conn is left as it was.
  // Serve parks this way, and inline, so that its loop has it without a call.
  static bool Park(std::shared_ptr<Connection>& conn, const Handlers& h) {
    Connection& c = *conn;
    if (!c.watch.Arm(c.socket, &wake, &c)) return false;
    c.self = std::move(conn);
    c.handlers = &h;
    return true;
  }

 private:
  // The watch's callback: the parked connection's next run of Serve.
  static void wake(void* owner, std::error_code err);

  // What a connection seldom needs, allocated when it does: the first read and send failures,
  // the bytes that another connection's read pushed out of the scratch buffer, and whether a
  // close frame went out (only ever after a read failure). A healthy connection carries one
  // pointer for them.
  struct Rare {
    Error read;
    Error write;
    std::string pending;
    std::size_t pendingFrom = 0;  // what the reader has taken of it: a move per frame would be quadratic
    bool closeSent = false;
  };

  // Sends one frame: data frames without a deadline, control frames waiting at most one second.
  net::Task<Error> send(std::string frame, bool control);
  net::Task<void> sendClose(int code, std::string_view reason);
  net::Task<void> answerPing();
  // Feeds the reader from `pending`, from `unread`, or else from what the socket has without
  // waiting, until an event. kNeedMore with nothing left to feed means: wait for readability,
  // unless a read error is set. A close or a protocol error sets the read error.
  FrameReader::Event step();
  // Moves `unread` out of the thread's scratch buffer before another connection reads into it.
  void keepUnread();
  bool haveBytes() const { return unreadFrom != unreadTo || (extra && !extra->pending.empty()); }
  std::string_view unread() const;
  void setUnread(std::string_view bytes);
  bool closeSent() const { return extra && extra->closeSent; }
  Rare& more();
  const Error& readErr() const;
  const Error& writeErr() const;
  void failRead(Error err);
  void failWrite(Error err);

  net::Socket socket;
  // Armed while the connection is parked: the connection itself is then the wait, and `self` and
  // `handlers` are what it resumes with.
  net::ReadableWatch watch;
  std::shared_ptr<Connection> self;
  const Handlers* handlers = nullptr;
  FrameReader reader;
  // Bytes read beyond the last event: unread() while they are still in the scratch buffer (this
  // connection then holds it; kept as offsets into it, half a string_view), `pending` (in extra)
  // once they had to be copied out.
  std::uint32_t unreadFrom = 0, unreadTo = 0;
  std::unique_ptr<Rare> extra;
  std::unique_ptr<http::Owed> owed;
};

struct UpgradeResult {
  std::shared_ptr<Connection> conn;  // null on error
  Error err;
  // On an error after the take-over: what the layers around the request owe, done when the
  // result is destroyed (the handler's failure record comes first).
  std::unique_ptr<http::Owed> owed;
};

// Performs the server side of the opening handshake on the request. The request checks of
// CheckHandshake come first; a failure, or a writer that cannot hand over its connection
// (Hijack failing with operation_not_supported), or a failing take-over is answered through the
// writer with its status, the headers Sec-Websocket-Version: 13, Content-Type: text/plain;
// charset=utf-8 and X-Content-Type-Options: nosniff, and the status's reason phrase and a
// newline as body. After the take-over, client bytes already buffered beyond the request fail
// the handshake, and so does a failing write of the 101 answer; the connection is then closed
// and nothing more is sent. The 101 answer goes out in one write on the taken-over socket, which
// stays registered with its loop and becomes the Connection's.
//
// The Connection is allocated apart from its shared_ptr control block, so that weak references that
// outlive it hold the small control block only.
net::Task<UpgradeResult> Upgrade(http::ResponseWriter& w, http::Request& r);

// Serves conn with h until the reading ends. Returns once the connection first waits for bytes,
// or once it has ended; the connection then goes on without the caller: while idle it holds no
// coroutine frame, only its own watch for readability (Park), which holds the connection's
// reference and &h and runs it again. An exception from the first run's messages reaches the
// caller; later ones go to h.failed. h must outlive every connection it serves.
net::Task<void> Serve(std::shared_ptr<Connection> conn, const Handlers& h);

}  // namespace platform::websocket
