// Floods one connection to the server as fast as the kernel takes the bytes, reading whatever
// comes back, for a given number of seconds: flood <port> <kind> <seconds>. A client in C++
// outruns the server, so the connection never drains, which a Python client cannot promise.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

namespace {

std::string maskedFrame(unsigned char opcode, std::string_view payload) {
  std::string f;
  f.push_back(static_cast<char>(0x80 | opcode));
  f.push_back(static_cast<char>(0x80 | payload.size()));  // payloads here are under 126 bytes
  const unsigned char key[4] = {0x11, 0x22, 0x33, 0x44};
  f.append(reinterpret_cast<const char*>(key), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
  return f;
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads up to the end of the head; false when the connection ends first.
bool readHead(int fd) {
  std::string got;
  char c;
  while (got.find("\r\n\r\n") == std::string::npos) {
    if (::recv(fd, &c, 1, 0) != 1) return false;
    got.push_back(c);
  }
  return got.compare(0, 12, "HTTP/1.1 101") == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: flood <port> <ws-text|ws-ping|ws-session|pipelined> <seconds>\n");
    return 2;
  }
  int port = std::atoi(argv[1]);
  std::string kind = argv[2];
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(std::atof(argv[3]));

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int big = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  std::string unit;
  if (kind == "pipelined") {
    unit = "GET //conn HTTP/1.1\r\nHost: a\r\n\r\n";
  } else {
    std::string head =
        "GET /conn HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\n\r\n";
    if (!sendAll(fd, head) || !readHead(fd)) return 1;
    if (kind == "ws-text") unit = maskedFrame(0x1, "x");
    if (kind == "ws-ping") unit = maskedFrame(0x9, "p");
    if (kind == "ws-session") unit = maskedFrame(0x1, R"({"op":"newSession"})");
    if (unit.empty()) return 2;
  }
  std::string batch;
  while (batch.size() < (256u << 10)) batch += unit;

  std::atomic<bool> done{false};
  std::thread reader([&] {
    char buf[1 << 16];
    while (!done.load()) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0) return;
      if (n < 0 && errno != EAGAIN && errno != EINTR) return;
    }
  });
  unsigned long long sent = 0;
  while (std::chrono::steady_clock::now() < until && sendAll(fd, batch)) sent += batch.size();
  done.store(true);
  ::shutdown(fd, SHUT_WR);
  reader.join();
  ::close(fd);
  std::printf("%llu\n", sent);
  return 0;
}
