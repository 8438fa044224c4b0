#include "platform/websocket/frame.hpp"

#include "platform/base/text.hpp"

#include <algorithm>
#include <cstring>

namespace platform::websocket {
namespace {

constexpr std::string_view kReservedBits = "unexpected reserved bits 0x";
constexpr std::string_view kContinuationAfterFinal = "continuation after final message frame";
constexpr std::string_view kStartBeforeFinal = "message start before final message frame";
constexpr std::string_view kControlTooLong = "control frame length > 125";
constexpr std::string_view kControlNotFinal = "control frame not final";
constexpr std::string_view kUnknownOpcode = "unknown opcode ";
constexpr std::string_view kIncorrectMask = "incorrect mask flag";
constexpr std::string_view kInvalidCloseCode = "invalid close code";
constexpr std::string_view kInvalidCloseUTF8 = "invalid utf8 payload in close frame";
constexpr std::string_view kClosePrefix = "close ";
constexpr std::size_t kMaxControlPayload = 125;
constexpr char kHexDigits[] = "0123456789abcdef";

std::size_t extendedLengthBytes(std::uint8_t b1) {
  int length7 = b1 & 0x7F;
  return length7 == 126 ? 2 : length7 == 127 ? 8 : 0;
}

bool isControl(Opcode op) { return static_cast<std::uint8_t>(op) >= 8; }

std::string_view closeDescription(int code) {
  switch (code) {
    case 1000: return " (normal)";
    case 1001: return " (going away)";
    case 1002: return " (protocol error)";
    case 1003: return " (unsupported data)";
    case 1005: return " (no status)";
    case 1006: return " (abnormal closure)";
    case 1007: return " (invalid payload data)";
    case 1008: return " (policy violation)";
    case 1009: return " (message too big)";
    case 1010: return " (mandatory extension missing)";
    case 1011: return " (internal server error)";
    case 1015: return " (TLS handshake error)";
    default: return "";
  }
}

// XORs data with the masking key, starting at key byte `pos`; returns the key position after.
std::uint8_t unmask(char* data, std::size_t n, const std::uint8_t key[4], std::uint8_t pos) {
  std::size_t i = 0;
  // Word-wise for long payloads: the key rotated to the current position, repeated.
  if (n >= 16) {
    std::uint8_t rotated[8];
    for (int k = 0; k < 8; ++k) rotated[k] = key[(pos + k) & 3];
    std::uint64_t word;
    std::memcpy(&word, rotated, 8);
    for (; i + 8 <= n; i += 8) {
      std::uint64_t chunk;
      std::memcpy(&chunk, data + i, 8);
      chunk ^= word;
      std::memcpy(data + i, &chunk, 8);
    }
  }
  for (; i < n; ++i) data[i] = static_cast<char>(data[i] ^ key[(pos + i) & 3]);
  return static_cast<std::uint8_t>((pos + n) & 3);
}

}  // namespace

bool FrameReader::collect(std::string_view bytes, std::size_t& pos, std::size_t want) {
  std::size_t n = std::min(want - headLen, bytes.size() - pos);
  std::memcpy(head + headLen, bytes.data() + pos, n);
  headLen = static_cast<std::uint8_t>(headLen + n);
  pos += n;
  return headLen == want;
}

std::string& FrameReader::controlBuf() {
  if (!control) control = std::make_unique<std::string>();
  return *control;
}

const std::string& FrameReader::ErrorReason() const {
  static const std::string kNone;
  return control ? *control : kNone;
}

FrameReader::Result FrameReader::fail(std::size_t consumed, std::string reason) {
  controlBuf() = std::move(reason);
  state = State::kDone;
  doneEvent = Event::kProtocolError;
  std::string().swap(message);
  return {consumed, doneEvent};
}

FrameReader::Result FrameReader::Feed(std::string_view bytes) {
  std::size_t pos = 0;
  if (state == State::kHead && headLen == 0 && control) control.reset();
  for (;;) {
    switch (state) {
      case State::kDone: return {0, doneEvent};

      case State::kHead: {
        if (!collect(bytes, pos, 2)) return {pos, Event::kNeedMore};
        std::uint8_t b0 = head[0];
        std::uint8_t b1 = head[1];
        if (b0 & 0x70) {
          std::string reason(kReservedBits);
          reason.push_back(kHexDigits[(b0 & 0x70) >> 4]);
          reason.push_back('0');
          return fail(pos, std::move(reason));
        }
        fin = (b0 & 0x80) != 0;
        opcode = static_cast<Opcode>(b0 & 0x0F);
        int length7 = b1 & 0x7F;
        switch (opcode) {
          case Opcode::kContinuation:
            if (!inMessage) return fail(pos, std::string(kContinuationAfterFinal));
            inMessage = !fin;
            break;
          case Opcode::kText:
          case Opcode::kBinary:
            if (inMessage) return fail(pos, std::string(kStartBeforeFinal));
            messageType = opcode;
            inMessage = !fin;
            break;
          case Opcode::kClose:
          case Opcode::kPing:
          case Opcode::kPong:
            if (length7 > static_cast<int>(kMaxControlPayload)) return fail(pos, std::string(kControlTooLong));
            if (!fin) return fail(pos, std::string(kControlNotFinal));
            controlBuf().clear();
            break;
          default: return fail(pos, std::string(kUnknownOpcode) + std::to_string(b0 & 0x0F));
        }
        state = State::kExtendedLength;
        break;
      }

      case State::kExtendedLength: {
        int length7 = head[1] & 0x7F;
        std::size_t extra = extendedLengthBytes(head[1]);
        if (!collect(bytes, pos, 2 + extra)) return {pos, Event::kNeedMore};
        remaining = length7 < 126 ? static_cast<std::uint64_t>(length7) : 0;
        for (std::size_t i = 0; i < extra; ++i) remaining = (remaining << 8) | head[2 + i];
        if (!(head[1] & 0x80)) return fail(pos, std::string(kIncorrectMask));
        state = State::kMaskKey;
        break;
      }

      case State::kMaskKey: {
        if (!collect(bytes, pos, 2 + extendedLengthBytes(head[1]) + 4)) return {pos, Event::kNeedMore};
        std::memcpy(mask, head + headLen - 4, 4);
        maskPos = 0;
        state = State::kPayload;
        break;
      }

      case State::kPayload: {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, bytes.size() - pos));
        if (n > 0) {
          char* dst;
          std::string& to = isControl(opcode) ? controlBuf() : message;
          to.append(bytes.data() + pos, n);
          dst = to.data() + to.size() - n;
          maskPos = unmask(dst, n, mask, maskPos);
          pos += n;
          remaining -= n;
        }
        if (remaining > 0) return {pos, Event::kNeedMore};
        state = State::kHead;
        headLen = 0;
        Result r = finishFrame(pos);
        if (r.event != Event::kNeedMore) return r;
        break;
      }
    }
  }
}

