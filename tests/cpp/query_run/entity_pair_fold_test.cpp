// Aggregated queries whose where clause is two attribute patterns on one entity, which may be
// folded straight from a merge of the two attributes' index runs (fold_entity_pair) instead of
// evaluating the patterns. Each query is run as it is and with a clause after its patterns that
// binds a copy of one of their variables, which leaves the merge aside: the results, errors,
// datoms scanned, fuel and row bounds must agree, in every view of a database with retracted
// and changed facts, over attributes some entities lack, attributes of several values and texts
// too long for an index key to hold.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "query/eval/exec_ctx.hpp"
#include "query/eval/var_table.hpp"
#include "query/parse/parser.hpp"
#include "query/pattern/pattern.hpp"
#include "query/results/projection.hpp"
#include "query/run.hpp"
#include "run_fixture.hpp"
#include "run_outcome.hpp"
#include "tests/cpp/support/edn_text.hpp"

namespace velsar::query {
namespace {

using namespace support;
using core::ValueType;

constexpr core::EntityId kName = 1'000'001, kAge = 1'000'002, kTags = 1'000'003,
                         kWeight = 1'000'004, kScore = 1'000'005, kFriend = 1'000'006,
                         kNick = 1'000'007, kHuge = 1'000'008, kMixed = 1'000'009,
                         kRare = 1'000'010;

// People 1..80 over three transactions. Names repeat nine ways, one long enough to live outside
// the key and one holding a zero byte; most have an age, changed for some at t=2 and retracted
// for others at t=3; some names are retracted at t=3; tags are several Longs each; weights are
// doubles whose sums depend on their order; friends are Refs, several each; a third have a
// nickname, so that its pattern is read first, where names come after ages.
std::shared_ptr<const db::Db> people() {
  const std::string names[] = {"Ivan", "Anna", "Oleg", "Maria", "Bo", "Alexandrina Petrovna",
                               std::string("z\0y", 3), "Li", "Eve"};
  std::vector<core::Datom> d;
  for (core::EntityId e = 1; e <= 80; ++e) {
    const Value name = Value::of_str(names[e * 7 % 9]);
    d.push_back(fact(e, kName, name, 1));
    if (e % 11 == 0) d.push_back(fact(e, kName, name, 3, false));
    if (e % 6 != 0) {
      const Value age = Value::of_long(18 + static_cast<std::int64_t>(e * 5 % 23));
      d.push_back(fact(e, kAge, age, 1));
      if (e % 4 == 0) {
        d.push_back(fact(e, kAge, age, 2, false));
        d.push_back(fact(e, kAge, Value::of_long(40 + static_cast<std::int64_t>(e % 3)), 2));
      } else if (e % 9 == 0) {
        d.push_back(fact(e, kAge, age, 3, false));
      }
    }
    for (std::int64_t t = 0; t < static_cast<std::int64_t>(e % 4); ++t) {
      d.push_back(fact(e, kTags, Value::of_long(t * 3 - static_cast<std::int64_t>(e % 5)), 1 + t % 2));
    }
    const double weights[] = {1e16, 1.0, -1e16, 0.1, 3.5, -0.0};
    if (e % 5 != 1) d.push_back(fact(e, kWeight, Value::of_double(weights[e % 6]), 1));
    if (e % 3 == 0) d.push_back(fact(e, kNick, Value::of_str(names[e % 9]), 1));
    d.push_back(fact(e, kScore, Value::of_long(static_cast<std::int64_t>(e * 13 % 17) - 8), 2));
    // Longs whose sums overflow, in some groups only on the way (a later value would bring the
    // total back), and Longs mixed with doubles (which the transactor's checks would refuse).
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    const std::int64_t huge = e % 10 == 0 ? kMax - 1 : e % 10 == 5 ? -kMax : e % 3 == 0 ? -2 : 1;
    d.push_back(fact(e, kHuge, Value::of_long(huge), 1));
    d.push_back(fact(e, kMixed,
                     e % 7 == 0 ? Value::of_double(static_cast<double>(e) + 0.25)
                                : Value::of_long(static_cast<std::int64_t>(e * 10 % 37) - 18),
                     1));
    // Held by a few entities far apart, so that a merge with a run of every entity skips
    // more keys there than it steps over.
    if (e % 25 == 0) d.push_back(fact(e, kRare, Value::of_str(names[e % 4]), 1));
    for (core::EntityId f : {e * 3 % 81, (e + 5) % 81}) {
      if (f != 0 && (e + f) % 3 != 0) d.push_back(fact(e, kFriend, Value::of_ref(f), 1));
    }
  }
  return make_db(
      {
          {kName, "name", ValueType::Str},
          {kAge, "age", ValueType::Long},
          {kTags, "tags", ValueType::Long, true},
          {kWeight, "weight", ValueType::Double},
          {kScore, "score", ValueType::Long},
          {kFriend, "friend", ValueType::Ref, true},
          {kNick, "nick", ValueType::Str},
          {kHuge, "huge", ValueType::Long},
          {kMixed, "mixed", ValueType::Long},
          {kRare, "rare", ValueType::Str},
      },
      std::move(d), {}, 3);
}

// The views the queries are run in.
std::vector<std::pair<std::string, std::shared_ptr<const db::Db>>> views() {
  auto current = people();
  return {{"current", current},
          {"as-of 1", std::make_shared<const db::Db>(current->as_of(1))},
          {"as-of 2", std::make_shared<const db::Db>(current->as_of(2))},
          {"since 1", std::make_shared<const db::Db>(current->since(1))},
          {"history", std::make_shared<const db::Db>(current->history())}};
}

// A find, two patterns, and a variable of theirs the copying clause copies. `merged`: the
// merge takes the query in the current view.
struct Case {
  const char* find;
  const char* patterns;
  const char* copied;
  bool merged;
};

const std::vector<Case> kCases = {
    // Grouped by the first pattern's value (a text), as the benchmark.
    {":find ?n (count ?e) (avg ?a)", "[?e :name ?n] [?e :age ?a]", "?a", true},
    {":find ?n (count ?e) (sum ?a) (avg ?a)", "[?e :name ?n] [?e :age ?a]", "?a", true},
    {":find ?n (count ?e) (sum ?w) (avg ?w)", "[?e :name ?n] [?e :weight ?w]", "?w", true},
    {":find ?n (count ?t) (sum ?t) :with ?e", "[?e :name ?n] [?e :tags ?t]", "?t", false},
    {":find ?n (count ?e) (count ?f)", "[?e :name ?n] [?e :friend ?f]", "?f", false},
    {":find ?k (count ?e) (avg ?a)", "[?e :nick ?k] [?e :age ?a]", "?a", true},
    {":find ?k ?n (count ?e)", "[?e :nick ?k] [?e :name ?n]", "?n", true},
    // Other aggregates, some of which take the tuples whole.
    {":find ?n (min ?a) (max ?a)", "[?e :name ?n] [?e :age ?a]", "?a", false},
    {":find ?n (count-distinct ?a)", "[?e :name ?n] [?e :age ?a]", "?a", false},
    {":find ?n (distinct ?a)", "[?e :name ?n] [?e :age ?a]", "?a", false},
    // The fold given up (a lead column that does not ascend within a group, an entity met
    // twice in one group): the usual path writes the tuples again.
    {":find ?n (sum ?a) :with ?e", "[?e :name ?n] [?e :age ?a]", "?a", false},
    {":find ?n (avg ?a)", "[?e :name ?n] [?e :age ?a]", "?a", false},
    {":find ?n (sum ?s)", "[?e :name ?n] [?e :score ?s]", "?s", false},
    // Grouped by the second value, by the entity, by both values, or not grouped.
    {":find ?a (count ?e) (avg ?s)", "[?e :age ?a] [?e :score ?s]", "?s", true},
    {":find ?a (count ?e)", "[?e :name ?n] [?e :age ?a]", "?a", true},
    {":find ?e (sum ?t) (count ?t)", "[?e :name ?n] [?e :tags ?t]", "?t", true},
    {":find ?n ?a (count ?e)", "[?e :name ?n] [?e :age ?a]", "?a", true},
    {":find (count ?e) (avg ?a)", "[?e :name ?n] [?e :age ?a]", "?a", true},
    {":find (avg ?a) (count ?e)", "[?e :age ?a] [?e :name ?n]", "?a", false},
    // Variables in other places: the value first in the find, the patterns swapped.
    {":find ?a ?n (count ?e)", "[?e :age ?a] [?e :name ?n]", "?n", true},
    {":find ?n (count ?e) (avg ?a)", "[?e :age ?a] [?e :name ?n]", "?n", true},
    // Several values on both sides, the same attribute twice.
    {":find ?t (count ?e) (sum ?f)", "[?e :tags ?t] [?e :friend ?f]", "?f", false},
    {":find ?t (count ?e) (sum ?u)", "[?e :tags ?t] [?e :tags ?u]", "?u", false},
    {":find ?e (count ?t) (sum ?u)", "[?e :tags ?t] [?e :tags ?u]", "?u", false},
    {":find ?t (sum ?u) (count ?e)", "[?e :tags ?t] [?e :score ?u]", "?u", false},
    {":find ?t (count ?e) (sum ?u)", "[?e :tags ?t] [?e :score ?u]", "?u", true},
    // Longs folded as numbers: sums that overflow (on the way, or only in some views), Longs
    // mixed with doubles in one attribute, the entity met twice in one group (the second run
    // has several values, which the find leaves out), no folds but the count.
    {":find ?n (count ?e) (sum ?h)", "[?e :name ?n] [?e :huge ?h]", "?h", true},
    {":find ?n (count ?e) (avg ?h)", "[?e :name ?n] [?e :huge ?h]", "?h", true},
    {":find ?k (count ?e) (sum ?h)", "[?e :nick ?k] [?e :huge ?h]", "?h", true},
    {":find (count ?e) (sum ?h) (avg ?h)", "[?e :age ?a] [?e :huge ?h]", "?h", true},
    {":find ?n (count ?e) (sum ?m) (avg ?m)", "[?e :name ?n] [?e :mixed ?m]", "?m", true},
    {":find ?n (count ?e) (avg ?m) (sum ?m)", "[?e :mixed ?m] [?e :name ?n]", "?m", true},
    {":find ?n (count ?e) (sum ?a) (avg ?a)", "[?e :age ?a] [?e :name ?n]", "?a", true},
    {":find ?r (count ?e) (sum ?s)", "[?e :rare ?r] [?e :score ?s]", "?s", true},
    {":find ?r (count ?e) (sum ?t)", "[?e :rare ?r] [?e :tags ?t]", "?t", false},
    {":find ?n (count ?e)", "[?e :name ?n] [?e :tags ?t]", "?t", false},
    {":find ?n (count ?e) (sum ?t)", "[?e :name ?n] [?e :tags ?t]", "?t", false},
    {":find ?n (count ?e) (sum ?e)", "[?e :name ?n] [?e :age ?a]", "?a", true},
    {":find ?m (min ?k) (max ?k) (count-distinct ?k)", "[?e :nick ?k] [?e :mixed ?m]", "?m", false},
    // Not for the merge: a blank, a constant, a shared value, an unknown attribute,
    // a plain find.
    {":find ?n (count ?e)", "[?e :name ?n] [?e :age _]", "?n", false},
    {":find ?n (count ?e)", "[?e :name ?n] [?e :age 40]", "?n", false},
    {":find ?n (count ?e)", "[?e :name ?n] [?e :nick ?n]", "?n", false},
    {":find ?n (count ?e)", "[?e :name ?n] [?e :name ?n]", "?n", false},
    {":find ?n (count ?e)", "[?e :name ?n] [?e :nope ?x]", "?n", false},
    {":find ?n ?a", "[?e :name ?n] [?e :age ?a]", "?a", false},
};

std::string query_of(const Case& c, bool copied) {
  std::string q = std::string("[") + c.find + " :where " + c.patterns;
  if (copied) q += std::string(" [(identity ") + c.copied + ") ?copy]";
  return q + "]";
}

TEST(EntityPairFold, GivesWhatEvaluatingThePatternsGives) {
  for (const auto& [view, db] : views()) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(view + ": " + query_of(c, false));
      const Outcome merged = run_text(db, query_of(c, false), {});
      const Outcome usual = run_text(db, query_of(c, true), {});
      EXPECT_EQ(merged.text, usual.text);
      EXPECT_EQ(merged.scanned, usual.scanned);
    }
  }
}

