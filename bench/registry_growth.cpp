// The session registry's longest insertion: threads ask OrvantSessionManager::LoadSession("")
// for fresh sessions, as the /conn endpoint does, until the registry holds --sessions of them
// (8 million by default), and each call is timed alone. A call that meets a growth of the table,
// its own or another thread's under the lock, is the long one. Prints one line: the rate, the
// quantiles of one call and the longest calls with the registry's size when they began.
//
//   registry_growth [--sessions N] [--threads T] [--longest K]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "orvantserver/sessionmanager.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Call {
  std::uint32_t ns;
  std::uint32_t ordinal;  // the calls begun before this one
};

std::uint64_t nanos(Clock::duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

}  // namespace

int main(int argc, char** argv) {
  std::uint32_t sessions = 8000000;
  int threads = 1;
  int longest = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--sessions") == 0) {
      sessions = static_cast<std::uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
    } else if (std::strcmp(argv[i], "--threads") == 0) {
      threads = std::max(1, std::atoi(argv[i + 1]));
    } else if (std::strcmp(argv[i], "--longest") == 0) {
      longest = std::max(0, std::atoi(argv[i + 1]));
    } else {
      std::fprintf(stderr, "registry_growth [--sessions N] [--threads T] [--longest K]\n");
      return 2;
    }
  }

  auto* mgr = new orvantserver::OrvantSessionManager();
  std::atomic<std::uint32_t> next{0};
  std::vector<std::vector<Call>> calls(static_cast<std::size_t>(threads));
  for (auto& c : calls) c.reserve(sessions / static_cast<std::uint32_t>(threads) + 1024);

  Clock::time_point start = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      std::vector<Call>& mine = calls[static_cast<std::size_t>(t)];
      for (;;) {
        std::uint32_t ordinal = next.fetch_add(1, std::memory_order_relaxed);
        if (ordinal >= sessions) return;
        Clock::time_point t0 = Clock::now();
        mgr->LoadSession("");
        std::uint64_t ns = nanos(Clock::now() - t0);
        mine.push_back({static_cast<std::uint32_t>(std::min<std::uint64_t>(ns, UINT32_MAX)), ordinal});
      }
    });
  }
  for (std::thread& w : workers) w.join();
  double seconds = static_cast<double>(nanos(Clock::now() - start)) / 1e9;

  std::vector<Call> all;
  all.reserve(sessions);
  for (const auto& c : calls) all.insert(all.end(), c.begin(), c.end());
  auto byTime = [](const Call& a, const Call& b) { return a.ns > b.ns; };
  auto top = static_cast<std::ptrdiff_t>(std::min<std::size_t>(static_cast<std::size_t>(longest), all.size()));
  std::partial_sort(all.begin(), all.begin() + top, all.end(), byTime);
  std::vector<Call> head(all.begin(), all.begin() + top);
  std::vector<std::uint32_t> ns(all.size());
  for (std::size_t i = 0; i < all.size(); ++i) ns[i] = all[i].ns;
  std::sort(ns.begin(), ns.end());
  auto at = [&](double q) {
    return ns.empty() ? 0u : ns[static_cast<std::size_t>(q * static_cast<double>(ns.size() - 1))];
  };

  std::printf("threads=%d sessions=%zu seconds=%.2f rate=%.0f/s p50=%uns p99=%uns p99.9=%uns p99.99=%uns max=%.1fus",
              threads, mgr->Len(), seconds, static_cast<double>(all.size()) / seconds, at(0.5), at(0.99), at(0.999),
              at(0.9999), static_cast<double>(ns.empty() ? 0 : ns.back()) / 1e3);
  std::printf(" longest=");
  for (std::size_t i = 0; i < head.size(); ++i) {
    std::printf("%s%.1fus@%u", i ? "," : "", static_cast<double>(head[i].ns) / 1e3, head[i].ordinal);
  }
  std::printf("\n");
  // The registry lives until the process ends, as in the server.
  return 0;
}
