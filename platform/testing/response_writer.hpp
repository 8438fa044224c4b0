#pragma once

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "platform/http/handler/handler.hpp"
#include "platform/http/handler/hijacked_conn.hpp"
#include "platform/net/task.hpp"
#include "platform/testing/run.hpp"
#include "platform/wire/header.hpp"

namespace platform::testing {

// A response writer that records what reaches it: the body, every WriteHeader code, the take-over
// attempts and the aborts. A take-over hands out conn (null unless the test set one) with
// hijackErr; an abort returns abortErr.
class FakeWriter final : public http::ResponseWriter {
 public:
  wire::Header& Header() override { return header; }
  net::Task<http::IoResult> Write(std::string_view bytes) override {
    body.append(bytes);
    co_return http::IoResult{bytes.size(), writeErr};
  }
  void WriteHeader(int code) override { codes.push_back(code); }
  net::Task<http::HijackResult> Hijack() override {
    ++hijacks;
    co_return http::HijackResult{std::move(conn), hijackErr};
  }
  net::Task<http::ErrorCode> Abort() override {
    ++aborts;
    co_return abortErr;
  }

  wire::Header header;
  std::string body;
  std::vector<int> codes;
  int hijacks = 0;
  http::ErrorCode writeErr;
  std::unique_ptr<http::HijackedConn> conn;
  http::ErrorCode hijackErr;
  int aborts = 0;
  http::ErrorCode abortErr;
};

// Runs handler on one request to completion on a fresh loop; an exception that escapes the
// handler is rethrown here.
inline void Serve(const http::Handler& handler, http::ResponseWriter& w, http::Request& r) {
  http::Context ctx;
  r.ctx = &ctx;
  try {
    Run(handler(w, r));
  } catch (...) {
    r.ctx = nullptr;
    throw;
  }
  r.ctx = nullptr;
}

}  // namespace platform::testing
