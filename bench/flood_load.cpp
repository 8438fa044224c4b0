// Load clients of the flood-latency benchmark: one epoll loop in one thread, bounded in time.
//
//   flood_load pipeline --port P --seconds T    one keep-alive connection that writes pipelined
//                                               GETs as fast as the server takes them and reads
//                                               every answer
//   flood_load probe --port P --seconds T       a fresh connection every 1/R s (--rate R, default
//                                               200): a GET read to its last byte (--kind get) or
//                                               a WebSocket handshake read to the end of the 101
//                                               head (--kind ws); each one given up after
//                                               --timeout S (default 10)
//
// Options: --host A (default 127.0.0.1), --path P (default /1k.bin for get and pipeline, /conn
// for ws). The last line on stdout is "done key=value ...". A probe's latency runs from the time
// it was due, not from when the loop got round to it, so a client that falls behind does not hide
// a server's stall. Talks to loopback only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string mode;
  std::string kind = "get";
  std::string host = "127.0.0.1";
  std::string path;
  int port = 0;
  double seconds = 5;
  double rate = 200;
  double timeout = 10;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

Clock::duration after(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

int connectTo(const Options& o) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(o.port));
  inet_pton(AF_INET, o.host.c_str(), &addr.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

// ---------------------------------------------------------------- pipelined GETs

int Pipeline(const Options& o) {
  std::string one = "GET " + o.path + " HTTP/1.1\r\nHost: " + o.host + ":" + std::to_string(o.port) + "\r\n\r\n";
  std::string batch;
  while (batch.size() + one.size() <= 16 * 1024) batch += one;
  int fd = connectTo(o);
  if (fd < 0) {
    std::perror("flood_load: connect");
    return 1;
  }
  int ep = epoll_create1(0);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT;
  epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  auto start = Clock::now();
  auto deadline = start + after(o.seconds);
  std::size_t offset = 0;
  long long sentBytes = 0, readBytes = 0, answers = 0;
  // Status lines are counted across reads: the tail of one read is kept for the next.
  constexpr std::string_view kStatus = "HTTP/1.1 ";
  std::string carry;
  bool ended = false;
  char buf[64 * 1024];
  while (!ended && Clock::now() < deadline) {
    epoll_event got{};
    if (epoll_wait(ep, &got, 1, 100) <= 0) continue;
    if (got.events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
      for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
          readBytes += n;
          carry.append(buf, static_cast<std::size_t>(n));
          for (std::size_t at = carry.find(kStatus); at != std::string::npos; at = carry.find(kStatus, at + 1)) {
            ++answers;
          }
          carry.erase(0, carry.size() > kStatus.size() ? carry.size() - (kStatus.size() - 1) : 0);
          continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) ended = true;
        break;
      }
    }
    if (!ended && (got.events & EPOLLOUT)) {
      ssize_t n = write(fd, batch.data() + offset, batch.size() - offset);
      if (n > 0) {
        sentBytes += n;
        offset = (offset + static_cast<std::size_t>(n)) % batch.size();
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        ended = true;
      }
    }
  }
  close(fd);
  std::printf("done mode=pipeline seconds=%.3f sent=%lld answers=%lld read_bytes=%lld ended_early=%d\n",
              seconds(Clock::now() - start), sentBytes / static_cast<long long>(one.size()), answers, readBytes,
              ended ? 1 : 0);
  return 0;
}

// ---------------------------------------------------------------- probes

struct Probe {
  int fd = -1;  // -1: the slot is free
  Clock::time_point due;
  std::string in;
  std::size_t sent = 0;
  std::size_t headEnd = 0;  // offset past the blank line, once seen
  long long length = -1;    // Content-Length of a GET answer, -1 until known or when absent
};

class Prober {
 public:
  explicit Prober(Options o) : opt(std::move(o)) {
    std::string host = "\r\nHost: " + opt.host + ":" + std::to_string(opt.port);
    if (opt.kind == "ws") {
      request = "GET " + opt.path + " HTTP/1.1" + host +
                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                "Sec-WebSocket-Version: 13\r\n\r\n";
    } else {
      request = "GET " + opt.path + " HTTP/1.1" + host + "\r\nConnection: close\r\n\r\n";
    }
    ep = epoll_create1(0);
  }

