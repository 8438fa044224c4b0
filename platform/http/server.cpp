#include "platform/http/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <coroutine>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/http/conn.hpp"
#include "platform/http/errors.hpp"
#include "platform/wire/framing.hpp"
#include "platform/http/logf.hpp"
#include "platform/wire/request_reader.hpp"
#include "platform/http/stacktrace.hpp"
#include "platform/memory/memory.hpp"
#include "platform/net/loop.hpp"
#include "platform/net/socket.hpp"
#include "platform/net/task.hpp"

namespace platform::http {
namespace {

using net::Task;

constexpr std::size_t kHeaderLimit = 1052672;  // 1 MiB + 4 KiB for the request line and header
constexpr std::size_t kReadBufferSize = 4096;
// A request body is read in pieces up to this size when that much is there: one system call
// per 64 KiB of upload instead of one per 4 KiB. Still a pooled size.
constexpr std::size_t kBodyReadSize = 64 * 1024;
constexpr std::size_t kWriteBufferSize = 4096;
constexpr std::size_t kBodyBufferSize = 2048;  // body held back before the framing is settled
constexpr std::size_t kMaxStack = 64 * 1024;
constexpr std::size_t kPooledMinimum = 1024;
constexpr std::size_t kPooledLimit = 64 * 1024;
constexpr std::size_t kPoolDepth = 256;
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr auto kFirstAcceptDelay = std::chrono::milliseconds(5);
constexpr auto kMaxAcceptDelay = std::chrono::milliseconds(1000);
constexpr std::string_view kErrorHeaders = "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Buffers of one I/O thread. A connection takes one when bytes arrive and gives it back when it
// goes idle, so that idle connections hold none.
class BufferPool {
 public:
  // An empty buffer to append to, with room for size bytes.
  static std::string Take(std::size_t size) {
    std::string s = pop(list());
    s.clear();
    s.reserve(size);
    return s;
  }
  static void Give(std::string& s) { push(list(), s); }

  // A buffer to read into, sized to its whole capacity. Read buffers have a list of their own
  // and keep their size there: filling one with zeros each time would cost more than most reads.
  static std::string TakeSized(std::size_t size) {
    std::string s = pop(sizedList());
    s.reserve(size);
    s.resize(s.capacity());
    return s;
  }
  static void GiveSized(std::string& s) { push(sizedList(), s); }
  // Drops every buffer kept, once a load has ended.
  static void Shed() {
    std::vector<std::string>().swap(list());
    std::vector<std::string>().swap(sizedList());
  }

 private:
  static std::string pop(std::vector<std::string>& free) {
    if (free.empty()) return {};
    std::string s = std::move(free.back());
    free.pop_back();
    return s;
  }
  static void push(std::vector<std::string>& free, std::string& s) {
    if (s.capacity() >= kPooledMinimum && s.capacity() <= kPooledLimit && free.size() < kPoolDepth) {
      free.push_back(std::move(s));
    }
    // Assigning an empty string would keep the storage; a swap hands it to the temporary.
    std::string().swap(s);
  }
  static std::vector<std::string>& list() {
    thread_local std::vector<std::string> free;
    return free;
  }
  static std::vector<std::string>& sizedList() {
    thread_local std::vector<std::string> free;
    return free;
  }
};

// The Date text, made at most once per second and thread.
std::string_view dateText() {
  thread_local std::time_t cachedSecond = -1;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    cachedSecond = now;
    cached.clear();
    AppendHTTPDate(cached, now);
  }
  return cached;
}

// "192.0.2.5:4711", or "[::1]:4711"; an IPv4 address mapped into IPv6 reads as IPv4.
std::string endpointText(const sockaddr_storage& ss) {
  char text[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return fmt::format("{}:{}", text, ntohs(a.sin_port));
  }
  if (ss.ss_family != AF_INET6) return {};
  const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
  if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
    inet_ntop(AF_INET, &a.sin6_addr.s6_addr[12], text, sizeof text);
    return fmt::format("{}:{}", text, ntohs(a.sin6_port));
  }
  inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
  return fmt::format("[{}]:{}", text, ntohs(a.sin6_port));
}

