#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/http/client/client.hpp"
#include "platform/http/client/client_conn.hpp"
#include "platform/http/client/client_pool.hpp"
#include "platform/http/client/client_upload.hpp"
#include "platform/http/server/read_buffer.hpp"
#include "platform/memory/block_cache.hpp"
#include "platform/wire/inflate.hpp"
#include "platform/wire/response_reader.hpp"

namespace platform::http {

// The largest body piece handed out.
inline constexpr std::size_t kAnswerPieceSize = 32 * 1024;
// The largest piece of a body relayed as it is, and the room asked of its pipe.
inline constexpr std::size_t kRawPieceSize = 1024 * 1024;
// Reads of the answer go into a larger buffer, held only while the answer's bytes are there.
inline constexpr std::size_t kAnswerReadSize = 64 * 1024;

// One exchange from the request's head on: the connection, the answer's bytes read and not yet
// used, the reader of the answer, the upload beside it.
struct ClientResponse::State {
  State(std::shared_ptr<ClientPool> pool, bool headRequest, Context* ctx);
  ~State();
  // Every exchange makes one: its block comes back from the thread's cache, not from malloc.
  static void* operator new(std::size_t n) { return memory::BlockCache::Allocate(n); }
  static void operator delete(void* p, std::size_t n) noexcept { memory::BlockCache::Release(p, n); }

  std::shared_ptr<ClientPool> pool;
  std::shared_ptr<UpstreamConn> conn;
  ReadBuffer in;
  // An element of the answer (its head, a chunk-size line, the trailer) must fit in this.
  const std::size_t readLimit;
  wire::ResponseReader reader;
  const bool headRequest;
  std::optional<wire::GzipInflater> gzip;
  std::unique_ptr<char[]> out;  // decoded bytes, while gzip is set
  std::string_view pending;     // compressed bytes not yet decoded, inside in
  std::string_view bodyLeft;    // body bytes parsed but not yet handed out, inside in
  Context* const ctx;
  std::optional<std::size_t> ctxId;
  std::unique_ptr<ClientUpload> upload;
  bool failed = false;
  Error err;

  void watchContext();
  void unwatchContext();
  bool cancelled() const { return ctx && ctx->Done(); }
  // Before a read: when in holds nothing and the upstream has sent nothing more, the buffer is
  // given back, so that an answer that is slow or pauses holds none; true when the caller then
  // waits for the socket to become readable before it fills in again.
  bool releaseWhileNothingThere();
  ReadResult fail(Error e);
  // Ends the upload, if one runs; a connection that carried part of a body is closed.
  void stopUpload();
  void releaseAfterFailure();
};

enum class HeaderOutcome { kOk, kFailed, kRetry };

// Reading up to the final answer's header, in two steps around each read of the connection,
// so that the exchange's own frame does the waits. Interim answers are skipped, and "100
// Continue" lets the upload go on.
//
// The bytes held: the outcome once they decide it, or nothing when more must be read first.
// headerBytes counts the heads read so far, from 0.
std::optional<HeaderOutcome> AnswerHeaderStep(ClientResponse::State& s, std::size_t& headerBytes, Error& err);
// After a read that ended with ec: the outcome when the read decides it, or nothing to go on.
// kRetry: the connection died before a byte came (received false), when mayRetry.
std::optional<HeaderOutcome> AnswerHeaderRead(ClientResponse::State& s, ErrorCode ec, bool mayRetry, bool received,
                                              Error& err);

}  // namespace platform::http