  int Run() {
    auto start = Clock::now();
    auto interval = after(1.0 / opt.rate);
    auto lastDue = start + after(opt.seconds);
    auto limit = after(opt.timeout);
    auto next = start;
    std::vector<epoll_event> events(256);
    while (next < lastDue || openCount > 0) {
      auto now = Clock::now();
      while (next < lastDue && next <= now) {
        launch(next);
        next += interval;
      }
      for (auto& p : slots) {
        if (p.fd >= 0 && now - p.due > limit) {
          ++timeouts;
          latencies.push_back(seconds(now - p.due));
          release(p);
        }
      }
      auto wait = next < lastDue ? std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() : 10;
      int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()),
                         static_cast<int>(std::clamp<long long>(wait, 0, 10)));
      for (int i = 0; i < n; ++i) step(slots[events[static_cast<std::size_t>(i)].data.u32]);
    }
    std::sort(latencies.begin(), latencies.end());
    auto pct = [&](double q) {
      if (latencies.empty()) return 0.0;
      auto i = static_cast<std::size_t>(std::ceil(q * static_cast<double>(latencies.size())));
      return latencies[std::min(i == 0 ? 0 : i - 1, latencies.size() - 1)] * 1e6;
    };
    std::printf(
        "done mode=probe kind=%s seconds=%.3f sent=%lld ok=%lld failed=%lld timeouts=%lld p50_us=%.0f "
        "p99_us=%.0f max_us=%.0f\n",
        opt.kind.c_str(), seconds(Clock::now() - start), launched, ok, failed, timeouts, pct(0.50), pct(0.99),
        latencies.empty() ? 0.0 : latencies.back() * 1e6);
    return 0;
  }

 private:
  void launch(Clock::time_point due) {
    ++launched;
    int fd = connectTo(opt);
    if (fd < 0) {
      ++failed;
      return;
    }
    std::uint32_t slot;
    if (!freeSlots.empty()) {
      slot = freeSlots.back();
      freeSlots.pop_back();
    } else {
      slot = static_cast<std::uint32_t>(slots.size());
      slots.emplace_back();
    }
    Probe& p = slots[slot];
    p = Probe{};
    p.fd = fd;
    p.due = due;
    ++openCount;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
    ev.data.u32 = slot;
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  }

  void release(Probe& p) {
    close(p.fd);
    p.fd = -1;
    std::string().swap(p.in);
    --openCount;
    freeSlots.push_back(static_cast<std::uint32_t>(&p - slots.data()));
  }

  void finish(Probe& p, bool good) {
    if (good) {
      ++ok;
      latencies.push_back(seconds(Clock::now() - p.due));
    } else {
      ++failed;
    }
    release(p);
  }

  void step(Probe& p) {
    if (p.fd < 0) return;
    bool wasSending = p.sent < request.size();
    while (p.sent < request.size()) {
      ssize_t n = write(p.fd, request.data() + p.sent, request.size() - p.sent);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTCONN) return;
        return finish(p, false);
      }
      p.sent += static_cast<std::size_t>(n);
    }
    if (wasSending) {
      // Once the request is out, only reads matter.
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.u32 = static_cast<std::uint32_t>(&p - slots.data());
      epoll_ctl(ep, EPOLL_CTL_MOD, p.fd, &ev);
    }
    char buf[16 * 1024];
    for (;;) {
      ssize_t n = read(p.fd, buf, sizeof buf);
      if (n > 0) {
        p.in.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) return finish(p, complete(p, true));
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return finish(p, false);
    }
    if (complete(p, false))
      finish(p, true);
    else if (failedHead(p))
      finish(p, false);
  }

  bool failedHead(const Probe& p) const {
    if (p.headEnd == 0) return false;
    std::string_view want = opt.kind == "ws" ? "HTTP/1.1 101" : "HTTP/1.1 200";
    return p.in.compare(0, want.size(), want) != 0;
  }

  // True when the answer is whole: the 101 head, or a 200 with its whole body.
  bool complete(Probe& p, bool ended) {
    if (p.headEnd == 0) {
      auto end = p.in.find("\r\n\r\n");
      if (end == std::string::npos) return false;
      p.headEnd = end + 4;
      std::string head = p.in.substr(0, end);
      std::transform(head.begin(), head.end(), head.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      auto cl = head.find("\r\ncontent-length:");
      if (cl != std::string::npos) p.length = std::atoll(head.c_str() + cl + 17);
    }
    if (failedHead(p)) return false;
    if (opt.kind == "ws") return true;
    if (p.length >= 0) return p.in.size() - p.headEnd >= static_cast<std::size_t>(p.length);
    return ended;
  }

  Options opt;
  std::string request;
  std::vector<Probe> slots;
  std::vector<std::uint32_t> freeSlots;
  std::vector<double> latencies;
  long long launched = 0, ok = 0, failed = 0, timeouts = 0, openCount = 0;
  int ep = -1;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (argc < 2) {
    std::fprintf(stderr, "usage: flood_load pipeline|probe --port P --seconds T [--kind get|ws] [--rate R]\n");
    return 2;
  }
  o.mode = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string_view k = argv[i];
    const char* v = argv[i + 1];
    if (k == "--port")
      o.port = std::atoi(v);
    else if (k == "--seconds")
      o.seconds = std::atof(v);
    else if (k == "--rate")
      o.rate = std::atof(v);
    else if (k == "--timeout")
      o.timeout = std::atof(v);
    else if (k == "--kind")
      o.kind = v;
    else if (k == "--host")
      o.host = v;
    else if (k == "--path")
      o.path = v;
    else {
      std::fprintf(stderr, "flood_load: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if ((o.mode != "pipeline" && o.mode != "probe") || (o.kind != "get" && o.kind != "ws")) {
    std::fprintf(stderr, "flood_load: unknown mode or kind\n");
    return 2;
  }
  if (o.port <= 0 || o.seconds <= 0 || o.rate <= 0 || o.timeout <= 0) {
    std::fprintf(stderr, "flood_load: need --port, --seconds, --rate and --timeout above 0\n");
    return 2;
  }
  if (o.path.empty()) o.path = o.kind == "ws" && o.mode == "probe" ? "/conn" : "/1k.bin";
  return o.mode == "pipeline" ? Pipeline(o) : Prober(o).Run();
}
