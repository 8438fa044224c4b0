#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/http/handler/handler.hpp"
#include "platform/http/handler/hijacked_conn.hpp"
#include "platform/http/handler/response.hpp"
#include "platform/log/log.hpp"
#include "platform/net/task.hpp"
#include "platform/wire/header.hpp"
#include "vesk/chain/chainer.hpp"

namespace vesk {

// A response writer that notes the status code on its way to the writer it wraps. It passes on
// every capability of the wrapped writer: Header, Write, WriteHeader, Hijack, Abort and the raw
// relay (BeginRaw, EndRaw). It lives for one request and refers to, does not own, the wrapped
// writer.
class LogHelper final : public platform::http::ResponseWriter {
 public:
  explicit LogHelper(platform::http::ResponseWriter& w) : w(w) {}
  // One whose take-over hands the access record of r to the taken connection (see LogHandler);
  // log and r must outlive the helper.
  LogHelper(platform::http::ResponseWriter& w, const std::shared_ptr<platform::log::Logger>& log,
            const platform::http::Request& r)
      : w(w), log(&log), req(&r) {}

  // The wrapped writer's header map.
  platform::wire::Header& Header() override { return w.Header(); }
  // Passed to the wrapped writer; the results come back unchanged.
  platform::net::Task<platform::http::IoResult> Write(std::string_view bytes) override { return w.Write(bytes); }
  // Notes code, then passes it on unchanged; the last call's code is what StatusCode reports.
  void WriteHeader(int code) override {
    statusCode = code;
    w.WriteHeader(code);
  }
  // The wrapped writer's take-over of the connection, its results unchanged but for one thing:
  // a taken connection carries the access record, with the code noted so far, as what is owed
  // (platform::http::Owed), written when the connection's owner lets go of it. A helper made
  // without a logger adds nothing.
  platform::net::Task<platform::http::HijackResult> Hijack() override;
  // Passed to the wrapped writer; the access record is written on return as for any answer.
  platform::net::Task<platform::http::ErrorCode> Abort() override { return w.Abort(); }
  // Passed to the wrapped writer.
  platform::net::Task<platform::net::Socket*> BeginRaw(std::uint64_t n) override { return w.BeginRaw(n); }
  void EndRaw(std::uint64_t written, platform::http::ErrorCode err) override { w.EndRaw(written, err); }

  // The code of the last WriteHeader call; 200 before any.
  int StatusCode() const { return statusCode; }

  // Whether the connection was taken over: the access record then travels with it.
  bool Hijacked() const { return hijacked; }

 private:
  platform::http::ResponseWriter& w;
  const std::shared_ptr<platform::log::Logger>* log = nullptr;
  const platform::http::Request* req = nullptr;
  int statusCode = 200;
  bool hijacked = false;
};

// The handler that serves each request through next (when next is not empty) with a LogHelper
// in place of the response writer and, once next has returned, writes one access record to log
// in the form "(host) METHOD /path - [code text]". The host is the remote address without its
// port (brackets of an IPv6 address dropped); the path is the decoded one, without query; bytes
// of method and path below 0x20 and 0x7F are written escaped (\n, \r, \t, \xhh). When next
// ends with an exception, no record is written and the exception passes on. When next has taken
// the connection over, the record travels with the connection (LogHelper::Hijack) and is written
// when its new owner lets go of it, not on return.
platform::http::Handler LogHandler(std::shared_ptr<platform::log::Logger> log, platform::http::Handler next);

// A middleware function that gives LogHandler(log, next) for each handler it wraps.
chain::Func ChainLogger(const std::shared_ptr<platform::log::Logger>& log);

// The host part of a remote address: the text before the first colon, the whole text when it
// has none; for a bracketed IPv6 address "[::1]:4711", the address between the brackets.
std::string_view RemoteHost(std::string_view remoteAddr);

// Appends s to out with every byte below 0x20 and 0x7F escaped as \n, \r, \t or \x and two
// lower-case hexadecimal digits.
void AppendEscaped(std::string& out, std::string_view s);

}  // namespace vesk
