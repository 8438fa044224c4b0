/*
 * Tests the frame reader and the frame writers with bytes built by hand. The helpers at the top
 * encode client frames, push them through one reader chunk by chunk and turn each event into a
 * short string such as "ping:p!", so that a whole exchange compares as a list of strings. One
 * table of inputs and expected lists serves both the plain test and the split test, which shows
 * that results do not depend on where the input is cut. The remaining tests cover long messages,
 * huge declared lengths, close codes, UTF-8, error texts and the exact bytes of server frames.
 */
#include "platform/websocket/frame.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace platform::websocket {
namespace {

using namespace std::literals;

// Four different bytes, so that unmasking from a wrong offset changes the text. The "rfc example"
// row carries this same key in its literal bytes.
constexpr std::uint8_t kKey[4] = {0x37, 0xfa, 0x21, 0x3d};

// A client frame: first header byte b0 as given, masked with kKey unless mask is false. length7
// overrides the 7-bit length field (126 and 127 then take the extended field from `extended`).
std::string frame(std::uint8_t b0, std::string_view payload, bool mask = true, int length7 = -1,
                  std::uint64_t extended = 0) {
  // b0 holds the final bit, the three reserved bits and the opcode: 0x81 is a complete text
  // message, 0x01 its first fragment, 0x00 a middle fragment, 0x80 the last one and 0x88 a close.
  std::string out(1, static_cast<char>(b0));
  std::uint8_t maskBit = mask ? 0x80 : 0;
  std::uint64_t n = payload.size();
  // Picks the shortest encoding: 125 stands for itself, 126 to 65535 take the marker 126, and
  // larger sizes take 127. With length7 given, the payload's size is ignored, so a frame can
  // declare a length that does not match its bytes.
  if (length7 < 0) {
    length7 = n < 126 ? static_cast<int>(n) : n <= 0xFFFF ? 126 : 127;
    extended = n;
  }
  out.push_back(static_cast<char>(maskBit | length7));
  if (length7 == 126) {
    // Big-endian, each cast keeping the low eight bits: 300 goes out as 0x01 0x2C.
    out.push_back(static_cast<char>(extended >> 8));
    out.push_back(static_cast<char>(extended));
  } else if (length7 == 127) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(extended >> shift));
  }
  // The key follows the mask bit even when the payload is empty, so an empty masked frame is six
  // bytes long.
  if (mask) out.append(reinterpret_cast<const char*>(kKey), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    // The key repeats every four bytes and starts anew with each frame: 'H' (0x48) ^ 0x37 gives
    // 0x7F, the first payload byte of the "rfc example" row.
    out.push_back(static_cast<char>(payload[i] ^ (mask ? kKey[i & 3] : 0)));
  }
  return out;
}

// The payload of a close frame: the status in two bytes, high byte first (1000 is 0x03 0xE8), then
// the reason. Neither is checked, so that rows can carry refused codes such as 999 and reasons
// that are not UTF-8.
std::string closePayload(int code, std::string_view reason = {}) {
  std::string p;
  p.push_back(static_cast<char>(code >> 8));
  p.push_back(static_cast<char>(code & 0xFF));
  p.append(reason);
  return p;
}

// Feeds the chunks one after the other, as a connection would, and describes every event.
std::vector<std::string> run(const std::vector<std::string_view>& chunks) {
  // One reader for all chunks: a header or message cut by a chunk's end has to be carried over to
  // the next.
  FrameReader reader;
  std::vector<std::string> events;
  for (std::string_view data : chunks) {
    // An empty chunk is skipped, which lets the split test cut at either end. The guard ends the
    // loop should the reader keep returning events without consuming anything.
    for (int guard = 0; guard < 100000 && !data.empty(); ++guard) {
      FrameReader::Result r = reader.Feed(data);
      EXPECT_LE(r.consumed, data.size());
      // Feed stops after the frame that completes an event, so what is left may hold further
      // frames and goes in again.
      data.remove_prefix(r.consumed);
      switch (r.event) {
        case FrameReader::Event::kNeedMore: EXPECT_TRUE(data.empty()) << "kNeedMore left bytes unconsumed"; break;
        case FrameReader::Event::kMessage:
          events.push_back((reader.MessageType() == Opcode::kText ? "text:" : "binary:") + reader.TakeMessage());
          break;
        // Copied into a string at once, because the view is valid only until the next Feed.
        case FrameReader::Event::kPing: events.push_back("ping:" + std::string(reader.ControlPayload())); break;
        case FrameReader::Event::kPong: events.push_back("pong:" + std::string(reader.ControlPayload())); break;
        case FrameReader::Event::kClose:
          events.push_back("close:" + std::to_string(reader.CloseCode()) + ":" + std::string(reader.CloseReason()));
          // A finished reader consumes nothing and repeats its event, so going on would record the
          // same close again and again. The same holds for a protocol error.
          return events;
        case FrameReader::Event::kProtocolError: events.push_back("error:" + reader.ErrorReason()); return events;
      }
    }
  }
  // A frame still unfinished when the chunks run out adds no entry to the list.
  return events;
}

