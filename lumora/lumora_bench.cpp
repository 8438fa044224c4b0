#include <benchmark/benchmark.h>

#include "lumora/lumora.hpp"

namespace {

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
  for (auto _ : state) benchmark::DoNotOptimize(w->Write(text, kSite));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_WriteOneLine);

// The same through a writer without prefix, which names the calling function.
void BM_WriteOneLineNoPrefix(benchmark::State& state) {
  NullOutput out;
  auto w = lumora::NewWriter("", {&out});
  std::string_view text = "Listening at: [::]:4000\n";
  for (auto _ : state) benchmark::DoNotOptimize(w->Write(text, kSite));
}
BENCHMARK(BM_WriteOneLineNoPrefix);

// The whole access record as the middleware makes it: formatted form of the front end, then Write.
void BM_LoggerPrintfAccessRecord(benchmark::State& state) {
  NullOutput out;
  auto log = lumora::New("req", {&out});
  for (auto _ : state) log->Printf("({}) {} {} - [{} {}]", "127.0.0.1", "GET", "/index.html", 200, "OK");
}
BENCHMARK(BM_LoggerPrintfAccessRecord);

}  // namespace
