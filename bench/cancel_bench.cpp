// The time from cancelling a local read to the end of its work: a query over a cross product of
// 3,000 x 3,000 entities and a recursive pull over a dense cycle of 12 entities (neither would
// end for seconds to hours), each started as a task on the run time through the local backend,
// as the binding starts it, and aborted `delay` milliseconds later. The manual time of an
// iteration is the abort to the task's end; the counter "stop_ms" is its mean.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "client/local_db_backend.hpp"
#include "core/datom.hpp"
#include "core/edn.hpp"
#include "core/idents.hpp"
#include "core/keyword.hpp"
#include "core/schema.hpp"
#include "db/db.hpp"
#include "runtime/runtime.hpp"

namespace {

namespace client = velsar::client;
namespace core = velsar::core;
namespace db = velsar::db;
namespace runtime = velsar::runtime;
using core::Edn;

constexpr core::EntityId kNumber = 1000;  // :c/n, a long
constexpr core::EntityId kFriend = 1001;  // :c/f, references, cardinality many

core::Attribute attribute(core::EntityId id, core::ValueType type, core::Cardinality card) {
  core::Attribute a;
  a.id = id;
  a.value_type = type;
  a.cardinality = card;
  return a;
}

// 3,000 entities with a :c/n number; the first 12 each refer to the 11 others.
const std::shared_ptr<const client::LocalDbBackend>& backend() {
  static const auto made = [] {
    core::Schema schema;
    schema.insert(attribute(kNumber, core::ValueType::Long, core::Cardinality::One));
    schema.insert(attribute(kFriend, core::ValueType::Ref, core::Cardinality::Many));
    core::Idents idents;
    idents.insert(core::Keyword::parse("c/n"), kNumber);
    idents.insert(core::Keyword::parse("c/f"), kFriend);
    std::vector<core::Datom> datoms;
    const core::EntityId tx = core::tx_entity_id(1);
    for (core::EntityId e = 1; e <= 3000; ++e) {
      datoms.push_back(core::Datom{e, kNumber, core::Value::of_long(static_cast<std::int64_t>(e)), tx, true});
      for (core::EntityId f = 1; e <= 12 && f <= 12; ++f) {
        if (f != e) datoms.push_back(core::Datom{e, kFriend, core::Value::of_ref(f), tx, true});
      }
    }
    return client::LocalDbBackend::make(
        db::Db::from_current_snapshot(1, std::move(schema), std::move(idents), core::KeywordInterner(),
                                      std::move(datoms)),
        "bench");
  }();
  return made;
}

Edn vec(Edn::Items items) { return Edn::vector(std::move(items)); }
Edn kw(const char* s) { return Edn::keyword(s); }
Edn sym(const char* s) { return Edn::symbol(s); }

asio::awaitable<void> query_once() {
  Edn q = vec({kw("find"), sym("?a"), sym("?b"), kw("where"), vec({sym("?a"), kw("c/n")}),
               vec({sym("?b"), kw("c/n")})});
  auto r = co_await backend()->query(client::ViewSelector::current(), std::move(q), {}, std::nullopt);
  benchmark::DoNotOptimize(r);
}

asio::awaitable<void> pull_once() {
  Edn pattern = vec({Edn::map({{kw("c/f"), sym("...")}})});
  auto r = co_await backend()->pull(client::ViewSelector::current(), std::move(pattern), Edn::long_(1));
  benchmark::DoNotOptimize(r);
}

void cancel_to_stop(benchmark::State& state, asio::awaitable<void> (*read)()) {
  const auto delay = std::chrono::milliseconds(state.range(0));
  backend()->value().indexes();  // built once, outside the timings
  double total_ms = 0;
  for (auto _ : state) {
    runtime::TaskHandle task = runtime::spawn(read());
    std::this_thread::sleep_for(delay);
    const auto aborted = std::chrono::steady_clock::now();
    task.abort();
    while (!task.finished()) std::this_thread::sleep_for(std::chrono::microseconds(50));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - aborted;
    state.SetIterationTime(took.count());
    total_ms += took.count() * 1000;
  }
  state.counters["stop_ms"] = total_ms / static_cast<double>(state.iterations());
}

void BM_cancel_query(benchmark::State& state) { cancel_to_stop(state, query_once); }
void BM_cancel_pull(benchmark::State& state) { cancel_to_stop(state, pull_once); }

}  // namespace

BENCHMARK(BM_cancel_query)->Arg(1)->Arg(10)->Arg(100)->Arg(400)->Arg(1000)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_cancel_pull)->Arg(1)->Arg(10)->Arg(100)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
