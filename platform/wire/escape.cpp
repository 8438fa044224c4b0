#include "platform/wire/escape.hpp"

#include <array>

#include "platform/wire/errors.hpp"
#include "platform/wire/head.hpp"

namespace platform::wire {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

constexpr std::array<bool, 256> kStaysBare = AlnumAnd("-_.~$&+,/:;=@");

constexpr std::array<bool, 256> kMayNotStandBare = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = c <= 0x20 || c >= 0x7f;
  for (char c : std::string_view("\"#<>?\\^`{|}")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

bool staysBare(unsigned char c) { return kStaysBare[c]; }

bool mayNotStandBare(unsigned char c) { return kMayNotStandBare[c]; }

bool validScheme(std::string_view s) {
  if (s.empty() || !((s[0] | 0x20) >= 'a' && (s[0] | 0x20) <= 'z')) return false;
  for (char c : s) {
    bool ok = ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string escapedCopy(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  AppendEscapedPath(out, path);
  return out;
}

// "parse "<raw>": " and why's message.
Error urlError(std::string_view raw, WireError why) {
  std::error_code ec = why;
  return Error("parse \"" + std::string(raw) + "\": " + ec.message(), ec);
}

}  // namespace

void AppendEscapedPath(std::string& out, std::string_view path) {
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if (staysBare(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHexDigits[c >> 4]);
      out.push_back(kHexDigits[c & 15]);
    }
  }
}

std::string EscapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  AppendEscapedPath(out, path);
  return out;
}

Error ParseURL(std::string_view raw, URL& out) {
  out = URL{};
  std::size_t sep = raw.find("://");
  if (sep == std::string_view::npos || !validScheme(raw.substr(0, sep))) {
    return urlError(raw, WireError::kMissingScheme);
  }
  std::string_view rest = raw.substr(sep + 3);
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::size_t hostEnd = rest.find_first_of("/?");
  std::string_view host = rest.substr(0, hostEnd);
  if (host.empty()) return urlError(raw, WireError::kMissingURLHost);
  for (char c : host) {
    if (mayNotStandBare(static_cast<unsigned char>(c)) || c == '@') {
      return urlError(raw, WireError::kInvalidHostCharacter);
    }
  }
  std::string_view pathAndQuery = hostEnd == std::string_view::npos ? std::string_view() : rest.substr(hostEnd);
  std::size_t q = pathAndQuery.find('?');
  std::string_view rawPath = pathAndQuery.substr(0, q);
  std::string path;
  if (!UnescapePath(rawPath, path)) return urlError(raw, WireError::kInvalidURLEscape);
  out.scheme.assign(raw.substr(0, sep));
  for (char& c : out.scheme) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c);
  out.host.assign(host);
  out.path = std::move(path);
  out.rawPath.assign(rawPath);
  if (q != std::string_view::npos) out.rawQuery.assign(pathAndQuery.substr(q + 1));
  return {};
}

bool UnescapePath(std::string_view raw, std::string& out) {
  if (raw.find('%') == std::string_view::npos) {
    out.assign(raw);
    return true;
  }
  out.clear();
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out.push_back(raw[i]);
      continue;
    }
    if (raw.size() - i < 3) return false;
    int hi = HexDigitValue(raw[i + 1]), lo = HexDigitValue(raw[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

bool ValidPathEscaping(std::string_view raw, std::string_view path) {
  std::size_t j = 0;
  for (std::size_t i = 0; i < raw.size(); ++i, ++j) {
    if (j >= path.size()) return false;
    char c = raw[i];
    if (c == '%') {
      if (raw.size() - i < 3) return false;
      int hi = HexDigitValue(raw[i + 1]), lo = HexDigitValue(raw[i + 2]);
      if (hi < 0 || lo < 0 || static_cast<char>(hi * 16 + lo) != path[j]) return false;
      i += 2;
      continue;
    }
    if (mayNotStandBare(static_cast<unsigned char>(c)) || c != path[j]) return false;
  }
  return j == path.size();
}

std::string JoinPaths(std::string_view a, std::string_view b) {
  bool aSlash = !a.empty() && a.back() == '/';
  bool bSlash = !b.empty() && b.front() == '/';
  std::string out;
  out.reserve(a.size() + b.size() + 1);
  out.append(a);
  if (aSlash && bSlash) {
    out.append(b.substr(1));
  } else if (!aSlash && !bSlash) {
    out.push_back('/');
    out.append(b);
  } else {
    out.append(b);
  }
  return out;
}

std::string JoinQueries(std::string_view a, std::string_view b) {
  std::string out(a);
  if (!a.empty() && !b.empty()) out.push_back('&');
  out.append(b);
  return out;
}

void AppendForwardTarget(std::string& out, const URL& target, const URL& url) {
  std::string_view path = url.path;
  std::string_view raw = url.rawPath;
  std::string joinedPath, joinedRaw;
  // The usual target has neither path nor query: the client's path needs no join then.
  if (!target.path.empty() || !target.rawPath.empty() || path.empty() || path.front() != '/') {
    joinedPath = JoinPaths(target.path, path);
    std::string targetRaw = target.rawPath.empty() ? escapedCopy(target.path) : target.rawPath;
    joinedRaw = raw.empty() ? std::string() : JoinPaths(targetRaw, raw);
    path = joinedPath;
    raw = joinedRaw;
  }
  if (!raw.empty() && ValidPathEscaping(raw, path)) {
    out.append(raw);
  } else if (path.empty()) {
    out.push_back('/');
  } else {
    AppendEscapedPath(out, path);
  }
  if (target.rawQuery.empty() || url.rawQuery.empty()) {
    if (!target.rawQuery.empty() || !url.rawQuery.empty()) {
      out.push_back('?');
      out.append(target.rawQuery);
      out.append(url.rawQuery);
    }
  } else {
    out.push_back('?');
    out.append(target.rawQuery);
    out.push_back('&');
    out.append(url.rawQuery);
  }
}

}  // namespace platform::wire