bool wouldBlock(const ErrorCode& ec) {
  return ec == std::errc::resource_unavailable_try_again || ec == std::errc::operation_would_block;
}

std::string describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

class Conn;

// One I/O thread: its loop and the connections it serves.
struct Worker {
  net::Loop loop;
  std::vector<Conn*> conns;  // served right now, taken-over ones excepted
};

// One client connection: reads its requests one after another and answers each through itself
// as the response writer. Lives on one I/O thread; not synchronised.
class Conn final : public ResponseWriter, public Flusher, public Body {
 public:
  Conn(Worker& worker, net::Socket s, std::string remote, const Handler& handler)
      : worker(worker), socket(std::move(s)), handler(handler), remoteAddr(std::move(remote)) {
    reader.emplace(kHeaderLimit);
    worker.conns.push_back(this);
  }
  ~Conn() override { std::erase(worker.conns, this); }

  // Owns the connection for as long as it is served.
  static Task<void> Run(std::unique_ptr<Conn> self) {
    while (!self->hijacked) {
      bool ok = co_await self->readHead();
      if (!ok) break;
      ok = co_await self->serveOne();
      if (!ok) break;
    }
  }

  // Ends the connection from outside, as the server stops: whatever it waits for on its socket
  // fails, and the request's signal fires.
  void Abort() {
    if (ctx && handlerRunning) ctx->Cancel(MakeErrorCode(ServerError::kCanceled));
    closeSocket();
  }

  // ResponseWriter.
  http::Header& Header() override { return header; }

  void WriteHeader(int code) override {
    if (hijacked || wroteHeader) return;
    if (code < 100 || code > 999) throw std::invalid_argument(fmt::format("invalid WriteHeader code {}", code));
    wroteHeader = true;
    status = code;
    snapshot = header;
    declaredLength = ParseContentLength(snapshot.Get("Content-Length"));
  }

  Task<IoResult> Write(std::string_view bytes) override {
    if (hijacked) co_return IoResult{0, MakeErrorCode(ServerError::kHijacked)};
    if (!wroteHeader) WriteHeader(200);
    if (writeErr) co_return IoResult{0, writeErr};
    if (!BodyAllowedForStatus(status)) co_return IoResult{0, MakeErrorCode(ServerError::kBodyNotAllowed)};
    if (declaredLength >= 0 && accepted + static_cast<std::int64_t>(bytes.size()) > declaredLength) {
      co_return IoResult{0, MakeErrorCode(ServerError::kContentLength)};
    }
    accepted += static_cast<std::int64_t>(bytes.size());
    IoResult r{bytes.size(), {}};
    if (!headSent) {
      if (pending.capacity() < kBodyBufferSize) pending = BufferPool::Take(kBodyBufferSize);
      std::size_t room = kBodyBufferSize - pending.size();
      if (bytes.size() <= room) {
        pending.append(bytes);
        if (!completeByLength()) co_return r;
        sendHead(true);
        IoResult p = co_await emitPending();
        if (p.err) co_return IoResult{0, p.err};
      } else {
        // The held-back body is full: the framing is settled now, with a full sniffing window.
        pending.append(bytes.substr(0, room));
        std::string_view rest = bytes.substr(room);
        sendHead(false);
        r = co_await emitPending();
        if (r.err) co_return r;
        r = co_await emitBody(rest);
        r.n = r.err ? room : bytes.size();
        if (r.err) co_return r;
      }
    } else {
      r = co_await emitBody(bytes);
      if (r.err) co_return r;
    }
    if (completeByLength()) {
      ErrorCode ec = co_await flushOut();
      if (ec) co_return IoResult{0, ec};
    }
    co_return r;
  }