TEST(EntityPairFold, FuelAndRowBoundsEndTheRunAsEvaluatingThePatternsDoes) {
  for (const auto& [view, db] : views()) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(view + ": " + query_of(c, false));
      const std::uint64_t scanned = run_text(db, query_of(c, false), {}).scanned;
      std::vector<std::uint64_t> fuels = {0, 1, 2, 79, 80, 81};
      for (std::uint64_t f = scanned / 4; f <= scanned + 1; f += scanned / 4 + 1) fuels.push_back(f);
      for (std::uint64_t f : {scanned - 1, scanned, scanned + 1}) fuels.push_back(f);
      for (std::uint64_t fuel : fuels) {
        SCOPED_TRACE("fuel " + std::to_string(fuel));
        const Outcome merged = run_text(db, query_of(c, false), {.fuel = fuel});
        const Outcome usual = run_text(db, query_of(c, true), {.fuel = fuel});
        EXPECT_EQ(merged.text, usual.text);
        EXPECT_EQ(merged.scanned, usual.scanned);
      }
      for (std::uint64_t limit : {0,  1,  2,  10, 25, 26,  27,  40,  56,  57,  58,  60,
                                   62, 63, 64, 66, 67, 68,  70,  72,  73,  74,  79,  80,
                                   81, 100, 107, 108, 109, 119, 120, 121, 150, 200, 400}) {
        SCOPED_TRACE("row limit " + std::to_string(limit));
        const Outcome merged = run_text(db, query_of(c, false), {.row_limit = limit});
        const Outcome usual = run_text(db, query_of(c, true), {.row_limit = limit});
        EXPECT_EQ(merged.text, usual.text);
        EXPECT_EQ(merged.scanned, usual.scanned);
      }
    }
  }
}

