// Query engine benchmarks over the people data (bench/people20k.hpp: 20,000 people, 130,176
// datoms, from the shared data folder; or VELSAR_BENCH_PEOPLE=N generated people): data
// patterns, predicates, aggregates, recursive rules and pulls. Each timing covers what a caller
// sees: parsing the query from its Edn form, running it, and the result as Edn. At millions of
// people pass --benchmark_min_time=3: by default a query that takes half a second runs once, and
// its first run costs more than the runs after it.

#include <benchmark/benchmark.h>

#include <algorithm>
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

// Parses `q` and runs it over the people with the extra inputs, as a caller would; reports the
// result size as the counter "rows" and returns it (0 after an error).
std::size_t run_query(benchmark::State& state, const Edn& q, const std::vector<Edn>& extra = {},
                      query::RunOptions options = {}) {
  std::vector<query::QInput> inputs{query::QInput::db(people())};
  for (const Edn& x : extra) inputs.push_back(query::QInput::edn(x));
  std::size_t rows = 0;
  bool out_of_fuel = false;
  for (auto _ : state) {
    std::string error;
    [&] {
      auto parsed = query::parse_query(q);
      if (!parsed) return void(error = parsed.error().message());
      auto result = query::run(*parsed, inputs, options);
      if (!result && options.fuel && result.error().kind() == query::QueryErrorKind::FuelExhausted) {
        out_of_fuel = true;  // a budgeted run reports its time to the end of the budget
        rows = 0;
        return;
      }
      if (!result) return void(error = result.error().message());
      rows = result_size(result->result);
      benchmark::DoNotOptimize(result->result);
    }();
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      return 0;
    }
  }
  state.counters["rows"] = static_cast<double>(rows);
  if (out_of_fuel) state.SetLabel("fuel exhausted");
  return rows;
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

// Over people20k the walks from person 2 and from person 3 reach 11,695 people through a
// strongly connected group of thousands; person 1 reaches 3. Over 200,000 generated people the
// walk from person 1 reaches 115,642, over 2,000,000 people 1,163,617. A pass evaluates each call
// (reach from one person) once, and the calls share their answers through the memo instead of
// copying them, so a walk costs two passes over the people it reaches. Each benchmark checks its
// row count against a breadth-first search over the same people and fails on a difference.
// The runs keep a fuel budget (20 per person) so that a regression ends the benchmark rather
// than the machine: a run that spends it reports the time to do so, labelled "fuel exhausted".
std::uint64_t reach_fuel() {
  return 20 * static_cast<std::uint64_t>(std::max<std::int64_t>(
                  velsar::bench::people20k::generated_people_count(), 20'000));
}

// The people reachable from `from` in one or more steps along :follows.
std::size_t reachable_count(std::int64_t from) {
  std::vector<std::vector<std::int64_t>> follows;
  velsar::bench::people20k::for_each_person([&](const velsar::bench::Person& p) {
    const auto id = static_cast<std::size_t>(p.id);
    if (follows.size() <= id) follows.resize(id + 1);
    follows[id] = p.follows;
  });
  std::vector<bool> seen(follows.size());
  std::vector<std::int64_t> frontier = {from};
  std::size_t count = 0;
  while (!frontier.empty()) {
    std::vector<std::int64_t> next;
    for (std::int64_t u : frontier) {
      if (u < 0 || static_cast<std::size_t>(u) >= follows.size()) continue;
      for (std::int64_t v : follows[static_cast<std::size_t>(u)]) {
        if (v >= 0 && static_cast<std::size_t>(v) < seen.size() && !seen[static_cast<std::size_t>(v)]) {
          seen[static_cast<std::size_t>(v)] = true;
          ++count;
          next.push_back(v);
        }
      }
    }
    frontier = std::move(next);
  }
  return count;
}

void reach_from(benchmark::State& state, std::int64_t from) {
  query::RunOptions options;
  options.fuel = reach_fuel();
  const std::size_t expected = reachable_count(from);
  const std::size_t rows =
      run_query(state,
                vec({kw("find"), sym("?b"), kw("in"), sym("$"), sym("%"), kw("where"),
                     lst({sym("reach"), lng(from), sym("?b")})}),
                {reach_rules()}, options);
  if (rows != expected && !state.error_occurred()) {
    const std::string error = "reach from " + std::to_string(from) + " gave " +
                              std::to_string(rows) + " rows, breadth-first search " +
                              std::to_string(expected);
    state.SkipWithError(error.c_str());
  }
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
