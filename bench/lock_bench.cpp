// The tree's locks under the two loads they serve, many threads at once: the idle pool's few
// list operations (platform/net/pool.hpp, SpinLock) and a logger's record of about a microsecond
// (platform/log, Mutex), each under both locks. Besides throughput, the
// time a thread waits for the lock: its 99th percentile and its longest wait, averaged over the
// threads, show what a lock that is not fair costs the waiters; and how often a thread went to
// sleep in the kernel (voluntary context switches per thousand sections), what a sleeping lock
// costs in system calls.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <list>
#include <vector>

#include "platform/base/mutex.hpp"
#include "platform/base/spin_lock.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The pool's section: put one connection at the back, take the oldest.
struct PoolSection {
  std::list<std::uint64_t> idle{1, 2};
  void Run(std::uint64_t v) {
    idle.push_back(v);
    benchmark::DoNotOptimize(idle.front());
    idle.pop_front();
  }
};

// A record's section: about a microsecond of formatting work.
struct RecordSection {
  char line[256] = {};
  void Run(std::uint64_t v) {
    for (int round = 0; round < 40; ++round) {
      for (std::size_t i = 0; i < sizeof line; i += 8) line[i] = static_cast<char>(v + i + round);
      benchmark::ClobberMemory();
    }
  }
};

template <typename Lock>
struct Shared {
  Lock lock;
};

template <typename Lock, typename Guard, typename Section>
void BM_Lock(benchmark::State& state) {
  static Shared<Lock> shared;
  static Section section;
  std::vector<double> waits;
  waits.reserve(1 << 20);
  std::uint64_t v = 0;
  rusage start{};
  getrusage(RUSAGE_THREAD, &start);
  for (auto _ : state) {
    auto asked = Clock::now();
    Guard guard(shared.lock);
    auto got = Clock::now();
    section.Run(++v);
    if (waits.size() < waits.capacity())
      waits.push_back(std::chrono::duration<double, std::micro>(got - asked).count());
  }
  rusage end{};
  getrusage(RUSAGE_THREAD, &end);
  double sleeps = static_cast<double>(end.ru_nvcsw - start.ru_nvcsw) * 1000 / static_cast<double>(state.iterations());
  state.counters["sleeps_per_k"] = benchmark::Counter(sleeps, benchmark::Counter::kAvgThreads);
  std::sort(waits.begin(), waits.end());
  double p99 = waits.empty() ? 0 : waits[waits.size() * 99 / 100];
  double longest = waits.empty() ? 0 : waits.back();
  state.counters["wait_p99_us"] = benchmark::Counter(p99, benchmark::Counter::kAvgThreads);
  state.counters["wait_max_us"] = benchmark::Counter(longest, benchmark::Counter::kAvgThreads);
  state.SetItemsProcessed(state.iterations());
}

using platform::Mutex;
using platform::MutexLock;
using platform::SpinGuard;
using platform::SpinLock;

#define LOCK_BENCH(Lock, Guard, Section)   \
  BENCHMARK(BM_Lock<Lock, Guard, Section>) \
      ->Threads(1)                         \
      ->Threads(2)                         \
      ->Threads(4)                         \
      ->Threads(8)                         \
      ->Threads(15)                        \
      ->UseRealTime()                      \
      ->MinTime(0.5)

LOCK_BENCH(Mutex, MutexLock, PoolSection);
LOCK_BENCH(SpinLock, SpinGuard, PoolSection);
LOCK_BENCH(Mutex, MutexLock, RecordSection);
LOCK_BENCH(SpinLock, SpinGuard, RecordSection);

}  // namespace
