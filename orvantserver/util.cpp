#include "orvantserver/util.hpp"

#include <atomic>
#include <cstdint>
#include <random>
#include <string_view>

#include "platform/base/mutex.hpp"

namespace orvantserver {
namespace {

constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr int kGroupBits = 6;
constexpr std::int64_t kGroupMask = (1 << kGroupBits) - 1;
constexpr int kGroupsPerDraw = 63 / kGroupBits;
constexpr std::uint64_t kStep = 0x9e3779b97f4a7c15;

// Every loop draws for every new session, so the generator takes no lock and shares nothing
// between draws: each thread moves a counter of its own on by an odd constant, and a draw is
// that counter's value mixed (SplitMix64), which spreads consecutive values over all 64 bits.
// The process's seeded counter gives each thread its starting point, one step apart in the same
// sequence mixed again, so no two threads' counters run close.
struct Generator {
  std::atomic<std::uint64_t> state;
  std::atomic<bool> replaced{false};
  platform::Mutex mu;
  Int63Source source GUARDED_BY(mu);  // replaces the counter while set

  Generator() {
    std::random_device entropy;
    state = std::uint64_t{entropy()} << 32 | entropy();
  }
};

Generator& generator() {
  static Generator g;
  return g;
}

std::uint64_t mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
  z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
  return z ^ (z >> 31);
}

}  // namespace

std::int64_t Int63() {
  Generator& g = generator();
  if (g.replaced.load(std::memory_order_acquire)) {
    platform::MutexLock lock(g.mu);
    if (g.source) return g.source();
  }
  thread_local std::uint64_t state = mix(g.state.fetch_add(kStep, std::memory_order_relaxed) + kStep);
  state += kStep;
  return static_cast<std::int64_t>(mix(state) >> 1);
}

void SetInt63Source(Int63Source source) {
  Generator& g = generator();
  platform::MutexLock lock(g.mu);
  g.replaced.store(static_cast<bool>(source), std::memory_order_release);
  g.source = std::move(source);
}

std::string RandString(int n) {
  std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  std::int64_t cache = Int63();
  int remaining = kGroupsPerDraw;
  for (int i = n - 1; i >= 0;) {
    if (remaining == 0) {
      cache = Int63();
      remaining = kGroupsPerDraw;
    }
    auto index = static_cast<std::size_t>(cache & kGroupMask);
    if (index < kLetters.size()) {
      out[static_cast<std::size_t>(i)] = kLetters[index];
      --i;
    }
    cache >>= kGroupBits;
    --remaining;
  }
  return out;
}

}  // namespace orvantserver
