// The reader of upstream answers fed raw bytes, answer after answer as on a kept-alive upstream
// connection, then the end of the connection. Properties:
// - the answers, bodies, trailers and the final error are the same for any split of the bytes;
// - an answer framed by length has a body exactly that long (or is cut short with an error);
// - no header or trailer value holds CR, LF or NUL;
// - an accepted answer, written out again with a length of its own, reads back the same.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/check.hpp"
#include "platform/testing/fields.hpp"
#include "platform/wire/response_reader.hpp"

namespace {

using platform::wire::Header;
using platform::wire::ResponseReader;

struct Answer {
  int status = 0, version = 0;
  platform::testing::OwnedFields header, trailer;
  std::string body;
  bool done = false, keepAlive = false, chunked = false;
  std::int64_t contentLength = -1;

  bool operator==(const Answer& o) const {
    auto same = [](const platform::testing::OwnedFields& a, const platform::testing::OwnedFields& b) {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].name != b[i].name || a[i].value != b[i].value) return false;
      }
      return true;
    };
    return status == o.status && version == o.version && same(header, o.header) && same(trailer, o.trailer) &&
           body == o.body && done == o.done && keepAlive == o.keepAlive && chunked == o.chunked &&
           contentLength == o.contentLength;
  }
};

struct Outcome {
  std::vector<Answer> answers;
  bool failed = false;
  bool headerFailed = false;  // the error came before the header was complete
};

bool noBodyStatus(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// Reads answers the way the client does: keep what was not consumed, feed again while bytes are
// taken, append what arrives; after
// a complete answer that keeps the connection, start the next; at the end of input, Finish.
Outcome readAll(std::string_view input, std::size_t headerLimit, bool head, fuzz::Splits* splits, bool eof) {
  Outcome out;
  ResponseReader reader(headerLimit);
  reader.Reset(head);
  std::string buf;
  std::size_t fed = 0;
  Answer cur;
  bool inAnswer = false;
  auto finish = [&] {
    cur.done = reader.IsDone();
    for (const auto& f : platform::testing::Owned(reader.Trailer())) cur.trailer.push_back(f);
    out.answers.push_back(std::move(cur));
    cur = Answer{};
    inAnswer = false;
  };
  std::size_t steps = 4 * input.size() + 64;
  for (; steps > 0; --steps) {
    ResponseReader::Result r = reader.Feed(buf);
    if (r.event == ResponseReader::Event::kError) {
      out.failed = true;
      out.headerFailed = !reader.HeaderDone();
      FUZZ_CHECK(reader.Error().category() == platform::wire::WireCategory());
      break;
    }
    if (r.event == ResponseReader::Event::kHeader) {
      inAnswer = true;
      cur.status = reader.Status();
      cur.version = reader.Version();
      cur.header = platform::testing::Owned(reader.Header());
      cur.keepAlive = reader.KeepAlive();
      cur.chunked = reader.Chunked();
      cur.contentLength = reader.ContentLength();
    } else if (r.event == ResponseReader::Event::kBody) {
      FUZZ_CHECK(inAnswer && !r.body.empty());
      cur.body.append(r.body);
    }
    buf.erase(0, r.consumed);
    if (r.event == ResponseReader::Event::kDone) {
      FUZZ_CHECK(inAnswer);
      bool again = cur.keepAlive;
      finish();
      if (!again) break;
      reader.Reset(head);
      continue;
    }
    if (r.event == ResponseReader::Event::kNeedMore) {
      // Progress without an event: the rest of the buffer may hold more (as the client loops).
      if (r.consumed > 0 && !buf.empty()) continue;
      if (fed == input.size()) {
        if (!eof) break;
        ResponseReader::Result e = reader.Finish();
        if (e.event == ResponseReader::Event::kError) {
          out.failed = true;
          out.headerFailed = !reader.HeaderDone();
        }
        break;
      }
      std::size_t n = splits ? splits->Next(input.size() - fed) : input.size() - fed;
      buf.append(input.substr(fed, n));
      fed += n;
    }
  }
  FUZZ_CHECK(steps > 0);
  if (inAnswer) finish();
  return out;
}

void checkValues(const platform::testing::OwnedFields& fields) {
  for (const auto& f : fields) {
    FUZZ_CHECK(!f.name.empty());
    for (char c : f.value) FUZZ_CHECK(c != '\r' && c != '\n' && c != '\0');
  }
}

// The answer with its framing fields replaced by a Content-Length of the body read.
std::string reframe(const Answer& a) {
  std::string out = "HTTP/1.1 " + std::to_string(a.status) + " X\r\n";
  for (const auto& f : a.header) {
    if (platform::wire::EqualFold(f.name, "Content-Length") || platform::wire::EqualFold(f.name, "Transfer-Encoding") ||
        platform::wire::EqualFold(f.name, "Connection")) {
      continue;
    }
    out += f.name + ": " + f.value + "\r\n";
  }
  out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n\r\n";
  out += a.body;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  std::size_t headerLimit = 64 + in.Short() % 8192;
  std::uint8_t flags = in.Byte();
  bool head = flags & 1;
  std::string_view bytes = in.Rest();

  Outcome whole = readAll(bytes, headerLimit, head, nullptr, true);
  fuzz::Splits splits(flags >> 1);
  Outcome pieces = readAll(bytes, headerLimit, head, &splits, true);
  FUZZ_CHECK(whole.failed == pieces.failed);
  FUZZ_CHECK(whole.answers == pieces.answers);

  for (const Answer& a : whole.answers) {
    checkValues(a.header);
    checkValues(a.trailer);
    FUZZ_CHECK(a.version == 10 || a.version == 11);
    FUZZ_CHECK(a.status >= 100 && a.status <= 999);
    bool bodyless = head || noBodyStatus(a.status);
    if (bodyless) FUZZ_CHECK(a.body.empty());
    if (!bodyless && !a.chunked && a.contentLength >= 0) {
      FUZZ_CHECK(static_cast<std::int64_t>(a.body.size()) <= a.contentLength);
      if (a.done) FUZZ_CHECK(static_cast<std::int64_t>(a.body.size()) == a.contentLength);
    }
    if (!a.done) continue;
    if (bodyless || a.status < 200) continue;
    std::string wire = reframe(a);
    Outcome back = readAll(wire, wire.size() + 1, false, nullptr, false);
    FUZZ_CHECK(!back.failed && back.answers.size() == 1);
    const Answer& b = back.answers[0];
    FUZZ_CHECK(b.done && b.status == a.status && b.body == a.body);
  }
  return 0;
}
