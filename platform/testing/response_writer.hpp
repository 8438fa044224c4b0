#pragma once

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/http/conn.hpp"
#include "platform/http/handler.hpp"

namespace platform::testing {

// A response writer that records what reaches it: the body, every WriteHeader code, the take-over
// attempts. A take-over hands out conn (null unless the test set one) with hijackErr.
class FakeWriter final : public http::ResponseWriter {
 public:
  http::Header& Header() override { return header; }
  boost::asio::awaitable<http::IoResult> Write(std::string_view bytes) override {
    body.append(bytes);
    co_return http::IoResult{bytes.size(), writeErr};
  }
  void WriteHeader(int code) override { codes.push_back(code); }
  boost::asio::awaitable<http::HijackResult> Hijack() override {
    ++hijacks;
    co_return http::HijackResult{std::move(conn), hijackErr};
  }

  http::Header header;
  std::string body;
  std::vector<int> codes;
  int hijacks = 0;
  http::ErrorCode writeErr;
  std::unique_ptr<http::HijackedConn> conn;
  http::ErrorCode hijackErr;
};

// Runs handler on one request to completion on a fresh io_context; an exception that escapes
// the handler is rethrown here.
inline void Serve(const http::Handler& handler, http::ResponseWriter& w, http::Request& r) {
  boost::asio::io_context ioc;
  http::Context ctx;
  r.ctx = &ctx;
  std::exception_ptr failure;
  boost::asio::co_spawn(ioc, handler(w, r), [&](std::exception_ptr e) { failure = e; });
  ioc.run();
  r.ctx = nullptr;
  if (failure) std::rethrow_exception(failure);
}

}  // namespace platform::testing