TEST(EntityPairFold, AStoppedRunEndsStopped) {
  std::stop_source stop;
  stop.request_stop();
  for (const auto& [view, db] : views()) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(view + ": " + query_of(c, false));
      EXPECT_EQ(run_text(db, query_of(c, false), {.stop = stop.get_token()}).text,
                "error: " + QueryError::stopped().message());
    }
  }
}

// The cases above that say so are folded by the merge (else the comparisons would prove
// nothing of it), and the others are left to the usual path, having changed nothing.
TEST(EntityPairFold, TakesThePairsItIsMeantFor) {
  auto db = people();
  for (const Case& c : kCases) {
    SCOPED_TRACE(query_of(c, false));
    auto parsed = parse_query(test::edn(query_of(c, false).c_str()));
    ASSERT_TRUE(parsed);
    VarTableBuilder builder;
    builder.add_query(*parsed);
    ExecCtx ctx(Sources{{"$", db}}, {}, std::move(builder).build());
    const std::vector<const FindElem*> elems = parsed->find.elems();
    std::vector<std::string> columns;
    std::vector<std::size_t> keys;
    for (std::size_t i = 0; i < elems.size(); ++i) {
      columns.push_back(elems[i]->var());
      if (elems[i]->kind() != FindElem::Kind::Aggregate) keys.push_back(i);
    }
    for (const auto& w : parsed->with) columns.push_back(w);
    const bool aggregated = keys.size() < elems.size();
    TupleWriter writer(columns, ctx.vars, aggregated ? keys : std::vector<std::size_t>{},
                       aggregated ? &elems : nullptr);
    ASSERT_EQ(parsed->where.size(), 2u);
    const auto folded =
        fold_entity_pair(ctx, std::get<Clause::Pattern>(parsed->where[0].v),
                         std::get<Clause::Pattern>(parsed->where[1].v), writer);
    EXPECT_EQ(folded.has_value(), c.merged);
    if (folded) {
      EXPECT_TRUE(*folded);
      EXPECT_GT(ctx.datoms_scanned, 0u);
    } else {
      EXPECT_EQ(ctx.datoms_scanned, 0u);
      EXPECT_EQ(ctx.fuel, kUnlimitedFuel);
    }
  }
}

}  // namespace
}  // namespace velsar::query
