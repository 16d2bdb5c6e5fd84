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

#include "core/datom.hpp"
#include "core/edn.hpp"
#include "core/keyword.hpp"
#include "core/schema.hpp"
#include "core/value.hpp"
#include "db/db.hpp"
#include "query/parser.hpp"
#include "query/pull.hpp"
#include "query/run.hpp"
#include "query/stack_guard.hpp"

namespace {

using velsar::core::Edn;
using velsar::core::Value;
namespace core = velsar::core;
namespace db = velsar::db;
namespace query = velsar::query;

// Attribute ids, kept apart from the people's entity ids (1..20,000).
constexpr core::EntityId kName = 1'000'001;
constexpr core::EntityId kLastName = 1'000'002;
constexpr core::EntityId kSex = 1'000'003;
constexpr core::EntityId kAge = 1'000'004;
constexpr core::EntityId kSalary = 1'000'005;
constexpr core::EntityId kFollows = 1'000'006;

// ---- a reader for the flat JSON-lines format of the data file ----

class LineReader {
 public:
  explicit LineReader(std::string_view line) : s_(line) {}

  // Calls on_field(key, reader) for each field; the callback reads the value.
  template <typename F>
  void object(F&& on_field) {
    expect('{');
    if (peek() == '}') return void(++pos_);
    for (;;) {
      std::string key = string();
      expect(':');
      on_field(key, *this);
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      expect('}');
      return;
    }
  }
  std::string string() {
    expect('"');
    std::string out;
    while (pos_ < s_.size() && s_[pos_] != '"') {
      if (s_[pos_] == '\\') ++pos_;  // the data holds no escapes beyond \" and \\ .
      if (pos_ < s_.size()) out += s_[pos_++];
    }
    expect('"');
    return out;
  }
  std::int64_t integer() {
    skip();
    std::size_t start = pos_;
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    if (start == pos_) throw std::runtime_error("expected a number");
    return std::strtoll(std::string(s_.substr(start, pos_ - start)).c_str(), nullptr, 10);
  }
  std::vector<std::int64_t> integers() {
    std::vector<std::int64_t> out;
    expect('[');
    if (peek() == ']') return ++pos_, out;
    for (;;) {
      out.push_back(integer());
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      expect(']');
      return out;
    }
  }

 private:
  void skip() {
    while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
  }
  char peek() {
    skip();
    return pos_ < s_.size() ? s_[pos_] : '\0';
  }
  void expect(char c) {
    if (peek() != c) throw std::runtime_error(std::string("expected ") + c);
    ++pos_;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

core::Attribute attribute(core::EntityId id, core::ValueType type,
                          core::Cardinality card = core::Cardinality::One) {
  core::Attribute a;
  a.id = id;
  a.value_type = type;
  a.cardinality = card;
  return a;
}

std::shared_ptr<const db::Db> load_people() {
  const char* dir = std::getenv("VELSAR_SHARED_DIR");
  const std::string path =
      std::string(dir != nullptr && *dir != '\0' ? dir : "../shared") + "/data/people20k.jsonl";
  std::ifstream file(path);
  if (!file) {
    throw std::runtime_error("cannot open " + path +
                             " (set VELSAR_SHARED_DIR to the shared data folder)");
  }

  core::Schema schema;
  schema.insert(attribute(kName, core::ValueType::Str));
  schema.insert(attribute(kLastName, core::ValueType::Str));
  schema.insert(attribute(kSex, core::ValueType::Keyword));
  schema.insert(attribute(kAge, core::ValueType::Long));
  schema.insert(attribute(kSalary, core::ValueType::Long));
  schema.insert(attribute(kFollows, core::ValueType::Ref, core::Cardinality::Many));
  core::Idents idents;
  idents.insert(core::Keyword::parse("name"), kName);
  idents.insert(core::Keyword::parse("last-name"), kLastName);
  idents.insert(core::Keyword::parse("sex"), kSex);
  idents.insert(core::Keyword::parse("age"), kAge);
  idents.insert(core::Keyword::parse("salary"), kSalary);
  idents.insert(core::Keyword::parse("follows"), kFollows);
  core::KeywordInterner interner;

  const core::EntityId tx = core::tx_entity_id(1);
  std::vector<core::Datom> datoms;
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty()) continue;
    core::EntityId e = 0;
    std::vector<core::Datom> row;
    LineReader reader(line);
    reader.object([&](const std::string& key, LineReader& r) {
      if (key == "id") {
        e = static_cast<core::EntityId>(r.integer());
      } else if (key == "name") {
        row.push_back({0, kName, Value::of_str(r.string()), tx, true});
      } else if (key == "last-name") {
        row.push_back({0, kLastName, Value::of_str(r.string()), tx, true});
      } else if (key == "sex") {
        std::uint64_t id = interner.intern(core::Keyword::parse(r.string()));
        row.push_back({0, kSex, Value::of_keyword(id), tx, true});
      } else if (key == "age") {
        row.push_back({0, kAge, Value::of_long(r.integer()), tx, true});
      } else if (key == "salary") {
        row.push_back({0, kSalary, Value::of_long(r.integer()), tx, true});
      } else if (key == "follows") {
        for (std::int64_t f : r.integers()) {
          row.push_back({0, kFollows, Value::of_ref(static_cast<core::EntityId>(f)), tx, true});
        }
      } else {
        throw std::runtime_error("unknown field " + key);
      }
    });
    for (core::Datom& d : row) {
      d.e = e;
      datoms.push_back(std::move(d));
    }
  }
  auto people = std::make_shared<const db::Db>(db::Db::from_current_snapshot(
      1, std::move(schema), std::move(idents), std::move(interner), std::move(datoms)));
  // Build the indexes and planner statistics once, outside every timing.
  (void)people->indexes();
  (void)people->planner_stats();
  return people;
}

const std::shared_ptr<const db::Db>& people() {
  static const std::shared_ptr<const db::Db> value = load_people();
  return value;
}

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

// The walk from person 2 reaches a strongly connected group of thousands of people, and the
// rule evaluation runs a nested call once per route to each of them, so its work grows with the
// number of routes. It runs under a fuel budget so that the benchmark ends: its time is then the
// time to spend the budget, labelled "fuel exhausted".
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
BENCHMARK(BM_pull)->Unit(benchmark::kMillisecond);

}  // namespace
