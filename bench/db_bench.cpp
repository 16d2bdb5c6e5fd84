// Database value benchmarks: the resident memory of the people replica (20,000 people from the
// shared data file, or VELSAR_BENCH_PEOPLE generated ones, see people20k.hpp), building the four
// indexes of a 1,000,000-datom log (log order and snapshot order), std::sort of the same keys for
// comparison, applying single-datom transactions to a value with built indexes, and the planner
// statistics.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bench/people20k.hpp"
#include "bench/people20k_queries.hpp"
#include "bench/process_memory.hpp"
#include "core/datom.hpp"
#include "db/db.hpp"
#include "query/parse/parser.hpp"
#include "query/run.hpp"

namespace {

using velsar::core::Datom;
using velsar::core::EntityId;
using velsar::core::Index;
using velsar::core::Value;
using velsar::core::ValueType;
using velsar::db::Db;

// The people replica's resident memory per datom, over the resident size before the load: after
// loading (the log), after building the indexes, after the planner statistics, after the first
// query (q1, which would build both itself) and at the peak. Registered first, so that no other
// benchmark's data is resident.
void BM_PeopleMemory(benchmark::State& state) {
  namespace people = velsar::bench::people20k;
  double datoms = 0, after_load = 0, after_indexes = 0, after_stats = 0, after_query = 0, peak = 0;
  for (auto _ : state) {
    velsar::bench::reset_peak_resident();
    const double before = static_cast<double>(velsar::bench::resident_bytes());
    std::shared_ptr<const Db> db = people::load_people_unindexed();
    datoms = static_cast<double>(db->recorded().size());
    after_load = static_cast<double>(velsar::bench::resident_bytes()) - before;
    (void)db->indexes();
    after_indexes = static_cast<double>(velsar::bench::resident_bytes()) - before;
    (void)db->planner_stats();
    after_stats = static_cast<double>(velsar::bench::resident_bytes()) - before;
    const people::Query q1 = people::query_of(1);
    auto parsed = velsar::query::parse_query(q1.q);
    if (!parsed) return state.SkipWithError(parsed.error().message().c_str());
    const std::vector<velsar::query::QInput> inputs{velsar::query::QInput::db(db)};
    auto result = velsar::query::run(*parsed, inputs, {});
    if (!result) return state.SkipWithError(result.error().message().c_str());
    benchmark::DoNotOptimize(result->result);
    after_query = static_cast<double>(velsar::bench::resident_bytes()) - before;
    peak = static_cast<double>(velsar::bench::peak_resident_bytes()) - before;
  }
  state.counters["datoms"] = datoms;
  state.counters["bytes_per_datom_load"] = after_load / datoms;
  state.counters["bytes_per_datom_indexes"] = after_indexes / datoms;
  state.counters["bytes_per_datom_stats"] = after_stats / datoms;
  state.counters["bytes_per_datom_query"] = after_query / datoms;
  state.counters["bytes_per_datom_peak"] = peak / datoms;
}
BENCHMARK(BM_PeopleMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

constexpr std::size_t kDatoms = 1'000'000;
constexpr int kAttrs = 8;
constexpr std::size_t kPerTx = 100;

velsar::core::Schema bench_schema() {
  velsar::core::Schema s;
  auto add = [&](EntityId id, ValueType type, bool indexed, bool unique) {
    velsar::core::Attribute a;
    a.id = id;
    a.value_type = type;
    a.indexed = indexed;
    if (unique) a.unique = velsar::core::Unique::Identity;
    s.insert(a);
  };
  add(100, ValueType::Str, false, false);     // name
  add(101, ValueType::Long, true, false);     // age, indexed
  add(102, ValueType::Str, false, true);      // email, unique
  add(103, ValueType::Ref, false, false);     // friend
  add(104, ValueType::Double, false, false);  // score
  add(105, ValueType::Bool, false, false);    // active
  add(106, ValueType::Keyword, false, false); // tag
  add(107, ValueType::Instant, true, false);  // created, indexed
  return s;
}

Value value_for(int attr, EntityId e, std::mt19937_64& rng) {
  switch (attr) {
    case 0: return Value::of_str("name-" + std::to_string(e));
    case 1: return Value::of_long(static_cast<std::int64_t>(rng() % 100));
    case 2: return Value::of_str("user" + std::to_string(e) + "@example.com");
    case 3: return Value::of_ref(1000 + rng() % (kDatoms / kAttrs));
    case 4: return Value::of_double(static_cast<double>(rng() % 10000) / 7.0);
    case 5: return Value::of_bool(rng() % 2 == 0);
    case 6: return Value::of_keyword(rng() % 50);
    default: return Value::of_instant(1'600'000'000'000 + static_cast<std::int64_t>(rng() % 1'000'000'000));
  }
}

struct Fixture {
  std::vector<Datom> log;         // transactions of 100 datoms, each followed by its instant
  std::uint64_t basis = 0;
  Db log_order;                   // the log as transactions appended it, entities shuffled
  Db snapshot_order;              // the same datoms in Eavt order, as a snapshot delivers them
};

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture f;
    std::mt19937_64 rng(42);
    std::vector<EntityId> entities;
    for (EntityId e = 1000; e < 1000 + kDatoms / kAttrs; ++e) entities.push_back(e);
    std::shuffle(entities.begin(), entities.end(), rng);
    std::vector<Datom> facts;
    facts.reserve(kDatoms);
    for (EntityId e : entities)
      for (int a = 0; a < kAttrs; ++a) facts.push_back(Datom{e, static_cast<EntityId>(100 + a), value_for(a, e, rng), 0, true});
    for (std::size_t i = 0; i < facts.size(); i += kPerTx) {
      ++f.basis;
      EntityId txe = velsar::core::tx_entity_id(f.basis);
      for (std::size_t j = i; j < std::min(facts.size(), i + kPerTx); ++j) {
        facts[j].tx = txe;
        f.log.push_back(facts[j]);
      }
      f.log.push_back(Datom{txe, 50, Value::of_instant(static_cast<std::int64_t>(f.basis) * 1000), txe, true});
    }
    f.log_order = Db::from_current_snapshot(f.basis, bench_schema(), {}, {}, f.log);
    std::vector<Datom> sorted = f.log;
    std::sort(sorted.begin(), sorted.end(), [](const Datom& x, const Datom& y) {
      return x.key(Index::Eavt) < y.key(Index::Eavt);
    });
    f.snapshot_order = Db::from_current_snapshot(f.basis, bench_schema(), {}, {}, sorted);
    return f;
  }();
  return f;
}

void BM_BuildIndexes(benchmark::State& state, bool snapshot_order) {
  const Fixture& f = fixture();
  const Db& db = snapshot_order ? f.snapshot_order : f.log_order;
  for (auto _ : state) {
    velsar::db::IndexMaps maps = velsar::db::build_indexes(db.recorded(), db.schema(), velsar::db::ViewClass{});
    benchmark::DoNotOptimize(maps);
    state.PauseTiming();
    {
      velsar::db::IndexMaps drop = std::move(maps);  // freeing is not part of the build
    }
    state.ResumeTiming();
  }
  state.counters["datoms"] = static_cast<double>(db.recorded().size());
}
BENCHMARK_CAPTURE(BM_BuildIndexes, log_order, false)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_BuildIndexes, snapshot_order, true)->Unit(benchmark::kMillisecond)->Iterations(3);

// The keys the build sorts, as byte strings, in log order: the Eavt keys alone, or the keys of
// all four maps.
std::vector<std::string> keys_of(const Fixture& f, bool all_indexes) {
  const velsar::core::Schema schema = bench_schema();
  std::vector<std::string> keys;
  for (const Datom& d : f.log) {
    keys.emplace_back();
    d.append_short_key(Index::Eavt, keys.back());
    if (!all_indexes) continue;
    keys.emplace_back();
    d.append_short_key(Index::Aevt, keys.back());
    if (velsar::db::avet_covered(schema, d.a)) {
      keys.emplace_back();
      d.append_short_key(Index::Avet, keys.back());
    }
    if (d.v.is(ValueType::Ref)) {
      keys.emplace_back();
      d.append_short_key(Index::Vaet, keys.back());
    }
  }
  return keys;
}

void BM_StdSortKeys(benchmark::State& state, bool all_indexes) {
  const std::vector<std::string> keys = keys_of(fixture(), all_indexes);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::string> copy = keys;
    state.ResumeTiming();
    std::sort(copy.begin(), copy.end());
    benchmark::DoNotOptimize(copy.data());
  }
  state.counters["keys"] = static_cast<double>(keys.size());
}
BENCHMARK_CAPTURE(BM_StdSortKeys, eavt_keys, false)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_StdSortKeys, all_four_indexes_keys, true)->Unit(benchmark::kMillisecond)->Iterations(3);

