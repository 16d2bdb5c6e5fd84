// Query engine benchmarks over 20,000 people (130,176 datoms): data patterns, predicates,
// aggregates, recursive rules and pulls. Each timing covers what a caller sees: parsing the
// query from its Edn form, running it, and the result as Edn.
//
// The data file holds one flat JSON object per line: "id" (the entity id), "name",
// "last-name", "sex" ("male" or "female", stored as a keyword), "age", "salary" and "follows"
// (a list of entity ids, a reference attribute of cardinality many). No attribute is indexed.
// It is read from data/people20k.jsonl in the shared data folder: the directory named by the
// environment variable VELSAR_SHARED_DIR, or ../shared from the working directory (the folder
// beside the checkout, when run from the checkout).

#include <benchmark/benchmark.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bench/people20k.hpp"
#include "core/datom.hpp"
#include "core/edn.hpp"
#include "core/keyword.hpp"
#include "core/schema.hpp"
#include "core/value.hpp"
#include "db/db.hpp"
#include "query/eval/stack_guard.hpp"
#include "query/parse/parser.hpp"
#include "query/pull/pull.hpp"
#include "query/run.hpp"

namespace {

using velsar::core::Edn;
using velsar::core::Value;
namespace core = velsar::core;
namespace db = velsar::db;
namespace query = velsar::query;

using velsar::bench::people20k::people;

// ---- Edn builders ----

Edn sym(const char* s) { return Edn::symbol(s); }
Edn kw(const char* s) { return Edn::keyword(s); }
Edn lng(std::int64_t n) { return Edn::long_(n); }
Edn str(const char* s) { return Edn::str(s); }
Edn vec(std::initializer_list<Edn> items) { return Edn::vector(Edn::Items(items)); }
Edn lst(std::initializer_list<Edn> items) { return Edn::list(Edn::Items(items)); }

// The size of a result: rows of a relation or collection, 1 for a present tuple or scalar.
std::size_t result_size(const Edn& e) {
  if (e.is_vector()) return e.as_vector().size();
  return e.is_nil() ? 0 : 1;
}

// The stack of the thread that runs a deep query: what the run time's query workers reserve.
// Only the pages a query touches are committed.
constexpr std::size_t kDeepQueryStack = std::size_t{512} << 20;

// Parses `q` and runs it over the people with the extra inputs, as a caller would; reports the
// result size as the counter "rows". With `deep`, each run happens on a thread with a
// kDeepQueryStack stack, as a query worker would run it: a recursive rule nests once per step
// of its walk, far deeper than the main thread's stack allows.
void run_query(benchmark::State& state, const Edn& q, const std::vector<Edn>& extra = {},
               bool deep = false, query::RunOptions options = {}) {
  std::vector<query::QInput> inputs{query::QInput::db(people())};
  for (const Edn& x : extra) inputs.push_back(query::QInput::edn(x));
  std::size_t rows = 0;
  bool out_of_fuel = false;
  for (auto _ : state) {
    std::string error;
    auto once = [&] {
      auto parsed = query::parse_query(q);
      if (!parsed) return void(error = parsed.error().message());
      auto result = query::run(*parsed, inputs, options);
      if (!result && options.fuel && result.error().kind() == query::QueryErrorKind::FuelExhausted) {
        out_of_fuel = true;  // a budgeted run reports its time to the end of the budget
        return;
      }
      if (!result) return void(error = result.error().message());
      rows = result_size(result->result);
      benchmark::DoNotOptimize(result->result);
    };
    if (!deep) {
      once();
    } else if (!query::run_with_stack(kDeepQueryStack, once)) {
      error = "cannot start a thread with a large stack";
    }
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
  }
  state.counters["rows"] = static_cast<double>(rows);
  if (out_of_fuel) state.SetLabel("fuel exhausted");
}

void BM_q1(benchmark::State& state) {
  run_query(state, vec({kw("find"), sym("?e"), kw("where"), vec({sym("?e"), kw("name"), str("Ivan")})}));
}

void BM_q2(benchmark::State& state) {
  run_query(state, vec({kw("find"), sym("?e"), sym("?a"), kw("where"),
                        vec({sym("?e"), kw("name"), str("Ivan")}),
                        vec({sym("?e"), kw("age"), sym("?a")})}));
}

void BM_q3(benchmark::State& state) {
  run_query(state, vec({kw("find"), sym("?e"), sym("?a"), kw("where"),
                        vec({sym("?e"), kw("name"), str("Ivan")}),
                        vec({sym("?e"), kw("age"), sym("?a")}),
                        vec({sym("?e"), kw("sex"), kw("male")})}));
}

void BM_q4(benchmark::State& state) {
  run_query(state, vec({kw("find"), sym("?e"), sym("?l"), sym("?a"), kw("where"),
                        vec({sym("?e"), kw("name"), str("Ivan")}),
                        vec({sym("?e"), kw("last-name"), sym("?l")}),
                        vec({sym("?e"), kw("age"), sym("?a")}),
                        vec({sym("?e"), kw("sex"), kw("male")})}));
}

void BM_qpred1(benchmark::State& state) {
  run_query(state, vec({kw("find"), sym("?e"), sym("?s"), kw("where"),
                        vec({sym("?e"), kw("salary"), sym("?s")}),
                        vec({lst({sym(">"), sym("?s"), lng(50000)})})}));
}

void BM_qpred2(benchmark::State& state) {
  run_query(state,
            vec({kw("find"), sym("?e"), sym("?s"), kw("in"), sym("$"), sym("?min_s"), kw("where"),
                 vec({sym("?e"), kw("salary"), sym("?s")}),
                 vec({lst({sym(">"), sym("?s"), sym("?min_s")})})}),
            {lng(50000)});
}

void BM_agg(benchmark::State& state) {
  run_query(state, vec({kw("find"), sym("?n"), lst({sym("count"), sym("?e")}),
                        lst({sym("avg"), sym("?a")}), kw("where"),
                        vec({sym("?e"), kw("name"), sym("?n")}),
                        vec({sym("?e"), kw("age"), sym("?a")})}));
}

Edn reach_rules() {
  // [[(reach ?a ?b) [?a :follows ?b]]
  //  [(reach ?a ?b) [?a :follows ?x] (reach ?x ?b)]]
  return vec({vec({lst({sym("reach"), sym("?a"), sym("?b")}),
                   vec({sym("?a"), kw("follows"), sym("?b")})}),
              vec({lst({sym("reach"), sym("?a"), sym("?b")}),
                   vec({sym("?a"), kw("follows"), sym("?x")}),
                   lst({sym("reach"), sym("?x"), sym("?b")})})});
}

// The walks from person 2 and from person 3 reach 11,695 people through a strongly connected
// group of thousands; person 1 reaches 3. A pass evaluates each call (reach from one person)
// once, and the calls share their answers through the memo instead of copying them, so a walk
// costs two passes over the people it reaches (about 70,000 datoms scanned from person 2 or 3).
// The runs keep a fuel budget so that a regression ends the benchmark rather than the machine: a
// run that spends it reports the time to do so, labelled "fuel exhausted".
constexpr std::uint64_t kReachFuel = 100'000;

void reach_from(benchmark::State& state, std::int64_t from) {
  query::RunOptions options;
  options.fuel = kReachFuel;
  run_query(state,
            vec({kw("find"), sym("?b"), kw("in"), sym("$"), sym("%"), kw("where"),
                 lst({sym("reach"), lng(from), sym("?b")})}),
            {reach_rules()}, /*deep=*/true, options);
}

void BM_rules_from_1(benchmark::State& state) { reach_from(state, 1); }
void BM_rules_from_2(benchmark::State& state) { reach_from(state, 2); }
void BM_rules_from_3(benchmark::State& state) { reach_from(state, 3); }

void BM_pull(benchmark::State& state) {
  const Edn pattern = vec({kw("name"), kw("age"), Edn::map([] {
                             Edn::Entries e;
                             e.emplace_back(kw("follows"), vec({kw("name")}));
                             return e;
                           }())});
  const db::Db& database = *people();
  std::size_t pulled = 0;
  for (auto _ : state) {
    pulled = 0;
    for (core::EntityId e = 1; e <= 1000; ++e) {
      auto r = query::pull(database, pattern, e);
      if (!r) {
        state.SkipWithError(r.error().message().c_str());
        return;
      }
      pulled += r->is_map() ? 1 : 0;
      benchmark::DoNotOptimize(*r);
    }
  }
  state.counters["rows"] = static_cast<double>(pulled);
}

BENCHMARK(BM_q1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_q2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_q3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_q4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_qpred1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_qpred2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_agg)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rules_from_1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_rules_from_2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_rules_from_3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_pull)->Unit(benchmark::kMillisecond);

}  // namespace
