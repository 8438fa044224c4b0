#include "platform/wire/framing.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "platform/wire/head.hpp"
#include "platform/wire/sniff.hpp"
#include "platform/wire/status.hpp"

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

// Writes "name: value" and CRLF at p; a line break inside the value becomes a blank. Values
// known to be valid (check false) hold none.
char* putField(char* p, std::string_view name, std::string_view value, bool check) {
  std::memcpy(p, name.data(), name.size());
  p += name.size();
  p[0] = ':';
  p[1] = ' ';
  p += 2;
  if (!value.empty()) std::memcpy(p, value.data(), value.size());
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

// a < b, deciding on the first byte without a call where it can: most names differ there.
bool before(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a[0] != b[0])
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  return a < b;
}

struct Line {
  std::string_view name;
  std::string_view value;
};

}  // namespace

std::int64_t ParseContentLength(std::string_view v) {
  // Digits alone, within the signed 64-bit range; a short loop where from_chars costs more.
  if (v.empty()) return -1;
  std::int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return -1;
    int d = c - '0';
    if (n > (std::numeric_limits<std::int64_t>::max() - d) / 10) return -1;
    n = n * 10 + d;
  }
  return n;
}

bool BodyAllowedForStatus(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

void AppendStatusLine(std::string& out, int protoMinor, int status) {
  out.append(protoMinor == 0 ? "HTTP/1.0 " : "HTTP/1.1 ");
  std::string_view text = StatusText(status);
  if (text.empty()) {
    fmt::format_to(std::back_inserter(out), "{:03d} status code {}\r\n", status, status);
    return;
  }
  const char code[] = {static_cast<char>('0' + status / 100), static_cast<char>('0' + status / 10 % 10),
                       static_cast<char>('0' + status % 10), ' '};
  out.append(code, sizeof code);
  out.append(text);
  out.append("\r\n");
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
  thread_local std::vector<Line> lines;
  lines.clear();

  const bool http11 = info.protoMinor >= 1;
  const bool bodyAllowed = BodyAllowedForStatus(info.status);
  bool haveType = false, haveDate = false, connClose = false, connKeepAlive = false, trailers = false;
  bool handlerChunked = false, handlerCoding = false;
  std::int64_t handlerLength = -1;
  const bool oddNames = !header.AllNamesTokens();
  for (const Header::Field& f : header.Fields()) {
    const std::string_view name = f.name;  // compared by length first, unlike std::string with a literal
    if (oddNames) {
      if (name.starts_with(kTrailerPrefix)) {
        trailers = true;
        continue;
      }
      if (!IsToken(name)) continue;
    }
    if (name == "Content-Length") {
      std::int64_t n = ParseContentLength(f.value);
      if (n < 0 || handlerLength >= 0) continue;  // an unusable or second length is dropped
      handlerLength = n;
    } else if (name == "Transfer-Encoding") {
      if (EqualFold(f.value, "chunked")) {
        handlerChunked = true;
        continue;  // the server writes its own
      }
      handlerCoding = true;
    } else if (name == "Content-Type") {
      haveType = true;
    } else if (name == "Date") {
      haveDate = true;
    } else if (name == "Connection") {
      connClose = connClose || hasToken(f.value, "close");
      connKeepAlive = connKeepAlive || hasToken(f.value, "keep-alive");
    } else if (name == "Trailer") {
      trailers = true;
    }
    lines.push_back({f.name, f.value});
  }

  trailers = trailers || info.lateTrailers;
  Framing fr;
  fr.close = info.requestClose || connClose;
  thread_local std::string lengthText;
  lengthText.clear();
  if (!bodyAllowed) {
    fr.body = BodyFraming::kNone;
  } else if (info.head) {
    fr.body = BodyFraming::kNone;
    if (handlerLength < 0 && info.finished && !info.body.empty() && !handlerCoding && !handlerChunked) {
      fmt::format_to(std::back_inserter(lengthText), "{}", info.body.size());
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
    fmt::format_to(std::back_inserter(lengthText), "{}", info.body.size());
  } else if (http11) {
    fr.body = BodyFraming::kChunked;
  } else {
    fr.body = BodyFraming::kUntilClose;
  }
  if (fr.body == BodyFraming::kUntilClose) fr.close = true;
  if (info.finished && info.bodyUnread) fr.close = true;

  if (!lengthText.empty()) lines.push_back({"Content-Length", lengthText});
  if (fr.body == BodyFraming::kChunked) lines.push_back({"Transfer-Encoding", "chunked"});
  if (!haveDate && !info.date.empty()) lines.push_back({"Date", info.date});
  if (!haveType && bodyAllowed) {
    lines.push_back({"Content-Type", info.body.empty() ? kEmptyBodyType : DetectContentType(info.body)});
  }
  if (fr.close && http11 && !connClose) lines.push_back({"Connection", "close"});
  if (!fr.close && !http11 && !connKeepAlive) lines.push_back({"Connection", "keep-alive"});

  // A stable insertion sort: a head holds a dozen fields or so, and std::stable_sort would take a
  // buffer from the heap for them.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    Line l = lines[i];
    std::size_t j = i;
    for (; j > 0 && before(l.name, lines[j - 1].name); --j) lines[j] = lines[j - 1];
    lines[j] = l;
  }
  AppendStatusLine(out, info.protoMinor, info.status);
  // The fields are measured first and copied into room made once.
  std::size_t size = 2;
  for (const Line& l : lines) size += l.name.size() + l.value.size() + 4;
  std::size_t at = out.size();
  out.resize(at + size);
  char* p = out.data() + at;
  // The values the server adds are valid; the handler's are while its map knows they are.
  const bool check = !header.AllValuesValid();
  for (const Line& l : lines) p = putField(p, l.name, l.value, check);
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
