#include "platform/wire/framing.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "platform/wire/head.hpp"
#include "platform/wire/sniff.hpp"
#include "platform/wire/status.hpp"
#include "platform/wire/swar.hpp"

namespace platform::wire {
namespace {

constexpr std::string_view kEmptyBodyType = "text/plain; charset=utf-8";

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls fn with every non-empty element of a comma-separated list, blanks trimmed; stops when fn
// returns true and returns whether it did.
template <typename Fn>
bool forEachListItem(std::string_view list, Fn fn) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view item = trimBlanks(list.substr(0, comma));
    if (!item.empty() && fn(item)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

bool hasToken(std::string_view list, std::string_view token) {
  return forEachListItem(list, [&](std::string_view item) { return EqualFold(item, token); });
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  std::size_t start = out.size();
  out.append(value);
  if (value.find('\r') != std::string_view::npos || value.find('\n') != std::string_view::npos) {
    std::replace_if(
        out.begin() + static_cast<std::ptrdiff_t>(start), out.end(), [](char c) { return c == '\r' || c == '\n'; },
        ' ');
  }
  out.append("\r\n");
}

// Copies n bytes without a call for the short names and values of a head: two moves of a word
// that may overlap.
inline void copyShort(char* to, const char* from, std::size_t n) {
  if (n >= 8 && n <= 16) {
    std::uint64_t a, b;
    std::memcpy(&a, from, 8);
    std::memcpy(&b, from + n - 8, 8);
    std::memcpy(to, &a, 8);
    std::memcpy(to + n - 8, &b, 8);
  } else if (n >= 4 && n < 8) {
    std::uint32_t a, b;
    std::memcpy(&a, from, 4);
    std::memcpy(&b, from + n - 4, 4);
    std::memcpy(to, &a, 4);
    std::memcpy(to + n - 4, &b, 4);
  } else if (n > 16) {
    std::memcpy(to, from, n);
  } else {
    for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
  }
}

// Writes "name: value" and CRLF at p; a line break inside the value becomes a blank. Values
// known to be valid (check false) hold none.
char* putField(char* p, std::string_view name, std::string_view value, bool check) {
  copyShort(p, name.data(), name.size());
  p += name.size();
  p[0] = ':';
  p[1] = ' ';
  p += 2;
  copyShort(p, value.data(), value.size());
  // A valid value holds no line break: one pass of the word-wide check covers both.
  if (check && !ValidFieldValue(value)) {
    std::replace_if(
        p, p + value.size(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  }
  p += value.size();
  p[0] = '\r';
  p[1] = '\n';
  return p + 2;
}

// A line of the header block, with the first eight bytes of its name as a number that orders
// as they do: most names differ there, and a comparison of numbers needs no call. Plain
// pointers and sizes, so that the room for a head's lines is not filled on the way in.
struct Line {
  const char* name;
  const char* value;
  std::uint32_t nameSize;
  std::uint32_t valueSize;
  std::uint64_t key;
  std::string_view Name() const { return {name, nameSize}; }
  std::string_view Value() const { return {value, valueSize}; }
};

Line makeLine(std::string_view name, std::string_view value) {
  std::uint64_t k = swar::Load(name.data(), std::min<std::size_t>(name.size(), 8));
  if constexpr (swar::kLittle) k = __builtin_bswap64(k);
  return {name.data(), value.data(), static_cast<std::uint32_t>(name.size()), static_cast<std::uint32_t>(value.size()),
          k};
}

// The place of a line in the sorted head: its key and where it stands, moved as one pair.
struct Order {
  std::uint64_t key;
  std::size_t at;
};

// a < b as their names compare. Names of a head hold no NUL, so the zeros that fill a short
// key order a name before every longer one that begins with it.
bool before(const Order& a, const Order& b, const Line* lines) {
  if (a.key != b.key) return a.key < b.key;
  return lines[a.at].Name() < lines[b.at].Name();
}

// The names the framing looks at, known by their length first.
enum class Known { kOther, kContentLength, kTransferEncoding, kContentType, kDate, kConnection, kTrailer };

Known known(std::string_view name) {
  switch (name.size()) {
    case 4: return name == "Date" ? Known::kDate : Known::kOther;
    case 7: return name == "Trailer" ? Known::kTrailer : Known::kOther;
    case 10: return name == "Connection" ? Known::kConnection : Known::kOther;
    case 12: return name == "Content-Type" ? Known::kContentType : Known::kOther;
    case 14: return name == "Content-Length" ? Known::kContentLength : Known::kOther;
    case 17: return name == "Transfer-Encoding" ? Known::kTransferEncoding : Known::kOther;
    default: return Known::kOther;
  }
}

}  // namespace

std::int64_t ParseContentLength(std::string_view v) {
  // Digits alone, within the signed 64-bit range; a short loop where from_chars costs more.
  // Eighteen digits cannot pass the range, so only a longer number is checked at each step.
  constexpr std::size_t kSafeDigits = 18;
  if (v.empty()) return -1;
  std::int64_t n = 0;
  const bool check = v.size() > kSafeDigits;
  for (char c : v) {
    if (c < '0' || c > '9') return -1;
    int d = c - '0';
    if (check && n > (std::numeric_limits<std::int64_t>::max() - d) / 10) return -1;
    n = n * 10 + d;
  }
  return n;
}

bool BodyAllowedForStatus(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

void AppendStatusLine(std::string& out, int protoMinor, int status) {
  std::string_view text = StatusText(status);
  if (text.empty()) {
    out.append(protoMinor == 0 ? "HTTP/1.0 " : "HTTP/1.1 ");
    fmt::format_to(std::back_inserter(out), "{:03d} status code {}\r\n", status, status);
    return;
  }
  // "HTTP/1.x NNN " and the text and CRLF, into room made once.
  std::size_t at = out.size();
  out.resize(at + 13 + text.size() + 2);
  char* p = out.data() + at;
  const std::string_view version = protoMinor == 0 ? "HTTP/1.0 " : "HTTP/1.1 ";
  copyShort(p, version.data(), version.size());
  p[9] = static_cast<char>('0' + status / 100);
  p[10] = static_cast<char>('0' + status / 10 % 10);
  p[11] = static_cast<char>('0' + status % 10);
  p[12] = ' ';
  copyShort(p + 13, text.data(), text.size());
  p[13 + text.size()] = '\r';
  p[14 + text.size()] = '\n';
}

void AppendHTTPDate(std::string& out, std::time_t t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&t, &tm);
  fmt::format_to(std::back_inserter(out), "{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday],
                 tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

Framing AppendAnswerHead(std::string& out, const Header& header, const AnswerInfo& info) {
  // Most heads fit the room on the stack; a larger one takes the thread's lists.
  constexpr std::size_t kOnStack = 32;
  std::array<Line, kOnStack> stackLines;
  std::array<Order, kOnStack> stackOrder;
  thread_local std::vector<Line> heapLines;
  thread_local std::vector<Order> heapOrder;
  Line* lines = stackLines.data();
  Order* order = stackOrder.data();
  std::size_t n = 0;
  const std::size_t most = header.Size() + 6;  // the handler's fields and the server's
  if (most > kOnStack) {
    heapLines.resize(most);
    heapOrder.resize(most);
    lines = heapLines.data();
    order = heapOrder.data();
  }

  const bool http11 = info.protoMinor >= 1;
  const bool bodyAllowed = BodyAllowedForStatus(info.status);
  bool haveType = false, haveDate = false, connClose = false, connKeepAlive = false, trailers = false;
  bool handlerChunked = false, handlerCoding = false;
  std::int64_t handlerLength = -1;
  const bool oddNames = !header.AllNamesTokens();
  for (const Header::Field& f : header.Fields()) {
    const std::string_view name = f.name;
    if (oddNames) {
      if (name.starts_with(kTrailerPrefix)) {
        trailers = true;
        continue;
      }
      if (!IsToken(name)) continue;
    }
    switch (known(name)) {
      case Known::kContentLength: {
        std::int64_t len = ParseContentLength(f.value);
        if (len < 0 || handlerLength >= 0) continue;  // an unusable or second length is dropped
        handlerLength = len;
        break;
      }
      case Known::kTransferEncoding:
        if (EqualFold(f.value, "chunked")) {
          handlerChunked = true;
          continue;  // the server writes its own
        }
        handlerCoding = true;
        break;
      case Known::kContentType: haveType = true; break;
      case Known::kDate: haveDate = true; break;
      case Known::kConnection:
        connClose = connClose || hasToken(f.value, "close");
        connKeepAlive = connKeepAlive || hasToken(f.value, "keep-alive");
        break;
      case Known::kTrailer: trailers = true; break;
      case Known::kOther: break;
    }
    lines[n++] = makeLine(f.name, f.value);
  }

  trailers = trailers || info.lateTrailers;
  Framing fr;
  fr.close = info.requestClose || connClose;
  char lengthDigits[24];
  std::string_view lengthText;
  auto lengthOf = [&](std::size_t size) {
    auto* end = fmt::format_to(lengthDigits, "{}", size);
    lengthText = std::string_view(lengthDigits, static_cast<std::size_t>(end - lengthDigits));
  };
  if (!bodyAllowed) {
    fr.body = BodyFraming::kNone;
  } else if (info.head) {
    fr.body = BodyFraming::kNone;
    if (handlerLength < 0 && info.finished && !info.body.empty() && !handlerCoding && !handlerChunked) {
      lengthOf(info.body.size());
    }
  } else if (handlerCoding) {            // NOLINT(bugprone-branch-clone): a coding goes before the rest
    fr.body = BodyFraming::kUntilClose;  // a coding the server cannot frame for reuse
  } else if (handlerLength >= 0) {
    fr.body = BodyFraming::kLength;
    fr.length = handlerLength;
  } else if (trailers && http11) {
    fr.body = BodyFraming::kChunked;
    fr.trailers = true;
  } else if (info.finished && !handlerChunked) {
    fr.body = BodyFraming::kLength;
    fr.length = static_cast<std::int64_t>(info.body.size());
    lengthOf(info.body.size());
  } else if (http11) {
    fr.body = BodyFraming::kChunked;
  } else {
    fr.body = BodyFraming::kUntilClose;
  }
  if (fr.body == BodyFraming::kUntilClose) fr.close = true;
  if (info.finished && info.bodyUnread) fr.close = true;

  if (!lengthText.empty()) lines[n++] = makeLine("Content-Length", lengthText);
  if (fr.body == BodyFraming::kChunked) lines[n++] = makeLine("Transfer-Encoding", "chunked");
  if (!haveDate && !info.date.empty()) lines[n++] = makeLine("Date", info.date);
  if (!haveType && bodyAllowed) {
    lines[n++] = makeLine("Content-Type", info.body.empty() ? kEmptyBodyType : DetectContentType(info.body));
  }
  if (fr.close && http11 && !connClose) lines[n++] = makeLine("Connection", "close");
  if (!fr.close && !http11 && !connKeepAlive) lines[n++] = makeLine("Connection", "keep-alive");

  // A stable insertion sort of the lines' places: a head holds a dozen fields or so, and
  // std::stable_sort would take a buffer from the heap for them.
  // The fields are measured on the way.
  std::size_t size = 2;
  for (std::size_t i = 0; i < n; ++i) {
    Order o{lines[i].key, i};
    size += lines[i].nameSize + lines[i].valueSize + 4;
    std::size_t j = i;
    for (; j > 0 && before(o, order[j - 1], lines); --j) order[j] = order[j - 1];
    order[j] = o;
  }
  AppendStatusLine(out, info.protoMinor, info.status);
  // Copied into room made once.
  std::size_t at = out.size();
  out.resize(at + size);
  char* p = out.data() + at;
  // The values the server adds are valid; the handler's are while its map knows they are.
  const bool check = !header.AllValuesValid();
  for (std::size_t i = 0; i < n; ++i) {
    const Line& l = lines[order[i].at];
    p = putField(p, l.Name(), l.Value(), check);
  }
  p[0] = '\r';
  p[1] = '\n';
  return fr;
}

void AppendChunkHeader(std::string& out, std::size_t n) { fmt::format_to(std::back_inserter(out), "{:x}\r\n", n); }

void AppendLastChunk(std::string& out, const Header& announced, const Header& current) {
  out.append("0\r\n");
  for (std::string_view list : announced.Values("Trailer")) {
    forEachListItem(list, [&](std::string_view name) {
      if (IsToken(name)) {
        for (std::string_view v : current.Values(name)) appendField(out, CanonicalHeaderKey(name), v);
      }
      return false;
    });
  }
  for (const Header::Field& f : current.Fields()) {
    if (!f.name.starts_with(kTrailerPrefix)) continue;
    std::string_view name = std::string_view(f.name).substr(kTrailerPrefix.size());
    if (IsToken(name)) appendField(out, CanonicalHeaderKey(name), f.value);
  }
  out.append("\r\n");
}

}  // namespace platform::wire