  Task<HijackResult> Hijack() override {
    if (hijacked) co_return HijackResult{nullptr, MakeErrorCode(ServerError::kHijacked)};
    if (!out.empty()) {
      ErrorCode ec = co_await flushOut();
      if (ec) co_return HijackResult{nullptr, ec};
    }
    watch.Disarm();
    hijacked = true;
    std::erase(worker.conns, this);
    std::string buffered(rbuf.data() + rbegin, rend - rbegin);
    auto conn = std::make_unique<HijackedConn>(HijackedConn{std::move(socket), std::move(buffered), unsentAnswer(), nullptr});
    releaseRead();
    BufferPool::Give(pending);
    BufferPool::Give(out);
    snapshot = http::Header();
    reader.reset();
    co_return HijackResult{std::move(conn), {}};
  }

  // Flusher.
  Task<ErrorCode> Flush() override {
    if (hijacked) co_return MakeErrorCode(ServerError::kHijacked);
    if (!wroteHeader) WriteHeader(200);
    if (!headSent) {
      sendHead(false);
      IoResult r = co_await emitPending();
      if (r.err) co_return r.err;
    }
    co_return co_await flushOut();
  }

  // Body.
  Task<IoResult> Read(std::span<char> buf) override {
    if (hijacked) co_return IoResult{0, MakeErrorCode(ServerError::kHijacked)};
    if (bodyErr) co_return IoResult{0, bodyErr};
    if (bodyDone) co_return IoResult{0, net::MakeErrorCode(net::NetError::kEof)};
    if (buf.empty()) co_return IoResult{};
    if (expectContinue && !headSent) {
      expectContinue = false;
      ErrorCode ec = co_await socket.WriteAll(kContinue);
      if (ec) co_return IoResult{0, failBody(ec)};
    }
    for (;;) {
      RequestReader::Result r = reader->Feed(std::string_view(rbuf.data() + rbegin, rend - rbegin), buf.size());
      rbegin += r.consumed;
      if (r.event == RequestReader::Event::kError) co_return IoResult{0, failBody(MakeErrorCode(ServerError::kBadBody))};
      std::size_t n = 0;
      if (r.event == RequestReader::Event::kBody) {
        std::memcpy(buf.data(), r.body.data(), r.body.size());
        n = r.body.size();
      }
      if (rbegin == rend) releaseRead();
      if (reader->Done()) {
        bodyDone = true;
        armWatch();
        co_return n > 0 ? IoResult{n, {}} : IoResult{0, net::MakeErrorCode(net::NetError::kEof)};
      }
      if (n > 0) co_return IoResult{n, {}};
      ErrorCode ec = co_await readMore(false, kBodyReadSize);
      if (ec) {
        co_return IoResult{0, failBody(ec == net::NetError::kEof ? MakeErrorCode(ServerError::kUnexpectedEOF) : ec)};
      }
    }
  }

 private:
  // Reads the next request line and header into req. False when the connection is to end: the
  // client went away, or the request was refused (the answer has been sent).
  Task<bool> readHead() {
    reader->Start(req);
    for (;;) {
      if (rbegin < rend) {
        RequestReader::Result r = reader->Feed(std::string_view(rbuf.data() + rbegin, rend - rbegin));
        rbegin += r.consumed;
        if (rbegin == rend) releaseRead();
        if (r.event == RequestReader::Event::kHeader) {
          shrinkRead();
          co_return true;
        }
        if (r.event == RequestReader::Event::kError) {
          co_await refuse(reader->Error());
          co_return false;
        }
      }
      if (rbuf.empty()) {
        // Idle: wait for bytes without holding a buffer. The previous request's watch, itself a
        // wait for the same readiness, is usually still armed: this wait then takes it over.
        ErrorCode ec = watch.Armed() ? co_await IdleWait{*this} : co_await socket.WaitReadable();
        if (ec) co_return false;
        ec = co_await readMore(true);
        if (ec) co_return false;
        continue;
      }
      ErrorCode ec = co_await readMore();
      if (ec) co_return false;
    }
  }