using Events = std::vector<std::string>;

// The split test takes views into input, so a Case must outlive the run that reads them. A plain
// literal given as input ends at its first zero byte; rows that need zero bytes get them from
// frame.
struct Case {
  const char* name;
  std::string input;
  Events want;
};

std::vector<Case> cases() {
  // 300 bytes need the 16-bit length field, and the cycling alphabet makes a lost or shifted byte
  // visible.
  std::string big(300, 'x');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  return {
      // RFC 6455, section 5.7: a single-frame masked text message.
      {"rfc example", "\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58", {"text:Hello"}},
      {"empty text", frame(0x81, ""), {"text:"}},
      {"binary 16-bit length", frame(0x82, big), {"binary:" + big}},
      {"64-bit length field", frame(0x81, "hello", true, 127, 5), {"text:hello"}},
      {"two messages back to back", frame(0x81, "a") + frame(0x82, "b"), {"text:a", "binary:b"}},
      {"fragments with control frames between",
       frame(0x01, "Hel") + frame(0x89, "p!") + frame(0x00, "lo ") + frame(0x8A, "") + frame(0x80, "world"),
       {"ping:p!", "pong:", "text:Hello world"}},
      {"ping with 125 bytes", frame(0x89, std::string(125, 'p')), {"ping:" + std::string(125, 'p')}},
      {"rsv1", frame(0xC1, "x"), {"error:unexpected reserved bits 0x40"}},
      {"rsv3", frame(0x91, "x"), {"error:unexpected reserved bits 0x10"}},
      {"all rsv bits before opcode", frame(0xF3, "x"), {"error:unexpected reserved bits 0x70"}},
      {"continuation first", frame(0x80, "x"), {"error:continuation after final message frame"}},
      {"continuation after final",
       frame(0x81, "a") + frame(0x80, "b"),
       {"text:a", "error:continuation after final message frame"}},
      {"start before final", frame(0x01, "a") + frame(0x81, "b"), {"error:message start before final message frame"}},
      {"binary start before final",
       frame(0x02, "a") + frame(0x00, "b") + frame(0x02, "c"),
       {"error:message start before final message frame"}},
      {"control too long", frame(0x89, "", true, 126, 0), {"error:control frame length > 125"}},
      {"control too long before not final", frame(0x09, "", true, 127, 0), {"error:control frame length > 125"}},
      {"control not final", frame(0x0A, "x"), {"error:control frame not final"}},
      {"unknown opcode 3", frame(0x83, "x"), {"error:unknown opcode 3"}},
      {"unknown opcode 11 unmasked", frame(0x8B, "x", false), {"error:unknown opcode 11"}},
      {"unknown opcode 15", frame(0x8F, ""), {"error:unknown opcode 15"}},
      {"unmasked text", frame(0x81, "x", false), {"error:incorrect mask flag"}},
      {"unmasked ping", frame(0x89, "x", false), {"error:incorrect mask flag"}},
      {"close empty", frame(0x88, ""), {"close:1005:"}},
      {"close one byte", frame(0x88, "\x03"), {"close:1005:"}},
      {"close normal", frame(0x88, closePayload(1000)), {"close:1000:"}},
      {"close with reason", frame(0x88, closePayload(1001, "gone \xc3\xa9")), {"close:1001:gone \xc3\xa9"}},
      {"close 3000", frame(0x88, closePayload(3000)), {"close:3000:"}},
      {"close 4999", frame(0x88, closePayload(4999)), {"close:4999:"}},
      {"close 1013", frame(0x88, closePayload(1013)), {"close:1013:"}},
      {"close 2999", frame(0x88, closePayload(2999)), {"error:invalid close code"}},
      {"close 1004", frame(0x88, closePayload(1004)), {"error:invalid close code"}},
      {"close 1005", frame(0x88, closePayload(1005)), {"error:invalid close code"}},
      {"close 1006", frame(0x88, closePayload(1006)), {"error:invalid close code"}},
      {"close 1015", frame(0x88, closePayload(1015)), {"error:invalid close code"}},
      {"close 5000", frame(0x88, closePayload(5000)), {"error:invalid close code"}},
      {"close code before utf8", frame(0x88, closePayload(999, "\xff")), {"error:invalid close code"}},
      {"close reason not utf8",
       frame(0x88, closePayload(1000, "a\xc0\xafz")),
       {"error:invalid utf8 payload in close frame"}},
      {"close between fragments", frame(0x01, "part") + frame(0x88, closePayload(1000)), {"close:1000:"}},
      {"nothing after close", frame(0x88, "") + frame(0x81, "late"), {"close:1005:"}},
      {"nothing after an error", frame(0x81, "x", false) + frame(0x81, "late"), {"error:incorrect mask flag"}},
  };
}

