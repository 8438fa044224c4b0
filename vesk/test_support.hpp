#pragma once

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/http/conn.hpp"
#include "platform/http/handler.hpp"
#include "platform/log/log.hpp"

namespace vesk::testing {

// A response writer that records what reaches it.
class FakeWriter final : public platform::http::ResponseWriter {
 public:
  platform::http::Header& Header() override { return header; }
  boost::asio::awaitable<platform::http::IoResult> Write(std::string_view bytes) override {
    body.append(bytes);
    co_return platform::http::IoResult{bytes.size(), writeErr};
  }
  void WriteHeader(int code) override { codes.push_back(code); }
  boost::asio::awaitable<platform::http::HijackResult> Hijack() override {
    ++hijacks;
    co_return platform::http::HijackResult{std::move(conn), hijackErr};
  }

  platform::http::Header header;
  std::string body;
  std::vector<int> codes;
  int hijacks = 0;
  platform::http::ErrorCode writeErr;
  std::unique_ptr<platform::http::HijackedConn> conn;
  platform::http::ErrorCode hijackErr;
};

// A log writer that keeps every text with its call site.
class RecordingWriter final : public platform::log::Writer {
 public:
  platform::log::WriteResult Write(std::string_view text, const platform::log::CallSite& site) override {
    texts.emplace_back(text);
    files.emplace_back(site.file);
    return {text.size(), {}};
  }
  std::vector<std::string> texts;
  std::vector<std::string> files;
};

// Runs handler on one request to completion on a fresh io_context; an exception that escapes
// the handler is rethrown here.
inline void Serve(const platform::http::Handler& handler, platform::http::ResponseWriter& w,
                  platform::http::Request& r) {
  boost::asio::io_context ioc;
  platform::http::Context ctx;
  r.ctx = &ctx;
  std::exception_ptr failure;
  boost::asio::co_spawn(ioc, handler(w, r), [&](std::exception_ptr e) { failure = e; });
  ioc.run();
  r.ctx = nullptr;
  if (failure) std::rethrow_exception(failure);
}

}  // namespace vesk::testing