  // Appends the next bytes from the socket to the read buffer, taking or growing it as needed.
  // ready: the socket has just been seen readable, so the bytes are read at once. size: the
  // buffer to read into, at least.
  Task<ErrorCode> readMore(bool ready = false, std::size_t size = kReadBufferSize) {
    if (rbuf.empty()) {
      rbuf = BufferPool::TakeSized(size);
      rbegin = rend = 0;
    } else if (rbuf.size() < size) {
      std::string bigger = BufferPool::TakeSized(size);
      std::memcpy(bigger.data(), rbuf.data() + rbegin, rend - rbegin);
      rend -= rbegin;
      rbegin = 0;
      BufferPool::GiveSized(rbuf);
      rbuf = std::move(bigger);
    }
    if (rbegin > 0) {
      std::memmove(rbuf.data(), rbuf.data() + rbegin, rend - rbegin);
      rend -= rbegin;
      rbegin = 0;
    }
    if (rend == rbuf.size()) rbuf.resize(std::min(rbuf.size() * 2, kHeaderLimit + kReadBufferSize));
    std::span<char> room(rbuf.data() + rend, rbuf.size() - rend);
    if (ready) {
      IoResult now = socket.ReadNow(room);
      rend += now.n;
      if (!wouldBlock(now.err)) co_return now.err;
    }
    IoResult got = co_await socket.Read(room);
    rend += got.n;
    co_return got.err;
  }

  // A buffer grown for a large head is not held for what follows it: the bytes left move to one
  // of the usual size.
  void shrinkRead() {
    std::size_t left = rend - rbegin;
    if (rbuf.size() <= kPooledLimit || left > kReadBufferSize) return;
    std::string small = BufferPool::TakeSized(kReadBufferSize);
    std::memcpy(small.data(), rbuf.data() + rbegin, left);
    rbuf = std::move(small);
    rbegin = 0;
    rend = left;
  }

  void releaseRead() {
    rbegin = rend = 0;
    BufferPool::GiveSized(rbuf);
  }

  // The server's own answer to a request that could not be read.
  Task<void> refuse(RequestError err) {
    std::string_view text = RequestErrorText(err);
    if (text.empty()) co_return;
    std::string answer = fmt::format("HTTP/1.1 {}{}{}", text, kErrorHeaders, text);
    ErrorCode ec = co_await socket.WriteAll(answer);
    if (err == RequestError::kHeaderTooLarge && !ec) {
      co_await lingeringClose();
    }
    closeSocket();
  }

  // Half-closes, gives the client time to read the answer before unread bytes would make the
  // close a reset, then closes.
  Task<void> lingeringClose() {
    if (socket.IsOpen()) ::shutdown(socket.Fd(), SHUT_WR);
    co_await net::SleepFor(worker.loop, kLingerTime);
    closeSocket();
  }

  void closeSocket() {
    if (!socket.IsOpen()) return;
    ::shutdown(socket.Fd(), SHUT_WR);
    socket.Close();
  }

  // Runs the handler for the request in req and finishes its answer. False when the connection
  // is not to be reused (or has been taken over).
  Task<bool> serveOne() {
    resetAnswer();
    bodyDone = reader->Done();
    expectContinue = reader->ExpectContinue() && req.protoMinor >= 1 && !bodyDone;
    req.remoteAddr = remoteAddr;
    req.body = this;
    ctx.emplace();
    req.ctx = &*ctx;
    if (reader->ExpectOther()) {
      header.Set("Connection", "close");
      WriteHeader(417);
      co_await finishAnswer();
      closeSocket();
      co_return false;
    }

    handlerRunning = true;
    if (bodyDone) armWatch();
    std::exception_ptr failure;
    try {
      co_await handler(*this, req);
    } catch (...) {
      failure = std::current_exception();
    }
    handlerRunning = false;
    ctx->Cancel(MakeErrorCode(ServerError::kCanceled));

    if (failure) {
      Logf("http: panic serving {}: {}\n{}", remoteAddr, describe(failure), LastThrowStack(kMaxStack));
      if (hijacked) co_return false;
      // What reached the connection buffer still goes out; the rest of the answer is lost.
      co_await flushOut();
      closeSocket();
      co_return false;
    }
    if (hijacked) co_return false;

    co_await finishAnswer();
    bool lengthMet = framing.body != BodyFraming::kLength || bodyWritten == framing.length;
    bool reuse = !framing.close && lengthMet && !writeErr && bodyDone && !bodyErr && !clientGone;
    // What the request and its answer hold goes back now, not when the next request comes.
    req.header.Clear();
    header.Clear();
    snapshot.Clear();
    if (reuse) co_return true;
    if (!bodyDone && !bodyErr && !writeErr && !clientGone) {
      co_await lingeringClose();
    } else {
      closeSocket();
    }
    co_return false;
  }