FrameReader::Result FrameReader::finishFrame(std::size_t consumed) {
  switch (opcode) {
    case Opcode::kPing: return {consumed, Event::kPing};
    case Opcode::kPong: return {consumed, Event::kPong};
    case Opcode::kClose: {
      closeCode = kCloseNoStatus;
      std::string_view payload = ControlPayload();
      if (payload.size() >= 2) {
        closeCode = (static_cast<std::uint8_t>(payload[0]) << 8) | static_cast<std::uint8_t>(payload[1]);
        if (!ValidCloseCode(closeCode)) return fail(consumed, std::string(kInvalidCloseCode));
        if (!ValidUTF8(CloseReason())) return fail(consumed, std::string(kInvalidCloseUTF8));
      }
      state = State::kDone;
      doneEvent = Event::kClose;
      std::string().swap(message);
      return {consumed, doneEvent};
    }
    default:
      if (!fin) return {consumed, Event::kNeedMore};
      return {consumed, Event::kMessage};
  }
}

std::string FrameReader::TakeMessage() {
  std::string out;
  out.swap(message);
  return out;
}

bool ValidCloseCode(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) || (code >= 3000 && code <= 4999);
}

bool ValidUTF8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    if (n - i < len) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

std::string EscapeControlBytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscapedControls(out, text);
  return out;
}

std::string CloseErrorText(int code, std::string_view reason) {
  std::string out(kErrorPrefix);
  out += kClosePrefix;
  out += std::to_string(code);
  out += closeDescription(code);
  if (!reason.empty()) {
    out += ": ";
    out += EscapeControlBytes(reason);
  }
  return out;
}

void AppendFrame(std::string& out, Opcode opcode, std::string_view payload) {
  out.push_back(static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode)));
  std::uint64_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  out.append(payload);
}

void AppendCloseFrame(std::string& out, int code, std::string_view reason) {
  if (code == kCloseNoStatus) {
    AppendFrame(out, Opcode::kClose, {});
    return;
  }
  // A control payload holds at most 125 bytes: the status and up to 123 bytes of reason.
  reason = reason.substr(0, std::min<std::size_t>(reason.size(), kMaxControlPayload - 2));
  std::string payload;
  payload.push_back(static_cast<char>((code >> 8) & 0xFF));
  payload.push_back(static_cast<char>(code & 0xFF));
  payload.append(reason);
  AppendFrame(out, Opcode::kClose, payload);
}

}  // namespace platform::websocket
