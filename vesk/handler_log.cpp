#include "vesk/handler_log.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <source_location>
#include <string>
#include <utility>

#include "platform/base/text.hpp"
#include "platform/memory/with_texts.hpp"
#include "platform/wire/status.hpp"

namespace vesk {
namespace {

struct Logging {
  std::shared_ptr<platform::log::Logger> log;
  platform::http::Handler next;
};

// s itself when nothing in it needs escaping, else its escaped form in buf.
std::string_view escaped(std::string_view s, std::string& buf) {
  auto control = [](char c) { return platform::IsControlByte(static_cast<unsigned char>(c)); };
  if (std::none_of(s.begin(), s.end(), control)) return s;
  AppendEscaped(buf, s);
  return buf;
}

// Writes "(host) method path - [code text]". Put together by hand rather than through a format
// string: one record is written per request, and parsing the format would cost more than the rest.
void writeRecord(platform::log::Logger& log, std::string_view host, std::string_view method, std::string_view path,
                 int code) {
  std::string methodBuf, pathBuf;
  char digits[16];
  std::string_view number(digits, static_cast<std::size_t>(std::to_chars(digits, std::end(digits), code).ptr - digits));
  const std::string_view pieces[] = {
      "(",    host,   ") ", escaped(method, methodBuf),       " ",  escaped(path, pathBuf),
      " - [", number, " ",  platform::wire::StatusText(code), "]\n"};
  std::size_t size = 0;
  for (std::string_view piece : pieces) size += piece.size();
  // Measured first, then copied into room made once; the room stays with the thread.
  thread_local std::string line;
  line.resize(size);
  char* at = line.data();
  for (std::string_view piece : pieces) at = std::copy(piece.begin(), piece.end(), at);
  log.Output(line, std::source_location::current());
}

// The access record of a request whose connection was taken over, owed until the connection is
// done: what the record needs and no more, in one allocation, the three texts right behind the
// object. Destroying it writes the record, then lets go of what the layers inside still owe.
class AccessTail final : public platform::http::Owed, public platform::memory::WithTexts<AccessTail> {
 public:
  static std::unique_ptr<AccessTail> Make(std::shared_ptr<platform::log::Logger> log, std::string_view host,
                                          std::string_view method, std::string_view path, int code,
                                          std::unique_ptr<platform::http::Owed> next) {
    return WithTexts::Make({host, method, path}, std::move(log), host.size(), method.size(), path.size(), code,
                           std::move(next));
  }

  ~AccessTail() override {
    std::string_view all(Texts(), hostLen + methodLen + pathLen);
    writeRecord(*log, all.substr(0, hostLen), all.substr(hostLen, methodLen), all.substr(hostLen + methodLen), code);
  }

 private:
  friend class platform::memory::WithTexts<AccessTail>;

  AccessTail(std::shared_ptr<platform::log::Logger> log, std::size_t hostLen, std::size_t methodLen,
             std::size_t pathLen, int code, std::unique_ptr<platform::http::Owed> next)
      : log(std::move(log)),
        next(std::move(next)),
        code(code),
        hostLen(static_cast<std::uint32_t>(hostLen)),
        methodLen(static_cast<std::uint32_t>(methodLen)),
        pathLen(static_cast<std::uint32_t>(pathLen)) {}

  std::shared_ptr<platform::log::Logger> log;
  std::unique_ptr<platform::http::Owed> next;  // destroyed after the destructor's body
  int code;
  std::uint32_t hostLen;
  std::uint32_t methodLen;
  std::uint32_t pathLen;
};

// A coroutine of its own with the state held by value: the handler's lambda may go away while a
// request is still being served.
platform::net::Task<void> serve(std::shared_ptr<const Logging> state, platform::http::ResponseWriter& w,
                                platform::http::Request& r) {
  LogHelper helper(w, state->log, r);
  if (state->next) {
    auto inner = state->next(helper, r);
    co_await std::move(inner);
  }
  if (helper.Hijacked()) co_return;
  writeRecord(*state->log, RemoteHost(r.remoteAddr), r.method, r.url.path, helper.StatusCode());
}

}  // namespace

platform::net::Task<platform::http::HijackResult> LogHelper::Hijack() {
  auto inner = w.Hijack();
  platform::http::HijackResult taken = co_await std::move(inner);
  if (taken.err || !taken.conn) co_return taken;
  hijacked = true;
  if (log != nullptr) {
    taken.conn->owed = AccessTail::Make(*log, RemoteHost(req->remoteAddr), req->method, req->url.path, statusCode,
                                        std::move(taken.conn->owed));
  }
  co_return taken;
}

std::string_view RemoteHost(std::string_view addr) {
  if (addr.starts_with('[')) {
    auto close = addr.find(']');
    if (close != std::string_view::npos) return addr.substr(1, close - 1);
  }
  return addr.substr(0, addr.find(':'));
}

void AppendEscaped(std::string& out, std::string_view s) { platform::AppendEscapedControls(out, s); }

platform::http::Handler LogHandler(std::shared_ptr<platform::log::Logger> log, platform::http::Handler next) {
  auto state = std::make_shared<const Logging>(Logging{std::move(log), std::move(next)});
  return [state](platform::http::ResponseWriter& w, platform::http::Request& r) { return serve(state, w, r); };
}

chain::Func ChainLogger(const std::shared_ptr<platform::log::Logger>& log) {
  return [log](platform::http::Handler next) { return LogHandler(log, std::move(next)); };
}

}  // namespace vesk