  // The body has reached the handler's Content-Length, the request's own body has been read:
  // the answer is complete and goes out now, before whatever the handler does after it (such as
  // writing its access record).
  bool completeByLength() const {
    return declaredLength >= 0 && accepted == declaredLength && bodyDone && req.method != "HEAD";
  }

  void resetAnswer() {
    header.Clear();
    snapshot.Clear();
    status = 0;
    wroteHeader = headSent = false;
    framing = Framing{};
    bodyWritten = 0;
    accepted = 0;
    declaredLength = -1;
    writeErr = {};
    bodyErr = {};
    peekSawData = false;
  }

  // Completes the answer after the handler returned: the header block if not yet sent, the held
  // body, the last chunk with trailer fields; then one write of what is buffered.
  Task<void> finishAnswer() {
    if (!wroteHeader) WriteHeader(200);
    if (!headSent) {
      sendHead(true);
      co_await emitPending();
    }
    if (framing.body == BodyFraming::kChunked && !writeErr) {
      takeOut();
      AppendLastChunk(out, snapshot, header);
    }
    co_await flushOut();
    BufferPool::Give(out);
  }

  void takeOut() {
    if (out.capacity() < kWriteBufferSize) out = BufferPool::Take(kWriteBufferSize);
  }

  void sendHead(bool finished) {
    takeOut();
    framing = AppendAnswerHead(out, snapshot, answerInfo(finished));
    headSent = true;
  }

  std::string unsentAnswer() {
    std::string s;
    if (!wroteHeader || headSent) return s;
    Framing fr = AppendAnswerHead(s, snapshot, answerInfo(false));
    switch (fr.body) {
      case BodyFraming::kUntilClose:
        return {};
      case BodyFraming::kChunked:
        if (!pending.empty()) AppendChunkHeader(s, pending.size());
        s.append(pending);
        if (!pending.empty()) s.append("\r\n");
        break;
      case BodyFraming::kLength:
        s.append(pending);
        break;
      case BodyFraming::kNone:
        break;
    }
    return s;
  }

  AnswerInfo answerInfo(bool finished) {
    AnswerInfo info;
    info.status = status;
    info.protoMinor = req.protoMinor;
    info.head = req.method == "HEAD";
    info.finished = finished;
    info.body = pending;
    info.requestClose = req.close;
    info.bodyUnread = !bodyDone;
    info.date = dateText();
    if (finished) {
      for (const auto& f : header.Fields()) {
        if (f.name.starts_with(kTrailerPrefix)) {
          info.lateTrailers = true;
          break;
        }
      }
    }
    return info;
  }

  Task<IoResult> emitPending() {
    IoResult r;
    if (!pending.empty()) r = co_await emitBody(pending);
    BufferPool::Give(pending);
    co_return r;
  }

