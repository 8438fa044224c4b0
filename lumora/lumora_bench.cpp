#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "lumora/lumora.hpp"

// Heap allocations of the process, shown per iteration beside each figure.
namespace {
std::atomic<std::int64_t> allocations{0};
}  // namespace

// g++ takes the free of a pointer from the replaced operator new for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

void countAllocations(benchmark::State& state, std::int64_t before) {
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(allocations.load() - before), benchmark::Counter::kAvgIterations);
}

// Takes every record and drops it, so the figures leave out the write system call.
class NullOutput final : public platform::log::Output {
 public:
  platform::log::WriteResult Write(std::string_view bytes) override {
    benchmark::DoNotOptimize(bytes.data());
    return {bytes.size(), {}};
  }
};

constexpr platform::log::CallSite kSite{"orvantserver.OrvantServer.ListenAndServe", "orvantserver/orvantserver.cpp",
                                        49};

// One access-record-sized line through a writer with a fixed prefix.
void BM_WriteOneLine(benchmark::State& state) {
  NullOutput out;
  auto w = lumora::NewWriter("req", {&out});
  std::string_view text = "(127.0.0.1) GET /index.html - [200 OK]\n";
  std::int64_t before = allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(w->Write(text, kSite));
  countAllocations(state, before);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_WriteOneLine);

// The same through a writer without prefix, which names the calling function.
void BM_WriteOneLineNoPrefix(benchmark::State& state) {
  NullOutput out;
  auto w = lumora::NewWriter("", {&out});
  std::string_view text = "Listening at: [::]:4000\n";
  std::int64_t before = allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(w->Write(text, kSite));
  countAllocations(state, before);
}
BENCHMARK(BM_WriteOneLineNoPrefix);

// The whole access record as the middleware makes it: formatted form of the front end, then Write.
void BM_LoggerPrintfAccessRecord(benchmark::State& state) {
  NullOutput out;
  auto log = lumora::New("req", {&out});
  std::int64_t before = allocations.load();
  for (auto _ : state) log->Printf("({}) {} {} - [{} {}]", "127.0.0.1", "GET", "/index.html", 200, "OK");
  countAllocations(state, before);
}
BENCHMARK(BM_LoggerPrintfAccessRecord);

}  // namespace
