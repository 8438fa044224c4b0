/*
 * Turns the bytes of an HTTP answer into header, body, done and error events. Feed pushes them
 * into a Beast parser that lives in storage inside the reader; its callbacks write the status, the
 * fields and the current body piece into the reader, and Feed picks one event from them. Once the
 * header of a chunked answer is complete, the body goes to ChunkedDecoder instead. The end of the
 * connection is told through FeedEOF. Errors and completion stick until Reset.
 */
#include "platform/http/response_reader.hpp"

#include <limits>
#include <new>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

namespace platform::http {

namespace beast = boost::beast;

// Each Impl refers to the reader whose storage holds it and writes to that reader's members, so it
// is of no use to another reader.
class ResponseReader::Impl : public beast::http::basic_parser<false> {
 public:
  explicit Impl(ResponseReader& owner) : owner(owner) {}

 private:
  void on_request_impl(beast::http::verb, beast::string_view, beast::string_view, int,
                       beast::error_code&) override {}

  void on_response_impl(int code, beast::string_view, int version, beast::error_code& ec) override {
    // Three digits from 000 to 099 are no status code (RFC 9110 section 15): a malformed answer.
    if (code < 100) {
      ec = beast::http::error::bad_status;
      return;
    }
    owner.status = code;
    owner.version = version;
  }

  void on_field_impl(beast::http::field, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    if (owner.headerDone) return;
    owner.header.Add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
  }

  void on_header_impl(beast::error_code&) override { owner.headerDone = true; }

  void on_body_init_impl(boost::optional<std::uint64_t> const&, beast::error_code&) override {}

  // Takes all that is offered. The piece is a view into the bytes given to Feed and lives no
  // longer than they do.
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    owner.piece = std::string_view(body.data(), body.size());
    owner.gotPiece = true;
    return body.size();
  }

  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}

  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
    owner.piece = std::string_view(body.data(), body.size());
    owner.gotPiece = true;
    return body.size();
  }

  void on_finish_impl(beast::error_code&) override {}

  ResponseReader& owner;
};

namespace {

constexpr std::size_t kChunkLineLimit = 64 * 1024;

}  // namespace

ResponseReader::ResponseReader(std::size_t headerLimit)
    : headerLimit(headerLimit), chunks(kChunkLineLimit, headerLimit) {
  static_assert(sizeof(Impl) <= kImplSize, "ResponseReader::kImplSize is too small");
  static_assert(alignof(Impl) <= 16);
  // Reset begins by destroying the parser, so one has to exist before the first call.
  new (storage) Impl(*this);
  Reset(false);
}

ResponseReader::~ResponseReader() { impl().~Impl(); }

// The object was made in raw storage and is replaced by Reset; launder gives a pointer to the one
// that lives there now.
ResponseReader::Impl& ResponseReader::impl() { return *std::launder(reinterpret_cast<Impl*>(storage)); }
const ResponseReader::Impl& ResponseReader::impl() const {
  return *std::launder(reinterpret_cast<const Impl*>(storage));
}

void ResponseReader::Reset(bool noBodyAnswer) {
  // Beast's parser cannot be reused; a fresh one costs no allocation.
  impl().~Impl();
  new (storage) Impl(*this);
  Impl& p = impl();
  p.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(headerLimit, std::numeric_limits<std::uint32_t>::max())));
  p.body_limit(boost::none);
  p.eager(false);
  // The answer to a HEAD request, for one, may carry a Content-Length with no body after it; skip
  // makes the message end at its header.
  if (noBodyAnswer) p.skip(true);
  noBody = noBodyAnswer;
  headerDone = done = failed = gotPiece = false;
  headBytes = 0;
  status = version = 0;
  piece = {};
  header.Clear();
  chunkedBody = false;
  chunks.Reset();
  error.clear();
}

void ResponseReader::fail(std::string text) {
  failed = true;
  error = std::move(text);
}