  // Sends body bytes in the settled framing through the connection buffer.
  Task<IoResult> emitBody(std::string_view data) {
    if (writeErr) co_return IoResult{0, writeErr};
    if (data.empty()) co_return IoResult{};
    switch (framing.body) {
      case BodyFraming::kNone:
        bodyWritten += static_cast<std::int64_t>(data.size());
        co_return IoResult{data.size(), {}};
      case BodyFraming::kLength:
        if (bodyWritten + static_cast<std::int64_t>(data.size()) > framing.length) {
          co_return IoResult{0, MakeErrorCode(ServerError::kContentLength)};
        }
        break;
      case BodyFraming::kChunked:
        takeOut();
        AppendChunkHeader(out, data.size());
        break;
      case BodyFraming::kUntilClose:
        break;
    }
    ErrorCode ec = co_await appendOut(data);
    if (!ec && framing.body == BodyFraming::kChunked) out.append("\r\n");
    if (ec) co_return IoResult{0, ec};
    bodyWritten += static_cast<std::int64_t>(data.size());
    co_return IoResult{data.size(), {}};
  }

  // Adds data to the connection buffer; a buffer that would overflow goes out together with data
  // in one gathered write.
  Task<ErrorCode> appendOut(std::string_view data) {
    takeOut();
    if (out.size() + data.size() < kWriteBufferSize) {
      out.append(data);
      co_return ErrorCode{};
    }
    ErrorCode ec = co_await socket.WriteAll(out, data);
    out.clear();
    if (ec) writeErr = ec;
    co_return ec;
  }

  Task<ErrorCode> flushOut() {
    if (writeErr) co_return writeErr;
    if (out.empty()) co_return ErrorCode{};
    ErrorCode ec = co_await socket.WriteAll(out);
    out.clear();
    if (ec) writeErr = ec;
    co_return ec;
  }

  ErrorCode failBody(ErrorCode ec) {
    bodyErr = ec;
    if (handlerRunning && ctx) ctx->Cancel(MakeErrorCode(ServerError::kCanceled));
    return ec;
  }

  // Watches the connection while the handler runs, once the request body has been read: a
  // client that closes, resets or shuts down its sending side fires the request's cancellation
  // signal. The watch is a readiness wait, so that the idle wait for the next request can take
  // it over; what made the socket readable is looked at, with a peek that leaves the bytes of a
  // next request in place, only while the handler still runs.
  void armWatch() {
    if (hijacked || watch.Armed() || peekSawData || clientGone || rbegin < rend || !socket.IsOpen()) return;
    // Seen readable already: look at once.
    if (!watch.Arm(socket, &Conn::onWatch, this)) onReadable({});
  }

  static void onWatch(void* owner, std::error_code ec) { static_cast<Conn*>(owner)->onReadable(ec); }

  void onReadable(ErrorCode ec) {
    if (idleWaiter) {
      idleErr = ec;
      std::exchange(idleWaiter, {}).resume();
      return;
    }
    if (ec || hijacked) return;
    // Once the handler has returned, the next request or the end of the stream is the idle
    // wait's to read.
    if (!handlerRunning) return;
    char byte;
    ssize_t n = ::recv(socket.Fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) {
      peekSawData = true;
      return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      socket.GetLoop()->SetReadReady(socket.Slot(), false);
      armWatch();
      return;
    }
    clientGone = true;
    if (ctx) ctx->Cancel(MakeErrorCode(ServerError::kCanceled));
  }

  // The idle wait for the next request when the watch is armed: resumed by its firing.
  struct IdleWait {
    Conn& c;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) { c.idleWaiter = h; }
    ErrorCode await_resume() { return std::exchange(c.idleErr, {}); }
  };

  Worker& worker;
  net::Socket socket;
  const Handler& handler;
  std::string remoteAddr;
  std::optional<RequestReader> reader;
  Request req;
  std::optional<Context> ctx;

  std::string rbuf;  // sized to its capacity while held, empty while idle
  std::size_t rbegin = 0, rend = 0;

  bool handlerRunning = false;
  bool bodyDone = false;
  bool expectContinue = false;
  ErrorCode bodyErr;

  net::ReadableWatch watch;
  bool peekSawData = false, clientGone = false;
  std::coroutine_handle<> idleWaiter;
  ErrorCode idleErr;

  http::Header header;    // the handler's
  http::Header snapshot;  // as it was at WriteHeader: the header block is made from this
  int status = 0;
  bool wroteHeader = false, headSent = false, hijacked = false;
  std::string pending;  // body held back until the framing is settled
  std::string out;      // the connection's output buffer
  Framing framing;
  std::int64_t bodyWritten = 0;     // body bytes gone to the connection buffer
  std::int64_t accepted = 0;        // body bytes the handler wrote
  std::int64_t declaredLength = -1;  // the handler's Content-Length, -1 when none
  ErrorCode writeErr;
};