TEST(FrameReader, Table) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run({c.input}), c.want);
  }
}

// Repeats the table with each input cut in two at each position, then byte by byte. Any part of a
// header, key or payload may thus end a chunk, and the events must stay the same.
TEST(FrameReader, SplitAtEveryOffset) {
  for (const Case& c : cases()) {
    std::string_view in = c.input;
    // Both ends are included: the 14 bytes of "two messages back to back" give 15 splits, the
    // first and last with one empty half.
    for (std::size_t k = 0; k <= in.size(); ++k) {
      SCOPED_TRACE(std::string(c.name) + " split at " + std::to_string(k));
      // An assertion rather than an expectation, so that the first bad offset ends the test
      // instead of being followed by hundreds of like failures.
      ASSERT_EQ(run({in.substr(0, k), in.substr(k)}), c.want);
    }
    // Single bytes put a boundary inside every multi-byte field at once, which one cut cannot do.
    std::vector<std::string_view> bytes;
    for (std::size_t k = 0; k < in.size(); ++k) bytes.push_back(in.substr(k, 1));
    SCOPED_TRACE(std::string(c.name) + " byte by byte");
    EXPECT_EQ(run(bytes), c.want);
  }
}

TEST(FrameReader, LongFragmentedMessageKeepsEveryByte) {
  std::string message;
  // i * 7 alone repeats every 256 bytes; the slowly growing i / 251 shifts the pattern, so that
  // losing or doubling a block of 256 bytes shows too.
  for (int i = 0; i < 300000; ++i) message.push_back(static_cast<char>(i * 7 + i / 251));
  // Fragments of uneven sizes, so that 7-bit, 16-bit and 64-bit lengths all occur and the
  // masking key starts at every offset.
  std::string wire;
  // The listed sizes add up to 201327, which leaves 98673 bytes for the final frame. Fragments
  // start at message offsets such as 252, 1, 126 and 135791, which are 0, 1, 2 and 3 modulo 4.
  std::size_t pos = 0;
  for (std::size_t size : {1, 125, 126, 70001, 3, 65535, 65536}) {
    // Only the first fragment names the type (binary); the others are continuations, and 0x80
    // below marks the last.
    std::uint8_t b0 = pos == 0 ? 0x02 : 0x00;
    wire += frame(b0, std::string_view(message).substr(pos, size));
    pos += size;
  }
  wire += frame(0x80, std::string_view(message).substr(pos));
  // The whole input at once, then two odd sizes whose boundaries drift against the four-byte key.
  // Seven bytes are also fewer than the 14 of a header with a 64-bit length, so such headers are
  // always split.
  for (std::size_t chunk : {wire.size(), std::size_t{4093}, std::size_t{7}}) {
    SCOPED_TRACE(chunk);
    std::vector<std::string_view> chunks;
    for (std::size_t k = 0; k < wire.size(); k += chunk) chunks.push_back(std::string_view(wire).substr(k, chunk));
    Events got = run(chunks);
    // Must stop the test on failure, since got[0] does not exist in an empty list.
    ASSERT_EQ(got.size(), 1u);
    // Compared inside EXPECT_TRUE, so that a mismatch does not print two strings of 300000 bytes.
    EXPECT_TRUE(got[0] == "binary:" + message) << "message corrupted";
  }
}

TEST(FrameReader, DeclaredLengthTakesNoMemory) {
  FrameReader reader;
  // The largest length whose top bit is clear, 2^63 - 1. Reserving that much up front would throw
  // and fail the test.
  std::string wire = frame(0x82, "", true, 127, ~std::uint64_t{0} >> 1);
  wire += "abc";
  FrameReader::Result r = reader.Feed(wire);
  EXPECT_EQ(r.event, FrameReader::Event::kNeedMore);
  EXPECT_EQ(r.consumed, wire.size());
  // The header is complete but nearly all of the payload is outstanding, so the frame counts as
  // unfinished.
  EXPECT_TRUE(reader.InProgress());
}

