#include "orvantserver/util.hpp"

#include <random>
#include <string_view>

#include "platform/base/mutex.hpp"

namespace orvantserver {
namespace {

constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr int kGroupBits = 6;
constexpr std::int64_t kGroupMask = (1 << kGroupBits) - 1;
constexpr int kGroupsPerDraw = 63 / kGroupBits;

struct Generator {
  platform::Mutex mu;
  std::mt19937_64 engine GUARDED_BY(mu);
  Int63Source source GUARDED_BY(mu);  // replaces engine while set

  Generator() {
    std::random_device entropy;
    std::seed_seq seed{entropy(), entropy(), entropy(), entropy(), entropy(), entropy(), entropy(), entropy()};
    engine.seed(seed);
  }
};

Generator& generator() {
  static Generator g;
  return g;
}

}  // namespace

std::int64_t Int63() {
  Generator& g = generator();
  platform::MutexLock lock(g.mu);
  if (g.source) return g.source();
  return static_cast<std::int64_t>(g.engine() >> 1);
}

void SetInt63Source(Int63Source source) {
  Generator& g = generator();
  platform::MutexLock lock(g.mu);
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