bool temporaryAcceptError(const ErrorCode& ec) {
  if (ec.category() != std::system_category()) return false;
  switch (ec.value()) {
    case ECONNABORTED: case ECONNRESET: case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case EAGAIN:
    case EINTR: case EPROTO: case ETIMEDOUT: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN: case ENONET:
    case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

std::string delayText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

// Serves an accepted connection on the worker whose loop runs this.
void start(Worker& worker, int fd, const sockaddr_storage& peer, const Handler& handler) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ErrorCode ec;
  net::Socket socket(worker.loop, fd, ec);
  if (ec) {
    Logf("http: connection task failed: {}", ec.message());
    return;
  }
  auto conn = std::make_unique<Conn>(worker, std::move(socket), endpointText(peer), handler);
  net::Spawn(Conn::Run(std::move(conn)), [](std::exception_ptr e) {
    if (e) Logf("http: connection task failed: {}", describe(e));
  });
}

// Accepts on the first worker's loop and hands the connections to the workers in turn.
Task<void> acceptLoop(net::Acceptor& acceptor, std::string local, std::vector<std::unique_ptr<Worker>>& workers,
                      const Handler& handler, Error& result) {
  std::chrono::milliseconds delay{0};
  std::size_t next = 0;
  Worker& own = *workers[0];
  for (;;) {
    net::Acceptor::Accepted a = co_await acceptor.Accept();
    if (a.err) {
      std::string text = fmt::format("accept tcp {}: {}", local, a.err.message());
      if (!temporaryAcceptError(a.err)) {
        result = Error(text, a.err);
        co_return;
      }
      delay = delay.count() == 0 ? kFirstAcceptDelay : std::min(delay * 2, kMaxAcceptDelay);
      Logf("http: Accept error: {}; retrying in {}", text, delayText(delay));
      co_await net::SleepFor(own.loop, delay);
      continue;
    }
    delay = std::chrono::milliseconds(0);
    Worker& target = *workers[next];
    next = (next + 1) % workers.size();
    if (&target == &own) {
      start(own, a.fd, a.peer, handler);
    } else {
      target.loop.Post([&target, fd = a.fd, peer = a.peer, &handler] { start(target, fd, peer, handler); });
    }
  }
}

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] + 32);
  return s;
}

Error sysError(std::string_view addr, std::string_view op, int err) {
  return Error(fmt::format("listen tcp {}: {}: {}", addr, op, lowerFirst(std::strerror(err))),
               std::error_code(err, std::system_category()));
}

}  // namespace

Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    if (fd >= 0) ::close(fd);
    fd = o.fd;
    o.fd = -1;
  }
  return *this;
}

Listener::~Listener() {
  if (fd >= 0) ::close(fd);
}