// Neighbours on both sides of the limits: 1003 and 1004, 1013 and 1014, 2999 and 3000, 4999 and
// 5000. 65535 is the largest status two bytes can hold.
TEST(ValidCloseCode, Ranges) {
  struct {
    int code;
    bool want;
  } cases[] = {{999, false}, {1000, true}, {1003, true},  {1004, false}, {1006, false},
               {1007, true}, {1013, true}, {1014, false}, {1016, false}, {2999, false},
               {3000, true}, {4999, true}, {5000, false}, {65535, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(ValidCloseCode(c.code), c.want);
  }
}

// The accepted rows cover sequences of one to four bytes up to U+10FFFF, the highest code point;
// the row with \xf4\x90 is the value just above it. \xc0\xaf would spell "/" in two bytes, a form
// a decoder has to refuse.
TEST(ValidUTF8, Table) {
  struct {
    std::string_view in;
    bool want;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"\xc3\xa9", true},
      {"\xe2\x82\xac", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},
      {"\xc0\xaf", false},          // overlong
      {"\xe0\x80\xaf", false},      // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xc3", false},              // truncated
      {"\x80", false},              // stray continuation
      {"\xff", false},
  };
  for (const auto& c : cases) {
    // The rows have no names, and printing the raw bytes could garble the output, so the trace
    // shows them escaped.
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(ValidUTF8(c.in), c.want);
  }
}

// Codes without a name here, such as 1012 and 3000, get no parentheses, and an empty reason adds
// no colon. A backslash already in the reason stays single, so the escaped text cannot be turned
// back exactly.
TEST(CloseErrorText, Table) {
  struct {
    int code;
    std::string_view reason, want;
  } cases[] = {
      {1000, "", "websocket: close 1000 (normal)"},
      {1001, "bye", "websocket: close 1001 (going away): bye"},
      {1005, "", "websocket: close 1005 (no status)"},
      {1006, "unexpected EOF", "websocket: close 1006 (abnormal closure): unexpected EOF"},
      {1012, "", "websocket: close 1012"},
      {3000, "x", "websocket: close 3000: x"},
      {1000, "a\nb\r\tc\x1b[31m\x7f\x01\\n", "websocket: close 1000 (normal): a\\nb\\r\\tc\\x1b[31m\\x7f\\x01\\n"},
      {1000, "caf\xc3\xa9", "websocket: close 1000 (normal): caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(CloseErrorText(c.code, c.reason), c.want);
  }
}

TEST(AppendFrame, LengthEncodings) {
  // The sizes sit on either side of each change of encoding. The sv suffix keeps the zero bytes:
  // without it "\x81\x00" would be one byte long.
  struct {
    std::size_t n;
    std::string_view head;
  } cases[] = {
      {0, "\x81\x00"sv},
      {125, "\x81\x7d"sv},
      {126, "\x81\x7e\x00\x7e"sv},
      {65535, "\x81\x7e\xff\xff"sv},
      {65536, "\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00"sv},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    // Existing content must survive, as the function appends to a buffer that may already hold
    // frames.
    std::string out = "keep";
    AppendFrame(out, Opcode::kText, std::string(c.n, 'z'));
    // Checked first and fatally, because substr throws when its start lies past the end. For 126
    // bytes the sum is 4 + 4 + 126 = 134.
    ASSERT_EQ(out.size(), 4 + c.head.size() + c.n);
    EXPECT_EQ(out.substr(0, 4), "keep");
    EXPECT_EQ(out.substr(4, c.head.size()), c.head);
    EXPECT_EQ(out.substr(4 + c.head.size()), std::string(c.n, 'z'));
  }
}

TEST(AppendCloseFrame, StatusAloneOrEmptyForNoStatus) {
  std::string out;
  AppendCloseFrame(out, 1000);
  EXPECT_EQ(out, "\x88\x02\x03\xe8"sv);
  out.clear();
  AppendCloseFrame(out, 1005);
  // 1005 means that no status was received and may not appear on the wire, so the payload is
  // empty.
  EXPECT_EQ(out, "\x88\x00"sv);
  out.clear();
  AppendCloseFrame(out, 1002, "incorrect mask flag");
  // The length 0x15 is 21: two status bytes and 19 characters. A reason starting with a hex digit
  // would be swallowed by the \xea escape and need a separate literal.
  EXPECT_EQ(out, "\x88\x15\x03\xeaincorrect mask flag"sv);
}

}  // namespace
}  // namespace platform::websocket