// 10,000 single-datom transactions (each also gets its instant datom) applied one after another
// to a value whose indexes are built; every intermediate value is a complete database value.
void BM_ApplyTransactions(benchmark::State& state) {
  const Fixture& f = fixture();
  constexpr int kTransactions = 10'000;
  Db start = f.log_order;
  start.indexes();
  std::mt19937_64 rng(7);
  for (auto _ : state) {
    Db db = start;
    std::uint64_t t = f.basis;
    for (int i = 0; i < kTransactions; ++i) {
      ++t;
      EntityId e = 1000 + rng() % (kDatoms / kAttrs);
      std::vector<Datom> data = {Datom{e, 101, Value::of_long(static_cast<std::int64_t>(rng() % 100)),
                                       velsar::core::tx_entity_id(t), (i % 3) != 2}};
      db = db.with_transaction_at(t, static_cast<std::int64_t>(t) * 1000, std::move(data));
    }
    benchmark::DoNotOptimize(db.indexes_built());
  }
  // Seconds per transaction (printed with an SI prefix, e.g. 12u = 12 microseconds).
  state.counters["per_tx"] = benchmark::Counter(
      static_cast<double>(kTransactions) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ApplyTransactions)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PlannerStats(benchmark::State& state) {
  const Fixture& f = fixture();
  velsar::db::IndexMaps maps = velsar::db::build_indexes(f.log_order.recorded(), f.log_order.schema(), velsar::db::ViewClass{});
  for (auto _ : state) {
    velsar::db::PlannerStats stats = velsar::db::PlannerStats::build(maps);
    benchmark::DoNotOptimize(stats.total_datoms);
  }
}
BENCHMARK(BM_PlannerStats)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LookupCovered(benchmark::State& state) {
  const Fixture& f = fixture();
  Db db = f.log_order;
  db.indexes();
  std::mt19937_64 rng(3);
  for (auto _ : state) {
    EntityId e = 1000 + rng() % (kDatoms / kAttrs);
    benchmark::DoNotOptimize(db.lookup(102, Value::of_str("user" + std::to_string(e) + "@example.com")));
  }
}
BENCHMARK(BM_LookupCovered);

}  // namespace
