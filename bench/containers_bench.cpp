// Throughput of the persistent containers against the standard library baselines they replace.
//
// Keys are 25-byte strings shaped like short index keys (8 + 8 bytes of ids and a value
// encoding); they are kept both as std::string and as the index's own IndexKey. The bulk build is
// meant to cost no more than about three times the std::sort of the same keys, and one insert into
// a shared map of 1,000,000 keys one path copy.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "db/index_key.hpp"
#include "db/persistent_map.hpp"
#include "db/persistent_vector.hpp"

namespace {

using velsar::db::IndexKey;
using velsar::db::KeyLess;
using velsar::db::PersistentMap;
using velsar::db::PersistentVector;
using Value = std::shared_ptr<const int>;

std::vector<std::string> random_keys(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::string> keys;
  keys.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::string k(25, '\0');
    std::uint64_t e = rng() % (n / 4 + 1), a = 10 + rng() % 40, v = rng();
    for (int b = 0; b < 8; ++b) {
      k[static_cast<std::size_t>(b)] = static_cast<char>(e >> (56 - 8 * b));
      k[static_cast<std::size_t>(8 + b)] = static_cast<char>(a >> (56 - 8 * b));
      k[static_cast<std::size_t>(17 + b)] = static_cast<char>(v >> (56 - 8 * b));
    }
    k[16] = 0x05;
    keys.push_back(std::move(k));
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::shuffle(keys.begin(), keys.end(), rng);
  return keys;
}

const std::vector<std::string>& shuffled() {
  static const auto keys = random_keys(1'000'000, 1);
  return keys;
}
const std::vector<std::string>& sorted() {
  static const auto keys = [] {
    auto k = shuffled();
    std::sort(k.begin(), k.end());
    return k;
  }();
  return keys;
}

template <class Key>
std::vector<Key> as_keys(const std::vector<std::string>& s) {
  std::vector<Key> out;
  out.reserve(s.size());
  for (const auto& k : s) out.emplace_back(k);
  return out;
}

template <class Key>
void BM_SortKeys(benchmark::State& state) {
  const auto source = as_keys<Key>(shuffled());
  for (auto _ : state) {
    state.PauseTiming();
    auto keys = source;
    state.ResumeTiming();
    std::sort(keys.begin(), keys.end(), KeyLess{});
    benchmark::DoNotOptimize(keys.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(source.size()));
}
BENCHMARK(BM_SortKeys<std::string>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortKeys<IndexKey>)->Unit(benchmark::kMillisecond);

template <class Key>
void BM_BulkBuildFromSorted(benchmark::State& state) {
  const auto source = as_keys<Key>(sorted());
  auto value = std::make_shared<const int>(0);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::pair<Key, Value>> entries;
    entries.reserve(source.size());
    for (const auto& k : source) entries.emplace_back(k, value);
    state.ResumeTiming();
    auto map = PersistentMap<Key, Value, KeyLess>::from_sorted(std::move(entries));
    benchmark::DoNotOptimize(map.size());
    state.PauseTiming();  // destruction is not part of the build
    map.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(source.size()));
}
BENCHMARK(BM_BulkBuildFromSorted<std::string>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BulkBuildFromSorted<IndexKey>)->Unit(benchmark::kMillisecond);

void BM_StdMapBuild(benchmark::State& state) {
  const auto source = as_keys<IndexKey>(sorted());
  auto value = std::make_shared<const int>(0);
  for (auto _ : state) {
    std::map<IndexKey, Value, KeyLess> map;
    for (const auto& k : source) map.emplace_hint(map.end(), k, value);
    benchmark::DoNotOptimize(map.size());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(source.size()));
}
BENCHMARK(BM_StdMapBuild)->Unit(benchmark::kMillisecond);

using IndexMap = PersistentMap<IndexKey, Value, KeyLess>;

const IndexMap& million() {
  static const IndexMap map = [] {
    std::vector<std::pair<IndexKey, Value>> entries;
    auto value = std::make_shared<const int>(0);
    for (const auto& k : sorted()) entries.emplace_back(IndexKey(k), value);
    return IndexMap::from_sorted(std::move(entries));
  }();
  return map;
}

// One insert into a copy of a shared 1,000,000-key map: copies one path of nodes.
void BM_InsertIntoSharedMap(benchmark::State& state) {
  const IndexMap& base = million();
  auto fresh = random_keys(10'000, 2);
  auto value = std::make_shared<const int>(1);
  std::size_t i = 0;
  for (auto _ : state) {
    IndexMap copy = base;
    copy.insert(IndexKey(fresh[i++ % fresh.size()]), value);
    benchmark::DoNotOptimize(copy.size());
  }
}
BENCHMARK(BM_InsertIntoSharedMap);

// Erase then re-insert on a map owned alone: changes nodes in place.
void BM_UpdateOwnedMap(benchmark::State& state) {
  IndexMap map = million();
  map.insert(IndexKey("x"), nullptr);  // unshare the root; further paths unshare as they are hit
  const auto& keys = shuffled();
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& k = keys[i++ % keys.size()];
    map.erase(std::string_view(k));
    map.insert(IndexKey(k), nullptr);
  }
}
BENCHMARK(BM_UpdateOwnedMap);

void BM_Lookup(benchmark::State& state) {
  const IndexMap& map = million();
  const auto& keys = shuffled();
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(map.get(std::string_view(keys[i++ % keys.size()])));
}
BENCHMARK(BM_Lookup);

void BM_IterateAll(benchmark::State& state) {
  const IndexMap& map = million();
  for (auto _ : state) {
    std::size_t n = 0;
    for (auto [k, v] : map) n += k.size();
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(map.size()));
}
BENCHMARK(BM_IterateAll)->Unit(benchmark::kMillisecond);

void BM_VectorPushBack(benchmark::State& state) {
  auto value = std::make_shared<const int>(0);
  for (auto _ : state) {
    PersistentVector<Value> v;
    for (int i = 0; i < 1'000'000; ++i) v.push_back(value);
    benchmark::DoNotOptimize(v.size());
  }
  state.SetItemsProcessed(state.iterations() * 1'000'000);
}
BENCHMARK(BM_VectorPushBack)->Unit(benchmark::kMillisecond);

// push_back onto a copy of a shared vector: copies the tail (and rarely one trie path).
void BM_VectorPushBackOnSharedCopy(benchmark::State& state) {
  PersistentVector<Value> base;
  auto value = std::make_shared<const int>(0);
  for (int i = 0; i < 1'000'000; ++i) base.push_back(value);
  for (auto _ : state) {
    PersistentVector<Value> copy = base;
    copy.push_back(value);
    benchmark::DoNotOptimize(copy.size());
  }
}
BENCHMARK(BM_VectorPushBackOnSharedCopy);

}  // namespace

BENCHMARK_MAIN();
