// Matching a request to its route, and the redirects to the cleaned or slash-ended path.
#include "platform/http/handler/mux.hpp"

#include <algorithm>
#include <array>

#include "platform/wire/path.hpp"
#include "platform/wire/status.hpp"

namespace platform::http {
namespace {

constexpr std::size_t kAsteriskBodyLimit = 4096;  // an "OPTIONS *" body up to this size is drained
constexpr std::string_view kNotFound = "404 page not found\n";

// The request URL with its path replaced: an absolute-form target keeps its scheme and host.
std::string locationFor(std::string_view path, const Request& r) {
  std::string loc;
  if (!r.url.scheme.empty()) {
    loc.append(r.url.scheme);
    loc.append("://");
    loc.append(r.url.host);
  }
  // The path is decoded and has to be escaped again, while the query is still raw and goes in
  // unchanged.
  loc.append(wire::EscapePath(path));
  if (!r.url.rawQuery.empty()) {
    loc.push_back('?');
    loc.append(r.url.rawQuery);
  }
  return loc;
}

net::Task<void> answerAsterisk(ResponseWriter& w, Request& r) {
  if (!r.MethodIs("OPTIONS")) {
    // HTTP/1.1 connections persist by default, so the close has to be announced; the body is left
    // unread here.
    if (r.protoMinor >= 1) w.Header().Set("Connection", "close");
    w.WriteHeader(400);
    co_return;
  }
  std::array<char, 1024> buf;
  std::size_t drained = 0;
  while (drained < kAsteriskBodyLimit) {
    // Clipping the room keeps the total within the limit: after 3500 bytes, a read may take 596 at
    // most. Any error ends the drain, the normal end of the body included, and the answer is 200
    // either way.
    std::span<char> room(buf.data(), std::min(buf.size(), kAsteriskBodyLimit - drained));
    IoResult got = co_await r.body->Read(room);
    drained += got.n;
    if (got.err) break;
  }
  w.Header().Set("Content-Length", "0");
  w.WriteHeader(200);
}

// location is taken by value because the caller's Match is gone once ServeHTTP has returned the
// task. It is escaped for the HTML body only, not for the header.
net::Task<void> redirect(ResponseWriter& w, Request& r, std::string location) {
  w.Header().Set("Location", location);
  w.WriteHeader(301);
  if (!r.MethodIs("GET")) co_return;
  std::string body = "<a href=\"" + EscapeHTML(location) + "\">" + std::string(wire::StatusText(301)) + "</a>.\n\n";
  co_await w.Write(body);
}

net::Task<void> notFound(ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  co_await w.Write(kNotFound);
}

}  // namespace

std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out.append("&amp;"); break;
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      case '"': out.append("&#34;"); break;
      case '\'': out.append("&#39;"); break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Inserts before the first shorter pattern, so patterns of equal length stay in the order they
// were added and the earlier of two identical ones is found. The pattern must not be empty, as
// lookup reads its last character. An insertion can move entries, which invalidates handler
// pointers that Find gave out before.
void ServeMux::Handle(std::string pattern, Handler h) {
  auto it =
      std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.pattern.size() < pattern.size(); });
  entries.insert(it, Entry{std::move(pattern), std::move(h)});
}

const Handler* ServeMux::lookup(std::string_view path) const {
  for (const Entry& e : entries) {
    if (e.pattern == path) return &e.handler;
  }
  // Longest first makes the first hit the most specific: "/static/a.js" stops at "/static/" before
  // it gets to "/".
  for (const Entry& e : entries) {
    if (e.pattern.back() == '/' && path.starts_with(e.pattern)) return &e.handler;
  }
  return nullptr;
}

ServeMux::Match ServeMux::Find(const Request& r) const {
  Match m;
  std::string_view path = r.url.path;
  if (!r.MethodIs("CONNECT") && !wire::IsCleanPath(path)) {
    m.redirect = locationFor(wire::CleanPath(path), r);
    return m;
  }
  m.handler = lookup(path);
  // A handler from lookup does not prove an exact match: "/static" also finds "/", yet has to be
  // redirected when "/static/" is registered.
  bool exact = std::any_of(entries.begin(), entries.end(), [&](const Entry& e) { return e.pattern == path; });
  if (!exact) {
    // A subtree root asked for without its trailing slash.
    bool subtree = std::any_of(entries.begin(), entries.end(), [&](const Entry& e) {
      // The sizes differ by just the slash: 7 for "/static" and 8 for "/static/". An empty path
      // fits "/" in the same way.
      return e.pattern.size() == path.size() + 1 && e.pattern.back() == '/' && e.pattern.starts_with(path);
    });
    if (subtree) {
      m.handler = nullptr;
      m.redirect = locationFor(std::string(path) + "/", r);
    }
  }
  return m;
}

net::Task<void> ServeMux::ServeHTTP(ResponseWriter& w, Request& r) {
  // A request for a handler is the handler's task, without a frame of the table's own between.
  if (std::string_view(r.requestURI) == "*") return answerAsterisk(w, r);
  Match m = Find(r);
  if (!m.redirect.empty()) return redirect(w, r, std::move(m.redirect));
  // A redirect also leaves the handler null, so it has to be ruled out before this means 404.
  if (m.handler == nullptr) return notFound(w);
  // The task may still use the function object inside the entry, so the table has to outlive it.
  return (*m.handler)(w, r);
}

}  // namespace platform::http