Error Listen(std::string_view addr, Listener& out) {
  std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Error(fmt::format("listen tcp {}: address {}: missing port in address", addr, addr));
  std::string_view host = addr.substr(0, colon);
  std::string_view portText = addr.substr(colon + 1);
  unsigned port = 0;
  bool portOk = !portText.empty() && portText.size() <= 5;
  for (char c : portText) {
    if (c < '0' || c > '9') portOk = false;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (!portOk || port > 65535) return Error(fmt::format("listen tcp {}: address {}: invalid port", addr, portText));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET6;
  if (host.empty() || host.find(':') != std::string_view::npos) {
    auto* sa6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sa6->sin6_family = AF_INET6;
    sa6->sin6_port = htons(static_cast<std::uint16_t>(port));
    sa6->sin6_addr = in6addr_any;
    if (!host.empty() && inet_pton(AF_INET6, std::string(host).c_str(), &sa6->sin6_addr) != 1) {
      return Error(fmt::format("listen tcp {}: address {}: invalid IP address", addr, host));
    }
    len = sizeof(sockaddr_in6);
  } else {
    family = AF_INET;
    auto* sa4 = reinterpret_cast<sockaddr_in*>(&ss);
    sa4->sin_family = AF_INET;
    sa4->sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, std::string(host).c_str(), &sa4->sin_addr) != 1) {
      return Error(fmt::format("listen tcp {}: address {}: invalid IP address", addr, host));
    }
    len = sizeof(sockaddr_in);
  }

  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 && family == AF_INET6 && host.empty() && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
    // No IPv6 on this machine: all interfaces of IPv4.
    family = AF_INET;
    ss = {};
    auto* sa4 = reinterpret_cast<sockaddr_in*>(&ss);
    sa4->sin_family = AF_INET;
    sa4->sin_port = htons(static_cast<std::uint16_t>(port));
    sa4->sin_addr.s_addr = htonl(INADDR_ANY);
    len = sizeof(sockaddr_in);
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return sysError(addr, "socket", errno);
  Listener l(fd);
  int on = 1, off = 0;
  if (family == AF_INET6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)) != 0) {
    return sysError(addr, "setsockopt", errno);
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) return sysError(addr, "setsockopt", errno);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return sysError(addr, "bind", errno);
  if (::listen(fd, SOMAXCONN) != 0) return sysError(addr, "listen", errno);
  out = std::move(l);
  return Error();
}

Error Serve(Listener& listener, Handler handler) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(listener.Fd(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return Error(fmt::format("serve: getsockname: {}", lowerFirst(std::strerror(errno))), std::error_code(errno, std::system_category()));
  }
  int fd = ::dup(listener.Fd());
  if (fd < 0) return Error(fmt::format("serve: dup: {}", lowerFirst(std::strerror(errno))), std::error_code(errno, std::system_category()));

  // The loops are made now, so that running short of descriptors later is an accept error to
  // retry, never a failure to make one.
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<Worker>> workers;
  for (unsigned i = 0; i < threads; ++i) workers.push_back(std::make_unique<Worker>());
  // Once a load has ended, every thread drops the buffers it keeps for the next burst.
  std::vector<std::unique_ptr<memory::QuietHook>> shedding;
  for (auto& w : workers) {
    shedding.push_back(std::make_unique<memory::QuietHook>([&loop = w->loop] {
      loop.Post([] {
        BufferPool::Shed();
        net::ShedFrames();
      });
    }));
  }

  ErrorCode ec;
  net::Acceptor acceptor(workers[0]->loop, fd, ec);
  if (ec) return Error(fmt::format("serve: {}", ec.message()), ec);
  Error result;
  workers[0]->loop.Post([&] {
    net::Spawn(acceptLoop(acceptor, endpointText(ss), workers, handler, result), [&](std::exception_ptr e) {
      if (e) result = Error(fmt::format("http: accept loop failed: {}", describe(e)));
      for (auto& w : workers) w->loop.Stop();
    });
  });
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&loop = workers[i]->loop] { loop.Run(); });
  workers[0]->loop.Run();
  for (auto& t : pool) t.join();
  shedding.clear();
  acceptor.Close();
  // Every loop has stopped: the connections still served are closed from here. Their tasks are
  // never resumed again, so the loops and what the tasks hold stay allocated until the process
  // ends.
  for (auto& w : workers) {
    for (Conn* c : std::vector<Conn*>(w->conns)) c->Abort();
    (void)w.release();
  }
  return result;
}

}  // namespace platform::http