ResponseReader::Result ResponseReader::Feed(std::string_view bytes) {
  Result r;
  if (failed) {
    r.event = Event::Error;
    return r;
  }
  if (done) {
    r.event = Event::Done;
    return r;
  }
  // Empty input changes nothing; a closed connection is reported through FeedEOF.
  if (bytes.empty()) return r;
  if (chunkedBody) return feedChunks(bytes);
  bool wasHeaderDone = headerDone;
  gotPiece = false;
  beast::error_code ec;
  Impl& p = impl();
  r.consumed = p.put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
  if (ec == beast::http::error::need_more) ec = {};
  if (!ec && !wasHeaderDone) {
    // Beast applies its limit to the status line and to the fields apart, and may take the status
    // line before the fields are complete: the limit on both together is kept here.
    headBytes += r.consumed;
    // Bytes not consumed still count while the header is open: with a limit of 100, a status line
    // of 20 and 90 bytes of fields waiting make 110 and fail. Once the header is complete, the
    // remaining bytes are body and do not count.
    std::size_t waiting = headerDone ? 0 : bytes.size() - r.consumed;
    if (headBytes + waiting > headerLimit) ec = beast::http::error::header_limit;
  }
  if (ec) {
    if (ec == beast::http::error::header_limit) {
      fail("upstream answer header exceeds " + std::to_string(headerLimit) + " bytes");
    } else {
      fail("malformed upstream answer: " + ec.message());
    }
    r.event = Event::Error;
    return r;
  }
  // Completion may coincide with a header or a last body piece. That event is reported now and
  // Done by the next call, even one with no bytes.
  if (p.is_done()) done = true;
  if (!wasHeaderDone && headerDone && !done && p.chunked()) chunkedBody = true;
  if (!wasHeaderDone && headerDone) {
    r.event = Event::Header;
  } else if (gotPiece && !piece.empty()) {
    r.event = Event::Body;
    r.body = piece;
  } else if (done) {
    r.event = Event::Done;
  }
  return r;
}

ResponseReader::Result ResponseReader::feedChunks(std::string_view bytes) {
  ChunkedDecoder::Result c = chunks.Feed(bytes);
  Result r;
  r.consumed = c.consumed;
  switch (c.event) {
    case ChunkedDecoder::Event::kNeedMore:
      break;
    case ChunkedDecoder::Event::kData:
      r.event = Event::Body;
      r.body = c.data;
      break;
    case ChunkedDecoder::Event::kDone:
      done = true;
      r.event = Event::Done;
      break;
    case ChunkedDecoder::Event::kError:
      fail("malformed upstream answer: " + chunks.Error());
      r.event = Event::Error;
      break;
  }
  return r;
}

// An answer with neither a length nor chunked coding ends when the connection closes, and put_eof
// accepts that; elsewhere the close is an error.
ResponseReader::Result ResponseReader::FeedEOF() {
  Result r;
  if (failed) {
    r.event = Event::Error;
    return r;
  }
  if (done) {
    r.event = Event::Done;
    return r;
  }
  // A chunked body ends only with its last chunk. Beast has not seen the chunks, so it is not
  // asked.
  if (chunkedBody) {
    fail("upstream answer body cut short: partial message");
    r.event = Event::Error;
    return r;
  }
  Impl& p = impl();
  if (!p.got_some()) {
    fail("upstream closed the connection before answering");
    r.event = Event::Error;
    return r;
  }
  beast::error_code ec;
  p.put_eof(ec);
  if (ec) {
    fail(headerDone ? "upstream answer body cut short: " + ec.message()
                    : "malformed upstream answer: " + ec.message());
    r.event = Event::Error;
    return r;
  }
  done = true;
  r.event = Event::Done;
  return r;
}

bool ResponseReader::KeepAlive() const { return headerDone && impl().keep_alive(); }

// -1 stands both for a header not yet complete and for an answer without a length.
std::int64_t ResponseReader::ContentLength() const {
  if (!headerDone) return -1;
  auto n = impl().content_length();
  return n ? static_cast<std::int64_t>(*n) : -1;
}

bool ResponseReader::Chunked() const { return headerDone && impl().chunked(); }

}  // namespace platform::http
