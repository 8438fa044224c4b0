// Reading the request body: the reads, "100 Continue", and the failures that end the request.
#include "platform/http/server/body_reader.hpp"

#include <cstring>
#include <string_view>

#include "platform/http/handler/errors.hpp"

namespace platform::http {
namespace {

// A request body is read in pieces up to this size when that much is there: one system call
// per 64 KiB of upload instead of one per 4 KiB. Still a pooled size.
constexpr std::size_t kBodyReadSize = 64 * 1024;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace

net::Task<IoResult> BodyReader::Read(std::span<char> buf) {
  if (state.over) co_return IoResult{0, state.over};
  if (err) co_return IoResult{0, err};
  if (state.bodyDone) co_return IoResult{0, net::MakeErrorCode(net::NetError::kEof)};
  if (buf.empty()) co_return IoResult{};
  if (expectContinue && !state.headSent) {
    expectContinue = false;
    ErrorCode ec = co_await state.socket.WriteAll(kContinue);
    if (ec) co_return IoResult{0, fail(ec)};
  }
  wire::RequestReader& reader = *state.reader;
  ReadBuffer& in = state.in;
  for (;;) {
    wire::RequestReader::Result r = reader.Feed(in.Bytes(), buf.size());
    if (r.event == wire::RequestReader::Event::kError) {
      in.Skip(r.consumed);
      co_return IoResult{0, fail(MakeErrorCode(ServerError::kBadBody))};
    }
    std::size_t n = 0;
    if (r.event == wire::RequestReader::Event::kBody) {
      // The piece is a view into the read buffer: copied out before the buffer can go back.
      std::memcpy(buf.data(), r.body.data(), r.body.size());
      n = r.body.size();
    }
    in.Consume(r.consumed);
    if (reader.Done()) {
      state.bodyDone = true;
      if (!in.HasBytes()) state.watch.Arm();
      co_return n > 0 ? IoResult{n, {}} : IoResult{0, net::MakeErrorCode(net::NetError::kEof)};
    }
    if (n > 0) co_return IoResult{n, {}};
    ErrorCode ec = co_await in.Fill(state.socket, false, kBodyReadSize);
    if (ec) {
      co_return IoResult{0, fail(ec == net::NetError::kEof ? MakeErrorCode(ServerError::kUnexpectedEOF) : ec)};
    }
  }
}

ErrorCode BodyReader::fail(ErrorCode ec) {
  err = ec;
  state.watch.CancelRunning();
  return ec;
}

}  // namespace platform::http
