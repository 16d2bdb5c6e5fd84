// The result tuples of a run (distinct, in Value order) and the groups of an aggregate query
// (ascending keys, each group's tuples in set order) against a plain model: std::sort and
// std::unique over lists of Values, a std::map of groups, then `apply`, conversion and the Edn
// sort. The run sorts tuples by radix-sorted keys of their first columns when a column holds one
// variant, so the relations here are built to hit what can go wrong there: columns of one
// variant and of mixed variants, a Long and a Ref of one number, doubles at the edges of the
// total order (-0.0, NaN of both signs, infinities), texts and uuids whose keys agree while the
// values differ, long runs of one text, ties, duplicates, inputs already in order, and lists
// on both sides of the radix threshold. Aggregates whose result depends on the order of their
// values (sums of doubles, median and min/max over numbers that compare equal across variants)
// show the order each group's values reach them in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "query/parse/parser.hpp"
#include "query/results/aggregate.hpp"
#include "query/run.hpp"
#include "query/values/boundary.hpp"
#include "run_fixture.hpp"
#include "tests/cpp/support/edn_text.hpp"

namespace velsar::query {
namespace {

using namespace support;
using core::ValueType;
using Tuple = std::vector<Value>;

constexpr std::int64_t kMinLong = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMaxLong = std::numeric_limits<std::int64_t>::max();

std::shared_ptr<const db::Db> keyword_db() {
  return make_db({{20, "b/v", ValueType::Bytes, true}}, {}, {"k/a", "k/b", "k/c"});
}

Edn inst(std::int64_t ms) { return tagged("inst", lng(ms)); }
Edn eid(std::int64_t e) { return tagged("eid", lng(e)); }
Edn uuid(const char* hex) { return tagged("uuid", str(hex)); }

// The kinds of value a generated column draws from.
enum class Pool { Long, Ref, Double, Text, Uuid, Keyword, Instant, Bool, Mixed, Number, Float };

std::vector<Edn> pool(Pool p) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  switch (p) {
    case Pool::Long:
      return {lng(kMinLong), lng(-1), lng(0), lng(5), lng(6), lng(300), lng(kMaxLong)};
    case Pool::Ref:
      return {eid(0), eid(5), eid(6), eid(70000), eid(kMaxLong)};
    case Pool::Double:
      return {dbl(-inf), dbl(-2.5), dbl(-0.0), dbl(0.0), dbl(5.0), dbl(inf), dbl(nan),
              dbl(-nan)};
    case Pool::Text:
      // Keys are the first eight bytes, zero-padded: "ab" and "ab\0" share one, and so do all
      // texts starting with "prefix00".
      return {str(""), str("ab"), str(std::string("ab\0", 3)), str("abc"), str("prefix00"),
              str("prefix00a"), str("prefix00b"), str(std::string("prefix00\0", 9)),
              str("prefix01"), str("\xff\xff")};
    case Pool::Uuid:
      return {uuid("10000000000000000"), uuid("10000000000000001"), uuid("1ffffffffffffffff"),
              uuid("20000000000000000"), uuid("0")};
    case Pool::Keyword:
      return {kw("k/a"), kw("k/b"), kw("k/c")};
    case Pool::Instant:
      return {inst(-5), inst(0), inst(5), inst(6)};
    case Pool::Bool:
      return {Edn::bool_(false), Edn::bool_(true)};
    case Pool::Mixed:
      return {lng(5), eid(5), inst(5), dbl(5.0), str("5"), kw("k/a"), Edn::bool_(true),
              uuid("5"), lng(-1), str("prefix00a"), str("prefix00b"), dbl(-0.0), dbl(0.0)};
    case Pool::Number:  // compared across variants by min, max and median
      return {lng(1), lng(2), eid(2), inst(2), dbl(2.0), dbl(1.5), dbl(-0.0), dbl(0.0),
              eid(0), lng(0)};
    case Pool::Float:  // summed in order: the totals depend on it
      return {dbl(1e16), dbl(-1e16), dbl(1.0), dbl(0.1), dbl(3.0), lng(1), lng(7), dbl(-0.0)};
  }
  return {};
}

struct Relation {
  std::vector<std::vector<Edn>> tuples;
};

// `n` tuples whose column c draws from pools[c]; a few share a value pattern so that ties and
// duplicates are common; sorted by their first columns when `sorted`.
Relation generate(std::mt19937& rng, std::size_t n, const std::vector<Pool>& pools, bool sorted,
                  const db::Db& database) {
  Relation r;
  std::vector<std::vector<Edn>> choices;
  for (Pool p : pools) choices.push_back(pool(p));
  for (std::size_t i = 0; i < n; ++i) {
    if (!r.tuples.empty() && rng() % 8 == 0) {
      r.tuples.push_back(r.tuples[rng() % r.tuples.size()]);  // a duplicate
      continue;
    }
    std::vector<Edn> t;
    for (const auto& c : choices) t.push_back(c[rng() % c.size()]);
    r.tuples.push_back(std::move(t));
  }
  if (sorted) {
    auto values = [&](const std::vector<Edn>& t) {
      Tuple v;
      for (const Edn& x : t) v.push_back(*input_value(&database, x));
      return v;
    };
    std::stable_sort(r.tuples.begin(), r.tuples.end(),
                     [&](const auto& a, const auto& b) { return values(a) < values(b); });
  }
  return r;
}

// One find element: a plain variable, or an aggregate (name, optional n) over a variable; vars
// are positions in the relation.
struct Elem {
  std::size_t var;
  const char* aggregate = nullptr;
  std::optional<std::int64_t> n = std::nullopt;
};

struct Find {
  std::vector<Elem> elems;
  std::vector<std::size_t> with;
};

std::string var_name(std::size_t i) { return "?v" + std::to_string(i); }

std::string query_text(const Find& f, std::size_t width) {
  std::string q = "[:find";
  for (const Elem& e : f.elems) {
    q += ' ';
    if (e.aggregate == nullptr) {
      q += var_name(e.var);
      continue;
    }
    q += '(';
    q += e.aggregate;
    if (e.n) {
      q += ' ';
      q += std::to_string(*e.n);
    }
    q += ' ';
    q += var_name(e.var);
    q += ')';
  }
  if (!f.with.empty()) q += " :with";
  for (std::size_t w : f.with) {
    q += ' ';
    q += var_name(w);
  }
  q += " :in $ [[";
  for (std::size_t i = 0; i < width; ++i) {
    if (i > 0) q += ' ';
    q += var_name(i);
  }
  q += "]]]";
  return q;
}

Edn aggregate_edn(const db::Db& database, const AggregateResult& r) {
  Edn::Items items;
  for (const Value& v : r.values()) items.push_back(value_to_edn(database, v));
  switch (r.kind()) {
    case AggregateResult::Kind::Single:
      return std::move(items.front());
    case AggregateResult::Kind::List:
      return Edn::vector(std::move(items));
    case AggregateResult::Kind::Set:
      break;
  }
  std::stable_sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
  return Edn::set(std::move(items));
}

// The printed result of a Rel find over `relation`, computed by the plain model.
std::string model(const db::Db& database, const Relation& relation, const Find& f) {
  // The distinct projected tuples in Value order.
  std::vector<Tuple> tuples;
  for (const auto& in : relation.tuples) {
    Tuple t;
    for (const Elem& e : f.elems) t.push_back(*input_value(&database, in[e.var]));
    for (std::size_t w : f.with) t.push_back(*input_value(&database, in[w]));
    tuples.push_back(std::move(t));
  }
  std::sort(tuples.begin(), tuples.end());
  tuples.erase(std::unique(tuples.begin(), tuples.end()), tuples.end());

  const bool aggregated = std::any_of(f.elems.begin(), f.elems.end(),
                                      [](const Elem& e) { return e.aggregate != nullptr; });
  Edn::Items rows;
  if (!aggregated) {
    for (const Tuple& t : tuples) {
      Edn::Items cells;
      for (std::size_t i = 0; i < f.elems.size(); ++i) {
        cells.push_back(value_to_edn(database, t[i]));
      }
      rows.push_back(Edn::vector(std::move(cells)));
    }
  } else {
    std::map<Tuple, std::vector<const Tuple*>> groups;
    for (const Tuple& t : tuples) {
      Tuple key;
      for (std::size_t i = 0; i < f.elems.size(); ++i) {
        if (f.elems[i].aggregate == nullptr) key.push_back(t[i]);
      }
      groups[key].push_back(&t);
    }
    for (const auto& [key, members] : groups) {
      Edn::Items cells;
      for (std::size_t i = 0; i < f.elems.size(); ++i) {
        if (f.elems[i].aggregate == nullptr) {
          cells.push_back(value_to_edn(database, (*members.front())[i]));
          continue;
        }
        std::vector<Value> column;
        for (const Tuple* t : members) column.push_back((*t)[i]);
        auto r = apply(f.elems[i].aggregate, f.elems[i].n, column);
        if (!r) return "error: " + r.error().message();
        cells.push_back(aggregate_edn(database, *r));
      }
      rows.push_back(Edn::vector(std::move(cells)));
    }
  }
  std::stable_sort(rows.begin(), rows.end());
  return printed(Edn::vector(std::move(rows)));
}

std::string ran(const std::shared_ptr<const db::Db>& database, const Relation& relation,
                const Find& f, std::size_t width) {
  auto parsed = parse_query(edn(query_text(f, width)));
  if (!parsed) return "parse error: " + parsed.error().message();
  Edn::Items items;
  for (const auto& t : relation.tuples) items.push_back(Edn::vector(Edn::Items(t)));
  const std::vector<QInput> inputs{QInput::db(database), QInput::edn(Edn::vector(items))};
  auto r = run(*parsed, inputs, {});
  return r ? printed(r->result) : "error: " + r.error().message();
}

// The pools of a trial's leading columns: one variant per column (the radix path, exact or
// inexact keys) or mixed variants (the general path, or a mixed second column).
const std::vector<std::vector<Pool>> kLeadingPools = {
    {Pool::Long, Pool::Long},    {Pool::Long, Pool::Ref},      {Pool::Ref, Pool::Double},
    {Pool::Double, Pool::Text},  {Pool::Text, Pool::Long},     {Pool::Text, Pool::Text},
    {Pool::Uuid, Pool::Long},    {Pool::Keyword, Pool::Mixed}, {Pool::Instant, Pool::Bool},
    {Pool::Mixed, Pool::Long},   {Pool::Long, Pool::Mixed},    {Pool::Bool, Pool::Text},
    {Pool::Text, Pool::Mixed},   {Pool::Mixed, Pool::Mixed},   {Pool::Double, Pool::Uuid},
};

// Sizes on both sides of the radix threshold (256 keys) and of the comparison of short runs.
std::size_t trial_size(std::mt19937& rng) {
  static const std::size_t sizes[] = {0, 1, 2, 7, 40, 255, 256, 300, 700, 1500};
  return sizes[rng() % std::size(sizes)];
}

TEST(TupleSort, PlainResultsAreTheDistinctTuplesOfTheModel) {
  auto database = keyword_db();
  std::mt19937 rng(20240611);
  for (int trial = 0; trial < 150; ++trial) {
    std::vector<Pool> pools = kLeadingPools[trial % kLeadingPools.size()];
    pools.push_back(trial % 3 == 0 ? Pool::Text : Pool::Long);
    const std::size_t n = trial_size(rng);
    const Relation relation = generate(rng, n, pools, trial % 5 == 0, *database);
    // [?v0 ?v1 ?v2], [?v1 ?v0], and [?v0] :with ?v2 (rows repeat when only ?v2 differs).
    const std::vector<Find> finds = {
        {{{0}, {1}, {2}}, {}},
        {{{1}, {0}}, {}},
        {{{0}}, {2}},
    };
    for (const Find& f : finds) {
      SCOPED_TRACE("trial " + std::to_string(trial) + ", " + std::to_string(n) + " tuples, " +
                   query_text(f, pools.size()));
      ASSERT_EQ(ran(database, relation, f, pools.size()), model(*database, relation, f));
    }
  }
}

TEST(TupleSort, AggregatesSeeEachGroupsValuesInSetOrder) {
  auto database = keyword_db();
  std::mt19937 rng(7);
  for (int trial = 0; trial < 150; ++trial) {
    // Key columns from the leading pools; then a column of numbers compared across variants,
    // one of doubles summed in order, and a :with column.
    std::vector<Pool> pools = kLeadingPools[trial % kLeadingPools.size()];
    pools.push_back(Pool::Number);
    pools.push_back(Pool::Float);
    pools.push_back(trial % 2 == 0 ? Pool::Long : Pool::Text);
    const std::size_t n = trial_size(rng);
    const Relation relation = generate(rng, n, pools, trial % 5 == 0, *database);
    const std::vector<Find> finds = {
        // One key column; the numbers' order within a group follows the doubles' and back.
        {{{0},
          {3, "sum"},
          {2, "median"},
          {2, "max"},
          {2, "min"},
          {3, "avg"},
          {2, "count"}},
         {4}},
        {{{2, "max"}, {3, "sum"}, {0}, {2, "min"}, {4, "count-distinct"}}, {}},
        // Two key columns, and none.
        {{{0}, {1}, {3, "sum"}, {2, "median"}, {2, "min", 2}}, {4}},
        {{{3, "sum"}, {2, "median"}, {2, "max"}, {2, "distinct"}}, {0, 1, 4}},
        {{{2, "count"}}, {}},
        // The first aggregate column from the leading pools: one variant (exact or not) or mixed.
        {{{0}, {1, "count"}, {3, "sum"}, {2, "median"}}, {4}},
        {{{1, "distinct"}, {0}, {2, "max"}, {3, "sum"}}, {}},
    };
    for (const Find& f : finds) {
      SCOPED_TRACE("trial " + std::to_string(trial) + ", " + std::to_string(n) + " tuples, " +
                   query_text(f, pools.size()));
      ASSERT_EQ(ran(database, relation, f, pools.size()), model(*database, relation, f));
    }
  }
}

// Tuples whose first aggregate column already ascends within each group, as rows from a scan
// in that column's order do, are grouped without a sort; the cases around that: the column
// strictly ascending (Longs, doubles with both zeros), with repeats inside a group, with one
// descent late in the list, and of texts (whose keys do not decide their order). Groups are
// interleaved, and the other aggregates depend on the order of their values.
TEST(TupleSort, AggregatesOverTuplesAlreadyInOrderWithinTheirGroups) {
  auto database = keyword_db();
  enum class Lead { Ascending, Doubles, RepeatInAGroup, LateDescent, Texts };
  std::mt19937 rng(11);
  const std::vector<Edn> keys = pool(Pool::Text);
  const std::vector<Edn> numbers = pool(Pool::Number);
  const std::vector<Edn> floats = pool(Pool::Float);
  const std::vector<Edn> texts = pool(Pool::Mixed);
  for (Lead lead : {Lead::Ascending, Lead::Doubles, Lead::RepeatInAGroup, Lead::LateDescent,
                    Lead::Texts}) {
    for (std::size_t n : {1u, 2u, 40u, 300u, 1500u}) {
      Relation relation;
      for (std::size_t i = 0; i < n; ++i) {
        const auto x = static_cast<std::int64_t>(i);
        Edn first = lng(x * 7 - 1000);
        if (lead == Lead::Doubles) first = dbl(i == 0 ? -0.0 : static_cast<double>(x - 1));
        if (lead == Lead::Texts) first = str("t" + std::to_string(100000 + x));
        relation.tuples.push_back({std::move(first), keys[rng() % 3], numbers[rng() % numbers.size()],
                                   floats[rng() % floats.size()], texts[rng() % texts.size()]});
      }
      if (lead == Lead::RepeatInAGroup && n > 2) {
        // A tie in the first column whose later columns descend, and a row that differs from
        // another only in ?v2, so that their tuples are one where ?v2 is not found.
        relation.tuples[n - 3][3] = dbl(1e16);
        relation.tuples[n - 2][0] = relation.tuples[n - 3][0];
        relation.tuples[n - 2][1] = relation.tuples[n - 3][1];
        relation.tuples[n - 2][3] = dbl(1.0);
        relation.tuples[n - 1] = relation.tuples[n - 3];
        relation.tuples[n - 1][2] = printed(relation.tuples[n - 3][2]) == "1" ? lng(2) : lng(1);
      }
      if (lead == Lead::LateDescent && n > 1) {
        relation.tuples[n - 1][0] = lng(-5000);
        relation.tuples[n - 1][1] = relation.tuples[0][1];
      }
      const std::vector<Find> finds = {
          {{{1},
            {0, "count"},
            {3, "sum"},
            {2, "median"},
            {3, "avg"},
            {2, "min", 2},
            {4, "distinct"}},
           {}},
          {{{1}, {0, "max"}, {3, "sum"}}, {4}},
          {{{0, "count"}, {3, "sum"}, {4, "count-distinct"}}, {}},
      };
      for (const Find& f : finds) {
        SCOPED_TRACE("lead " + std::to_string(static_cast<int>(lead)) + ", " +
                     std::to_string(n) + " tuples, " + query_text(f, 5));
        ASSERT_EQ(ran(database, relation, f, 5), model(*database, relation, f));
      }
    }
  }
}

// Bytes values come only from a database: entities holding values that share 8-byte prefixes.
TEST(TupleSort, BytesColumnsFromADatabase) {
  const std::vector<std::string> bytes = {"",          std::string("\0", 1), "prefix00",
                                          "prefix00a", "prefix00b",          "prefix01",
                                          "\x80\x81",  std::string("ab\0", 3), "ab"};
  std::mt19937 rng(3);
  for (std::size_t n : {5u, 100u, 400u}) {
    std::vector<core::Datom> datoms;
    for (std::size_t e = 1; e <= n; ++e) {
      datoms.push_back(fact(e, 20, Value::of_bytes(bytes[rng() % bytes.size()])));
    }
    auto database = make_db({{20, "b/v", ValueType::Bytes, true}}, datoms);
    // The model works on Values; its relation is the datoms' (value, entity) pairs.
    // With `counted`, one row per value and its count; else one row per (value, entity).
    const auto expect_query = [&](const char* query, bool counted) {
      SCOPED_TRACE(std::string(query) + ", " + std::to_string(n) + " entities");
      std::vector<Tuple> tuples;
      for (const core::Datom& d : datoms) tuples.push_back({d.v, Value::of_ref(d.e)});
      std::sort(tuples.begin(), tuples.end());
      std::map<Value, std::vector<Value>> groups;
      for (const Tuple& t : tuples) groups[t[0]].push_back(t[1]);
      Edn::Items rows;
      for (const auto& [v, es] : groups) {
        Edn::Items cells{value_to_edn(*database, v)};
        if (counted) {
          cells.push_back(lng(static_cast<std::int64_t>(es.size())));
          rows.push_back(Edn::vector(std::move(cells)));
        } else {
          for (const Value& e : es) {
            rows.push_back(Edn::vector({value_to_edn(*database, v), value_to_edn(*database, e)}));
          }
        }
      }
      std::stable_sort(rows.begin(), rows.end());
      auto parsed = parse_query(edn(query));
      ASSERT_TRUE(parsed);
      auto r = run(*parsed, std::vector<QInput>{QInput::db(database)}, {});
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(printed(r->result), printed(Edn::vector(std::move(rows))));
    };
    expect_query("[:find ?v ?e :where [?e :b/v ?v]]", false);
    expect_query("[:find ?v (count ?e) :where [?e :b/v ?v]]", true);
  }
}

}  // namespace
}  // namespace velsar::query
