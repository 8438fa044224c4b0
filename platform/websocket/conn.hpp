#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/base/error.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"
#include "platform/websocket/frame.hpp"

namespace platform::websocket {

// One whole message as ReadMessage returns it.
struct ReadResult {
  Opcode type = Opcode::kText;  // kText or kBinary
  std::string payload;          // every fragment, joined
  Error err;                    // set when the read failed; type and payload are then empty
};

// The server side of one WebSocket connection, after the handshake.
//
// One task reads and writes it; calls must not overlap. While the connection waits for the next
// message it holds no read or write buffer: it waits for readability without one, reads into a
// per-thread scratch buffer and keeps only what an unfinished frame or message needs. The
// destructor closes the socket.
class Conn {
 public:
  explicit Conn(boost::asio::ip::tcp::socket socket);
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The next whole text or binary message. Control frames are handled inside: a ping is
  // answered with a pong carrying its payload (the send waits at most one second), a pong is
  // ignored, a close frame is answered with a close frame carrying its status alone (an empty
  // one for 1005) and the read fails with CloseErrorText. A protocol error is answered with a
  // close frame of status 1002 and its reason, and the read fails with "websocket: " and the
  // reason. The end of the stream fails with the close text of 1006 "unexpected EOF", any other
  // transport error with its own text. Once a read has failed, every later read fails the same.
  boost::asio::awaitable<ReadResult> ReadMessage();

  // Sends one unfragmented data message; no deadline applies. A failed send is remembered and
  // every later send fails with the same error; after a close frame has gone out sends fail with
  // "websocket: close sent".
  boost::asio::awaitable<Error> WriteMessage(Opcode type, std::string_view payload);

  // Sends an encoded JSON value as one text message: the JSON text and a newline.
  boost::asio::awaitable<Error> WriteJSON(std::string_view json);

  // Closes the TCP connection; sends no close frame. Later calls do nothing.
  void Close();

 private:
  // Sends one frame: data frames without a deadline, control frames waiting at most one second.
  boost::asio::awaitable<Error> send(std::string frame, bool control);
  boost::asio::awaitable<void> sendClose(int code, std::string_view reason);
  boost::asio::awaitable<void> answerPing();
  // Reads what the socket has without waiting (or takes `pending`) and feeds it to the reader
  // until an event. kNeedMore means: wait for readability, unless readErr is set. A close or a
  // protocol error sets readErr.
  FrameReader::Event step();

  boost::asio::ip::tcp::socket socket;
  FrameReader reader;
  std::string pending;  // bytes read beyond the last event, fed before the socket is read again
  Error readErr;
  Error writeErr;
  bool closeSent = false;
};

struct UpgradeResult {
  std::shared_ptr<Conn> conn;  // null on error
  Error err;
};

// Performs the server side of the opening handshake on the request. The request checks of
// CheckHandshake come first; a failure, or a writer that cannot hand over its connection
// (Hijack failing with operation_not_supported), or a failing take-over is answered through the
// writer with its status, the headers Sec-Websocket-Version: 13, Content-Type: text/plain;
// charset=utf-8 and X-Content-Type-Options: nosniff, and the status's reason phrase and a
// newline as body. After the take-over, client bytes already buffered beyond the request fail
// the handshake, and so does a failing write of the 101 answer; the connection is then closed
// and nothing more is sent. The 101 answer goes out in one write on the taken-over socket.
//
// The Conn is allocated apart from its shared_ptr control block, so that weak references that
// outlive it hold the small control block only.
boost::asio::awaitable<UpgradeResult> Upgrade(http::ResponseWriter& w, http::Request& r);

}  // namespace platform::websocket
