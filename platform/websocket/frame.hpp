#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// WebSocket framing (RFC 6455, section 5), server side. Pure code: no sockets, no logging, no
// clock, so that it can be unit-tested from bytes and fuzzed.
namespace platform::websocket {

enum class Opcode : std::uint8_t {
  kContinuation = 0,
  kText = 1,
  kBinary = 2,
  kClose = 8,
  kPing = 9,
  kPong = 10,
};

// Close status codes the server itself uses (RFC 6455, section 7.4.1).
inline constexpr int kCloseProtocolError = 1002;
inline constexpr int kCloseNoStatus = 1005;
inline constexpr int kCloseAbnormal = 1006;

// Every error text of this layer begins with this.
inline constexpr std::string_view kErrorPrefix = "websocket: ";

// Reads client frames: bytes in, whole messages, control frames or a protocol error out.
//
// Feed consumes bytes up to and including the frame that completes an event, and returns how many
// it took; the caller feeds the rest again after acting on the event. The reader keeps only the
// state of the frame in progress (at most 14 header bytes) and the payload of the message in
// progress, which grows with the bytes that arrive: no size limit applies and no memory is taken
// on the strength of a declared length. Control frames may come between the fragments of a
// message. Text payloads are not tested for UTF-8.
//
// After kClose or kProtocolError the reader is finished: later Feed calls consume nothing and
// return the same event.
class FrameReader {
 public:
  enum class Event : std::uint8_t {
    kNeedMore,       // every byte was consumed; no event yet
    kMessage,        // a whole data message: MessageType, TakeMessage
    kPing,           // ControlPayload holds the ping's payload
    kPong,           // ControlPayload holds the pong's payload
    kClose,          // an acceptable close frame: CloseCode, CloseReason
    kProtocolError,  // ErrorReason; the peer is owed a close frame with status 1002
  };

  struct Result {
    std::size_t consumed = 0;
    Event event = Event::kNeedMore;
  };

  Result Feed(std::string_view bytes);

  // Text or binary, for the last kMessage.
  Opcode MessageType() const { return messageType; }
  // Hands over the payload of the last kMessage, leaving the reader holding none.
  std::string TakeMessage();

  // The payload of the last ping or pong; valid until the next Feed.
  std::string_view ControlPayload() const { return control ? std::string_view(*control) : std::string_view(); }

  // After kClose: the status (1005 when the payload had fewer than two bytes) and the reason.
  int CloseCode() const { return closeCode; }
  std::string_view CloseReason() const {
    return ControlPayload().size() < 2 ? std::string_view() : ControlPayload().substr(2);
  }

  // After kProtocolError: the reason text, such as "incorrect mask flag".
  const std::string& ErrorReason() const;

  // True while a fragmented message or a frame is unfinished.
  bool InProgress() const { return inMessage || state != State::kHead || headLen != 0; }

 private:
  enum class State : std::uint8_t { kHead, kExtendedLength, kMaskKey, kPayload, kDone };

  Result fail(std::size_t consumed, std::string reason);
  Result finishFrame(std::size_t consumed);
  // Copies up to `want` header bytes; true when headLen has reached want.
  bool collect(std::string_view bytes, std::size_t& pos, std::size_t want);

  // The control frame's buffer, made when a control frame or an error needs it.
  std::string& controlBuf();

  State state = State::kHead;
  Event doneEvent = Event::kNeedMore;
  bool inMessage = false;  // a data message has started and its final frame has not come
  bool fin = false;
  Opcode opcode = Opcode::kContinuation;
  Opcode messageType = Opcode::kText;
  std::uint8_t headLen = 0;
  std::uint8_t head[14] = {};
  std::uint8_t mask[4] = {};
  std::uint8_t maskPos = 0;
  int closeCode = 0;
  std::uint64_t remaining = 0;
  std::string message;
  // The payload of the control frame in progress or last seen, or the reason of a protocol
  // error. Given back at the next Feed, so that an idle reader holds no heap memory; a pointer,
  // so that it costs an idle reader 8 bytes rather than a string's 32.
  std::unique_ptr<std::string> control;
};

// Close statuses a peer may send: 1000 to 1003, 1007 to 1013 and 3000 to 4999.
bool ValidCloseCode(int code);

// Whether text is well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool ValidUTF8(std::string_view text);

// The error text of a close: "websocket: close 1000 (normal): reason". The reason comes from the
// peer, so its bytes below 0x20 and 0x7F are written escaped (see EscapeControlBytes): the text
// goes into log records.
std::string CloseErrorText(int code, std::string_view reason);

// text with "\n", "\r", "\t" for those bytes and "\x" with two lower-case hex digits for every
// other byte below 0x20 and for 0x7F; all other bytes unchanged.
std::string EscapeControlBytes(std::string_view text);

// Appends one unmasked, unfragmented server frame.
void AppendFrame(std::string& out, Opcode opcode, std::string_view payload);

// Appends a close frame: empty for status 1005, else the status and the reason.
void AppendCloseFrame(std::string& out, int code, std::string_view reason = {});

}  // namespace platform::websocket
