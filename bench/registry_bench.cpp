// The session registry's containers beside the standard ones they stand in for: per session, the
// heap bytes it keeps (malloc's own headers included) and the time to create it under a fresh
// ten-letter identifier (a lookup that misses, then the insertion) and to find it again. Every
// session has one client, as every session of the /conn endpoint has.
//
//   ours        StableTable of {ShortText, InlineFirstList<weak_ptr>} (platform/memory)
//   std_text    the same with std::string for the identifier
//   std_list    the same with std::vector for the clients
//   std_map     std::unordered_map<std::string, std::vector<weak_ptr>>
//   pmr_map     the same in std::pmr containers over an unsynchronized_pool_resource
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <memory>
#include <memory_resource>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/memory/inline_first_list.hpp"
#include "platform/memory/short_text.hpp"
#include "platform/memory/stable_table.hpp"

namespace {

namespace memory = platform::memory;
using Client = std::weak_ptr<int>;

constexpr int kSessions = 200000;

std::vector<std::string> identifiers() {
  std::mt19937_64 rng(42);
  const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::vector<std::string> ids(kSessions);
  for (std::string& id : ids) {
    for (int i = 0; i < 10; ++i) id.push_back(letters[rng() % 52]);
  }
  return ids;
}

const std::vector<std::string>& ids() {
  static const std::vector<std::string> all = identifiers();
  return all;
}

std::size_t heapInUse() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

template <class Text, class List>
struct Session {
  explicit Session(std::string_view id) : ID(id) {}
  const Text ID;
  List clients;
};

template <class Text, class List>
struct Stable {
  using S = Session<Text, List>;
  struct Key {
    std::string_view operator()(const S& s) const { return std::string_view(s.ID); }
  };
  memory::StableTable<S, Key> table{std::pmr::new_delete_resource()};
  void Create(std::string_view id, const Client& c) {
    if (!table.Find(id)) table.Insert(id).clients.push_back(c);
  }
  bool Has(std::string_view id) const { return table.Find(id) != nullptr; }
};

struct StdMap {
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::unordered_map<std::string, std::vector<Client>, Hash, std::equal_to<>> map;
  void Create(std::string_view id, const Client& c) {
    if (map.find(id) == map.end()) map.emplace(std::string(id), std::vector<Client>{}).first->second.push_back(c);
  }
  bool Has(std::string_view id) const { return map.find(id) != map.end(); }
};

struct PmrMap {
  std::pmr::unsynchronized_pool_resource pool;
  std::pmr::unordered_map<std::pmr::string, std::pmr::vector<Client>, StdMap::Hash, std::equal_to<>> map{&pool};
  void Create(std::string_view id, const Client& c) {
    if (map.find(id) == map.end())
      map.emplace(std::pmr::string(id, &pool), std::pmr::vector<Client>{}).first->second.push_back(c);
  }
  bool Has(std::string_view id) const { return map.find(id) != map.end(); }
};

using Ours = Stable<memory::ShortText, memory::InlineFirstList<Client>>;
using StdText = Stable<std::string, memory::InlineFirstList<Client>>;
using StdList = Stable<memory::ShortText, std::vector<Client>>;

template <class R>
void BM_Create(benchmark::State& state) {
  auto conn = std::make_shared<int>(0);
  double bytes = 0;
  for (auto _ : state) {
    std::size_t before = heapInUse();
    auto r = std::make_unique<R>();
    for (const std::string& id : ids()) r->Create(id, conn);
    state.PauseTiming();
    bytes = static_cast<double>(heapInUse() - before) / kSessions;
    r.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kSessions);
  state.counters["bytes_per_session"] = bytes;
}

template <class R>
void BM_Find(benchmark::State& state) {
  auto conn = std::make_shared<int>(0);
  R r;
  for (const std::string& id : ids()) r.Create(id, conn);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(r.Has(ids()[i]));
    if (++i == ids().size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Create<Ours>)->Name("create/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Create<StdText>)->Name("create/std_text")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Create<StdList>)->Name("create/std_list")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Create<StdMap>)->Name("create/std_map")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Create<PmrMap>)->Name("create/pmr_map")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Find<Ours>)->Name("find/ours");
BENCHMARK(BM_Find<StdText>)->Name("find/std_text");
BENCHMARK(BM_Find<StdList>)->Name("find/std_list");
BENCHMARK(BM_Find<StdMap>)->Name("find/std_map");
BENCHMARK(BM_Find<PmrMap>)->Name("find/pmr_map");

}  // namespace
