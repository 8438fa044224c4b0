// The response writer: what a handler writes its answer through.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/http/handler/request.hpp"
#include "platform/net/socket.hpp"
#include "platform/net/task.hpp"
#include "platform/wire/header.hpp"

namespace platform::http {

struct HijackedConn;  // platform/http/handler/hijacked_conn.hpp

struct HijackResult {
  std::unique_ptr<HijackedConn> conn;  // null on error
  ErrorCode err;
};

// The answer to one request, as a handler sees it. Header changes after the first Write or
// WriteHeader no longer reach the header block (trailer fields excepted). Calls must not overlap.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The header map of the answer.
  virtual wire::Header& Header() = 0;
  // Writes body bytes, sending the status and header block first if not yet sent. Returns the
  // count taken and an error.
  virtual net::Task<IoResult> Write(std::string_view bytes) = 0;
  // Sets the status code; only the first call has effect on the wire.
  virtual void WriteHeader(int code) = 0;
  // Hands the raw connection over to the caller, for a protocol of its own after an upgrade;
  // the server leaves it alone afterwards.
  virtual net::Task<HijackResult> Hijack() = 0;
  // Ends the answer short, for a handler whose source of the body broke off: what the answer
  // holds goes to the client in a framing that shows the end is missing, where there is one (a
  // chunked answer without its last chunk; a body delimited by the close whose header block has
  // not gone out is dropped), and the connection closes without that end. Later calls fail.
  // Returns the error of the last write; a writer that cannot abort returns
  // std::errc::operation_not_supported and changes nothing.
  virtual net::Task<ErrorCode> Abort() { co_return std::make_error_code(std::errc::operation_not_supported); }
  // For a large body relayed as it is: once the header block and everything written before have
  // gone out, the client's socket, to which the caller writes exactly n more bytes of the body
  // itself, when the answer is framed by its length and owes just those n bytes; null otherwise,
  // and Write stays the way. EndRaw then counts the bytes written to it and the error of the last
  // write, as Write would have.
  virtual net::Task<net::Socket*> BeginRaw(std::uint64_t /*n*/) { co_return nullptr; }
  virtual void EndRaw(std::uint64_t /*written*/, ErrorCode /*err*/) {}
};

}  // namespace platform::http
