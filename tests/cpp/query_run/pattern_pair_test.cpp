// Queries that end in two data patterns, whose last pattern may read its input rows from the
// matches of the pattern before instead of from rows made for it. Each query is run as it is and
// with a clause after its last pattern that binds a copy of one of its variables: the rows of
// both patterns are then made as usual, and the results, errors, datoms scanned, fuel and row
// bounds must agree. Aggregated queries whose tuples may be folded as they are written are run
// both ways too: the first way folds them (or gives the fold up and keeps them), the second
// always keeps them.
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "query/parse/parser.hpp"
#include "query/run.hpp"
#include "run_fixture.hpp"
#include "run_outcome.hpp"
#include "tests/cpp/support/edn_text.hpp"

namespace velsar::query {
namespace {

using namespace support;
using core::ValueType;

constexpr core::EntityId kName = 1'000'001, kAge = 1'000'002, kFollows = 1'000'003,
                         kNick = 1'000'004, kScore = 1'000'005, kWeight = 1'000'006,
                         kBig = 1'000'007, kRank = 1'000'008;

// People 1..60: a few repeated names, an age for most, some follows (to lower, higher and their
// own ids), a nickname equal to the name for some, and scores, some negative. Weights are
// doubles whose sums depend on the order they are added in; big numbers overflow a sum of a
// few; ranks ascend with the entity but for the last person's.
std::shared_ptr<const db::Db> people() {
  const char* names[] = {"Ivan", "Anna", "Oleg", "Maria", "Ivan"};
  std::vector<core::Datom> datoms;
  for (core::EntityId e = 1; e <= 60; ++e) {
    const char* name = names[e % 5];
    datoms.push_back(fact(e, kName, Value::of_str(name)));
    if (e % 7 != 0) datoms.push_back(fact(e, kAge, Value::of_long(20 + static_cast<int>(e % 13))));
    for (core::EntityId f : {e * 3 % 61, (e + 1) % 61, e}) {
      if (f != 0 && (e + f) % 4 != 0) datoms.push_back(fact(e, kFollows, Value::of_ref(f)));
    }
    if (e % 3 == 0) datoms.push_back(fact(e, kNick, Value::of_str(name)));
    datoms.push_back(fact(e, kScore, Value::of_long(static_cast<std::int64_t>(e * 7 % 11) - 3)));
    const double weights[] = {1e16, 1.0, -1e16, 0.1, 3.5, -0.0};
    datoms.push_back(fact(e, kWeight, Value::of_double(weights[e % 6] * (e % 4 == 0 ? -1 : 1))));
    if (e % 2 == 0) {
      datoms.push_back(fact(e, kBig, Value::of_long(std::numeric_limits<std::int64_t>::max() / 7)));
    }
    datoms.push_back(fact(e, kRank, Value::of_long(e == 60 ? -1 : static_cast<std::int64_t>(e))));
  }
  return make_db(
      {
          {kName, "name", ValueType::Str},
          {kAge, "age", ValueType::Long},
          {kFollows, "follows", ValueType::Ref, true},
          {kNick, "nick", ValueType::Str, false, false, true},
          {kScore, "score", ValueType::Long},
          {kWeight, "weight", ValueType::Double},
          {kBig, "big", ValueType::Long},
          {kRank, "rank", ValueType::Long},
      },
      std::move(datoms));
}

// The find part and the two patterns of each query; `copied` is a variable the last pattern
// binds, copied by the clause that makes the rows be made.
struct Case {
  const char* find;
  const char* patterns;
  const char* copied;
};

const std::vector<Case> kCases = {
    // Aggregates over a join on the entity, one match each (the benchmark's shape).
    {":find ?n (count ?e) (avg ?a)", "[?e :name ?n] [?e :age ?a]", "?a"},
    {":find ?n (count-distinct ?a) (sum ?a) (max ?a)", "[?e :name ?n] [?e :age ?a]", "?a"},
    {":find ?n (sum ?s) (avg ?s) :with ?e", "[?e :name ?n] [?e :score ?s]", "?s"},
    {":find (count ?e) (distinct ?n)", "[?e :name ?n] [?e :age ?a]", "?a"},
    // Aggregates folded as the tuples come (each a count, sum or avg, the first non-key column
    // ascending within each group), and those that must give the fold up or never start it.
    {":find ?n (count ?e) (sum ?w) (avg ?w)", "[?e :name ?n] [?e :weight ?w]", "?w"},
    {":find (count ?e) (sum ?w) (avg ?a)", "[?e :weight ?w] [?e :age ?a]", "?a"},
    {":find ?a (count ?e) (avg ?s)", "[?e :age ?a] [?e :score ?s]", "?s"},
    {":find ?n ?a (count ?e)", "[?e :name ?n] [?e :age ?a]", "?a"},
    {":find ?e (sum ?f) (count ?f)", "[?e :name ?n] [?e :follows ?f]", "?f"},
    {":find ?n (count ?e) (sum ?b)", "[?e :name ?n] [?e :big ?b]", "?b"},
    {":find ?n (count ?e) (sum ?k)", "[?e :name ?n] [?e :nick ?k]", "?k"},
    {":find ?n (count ?e) (avg ?k)", "[?e :name ?n] [?e :nick ?k]", "?k"},
    {":find ?n (sum ?r) (avg ?w)", "[?e :rank ?r] [?e :name ?n] [?e :weight ?w]", "?w"},
    {":find ?n (sum ?r) (count ?e)", "[?e :name ?n] [?e :rank ?r]", "?r"},
    {":find ?n (avg ?a)", "[?e :name ?n] [?e :age ?a]", "?a"},
    {":find ?n (count ?e) (count ?f)", "[?e :name ?n] [?e :follows ?f]", "?f"},
    {":find ?n (sum ?w) :with ?e", "[?e :name ?n] [?e :weight ?w]", "?w"},
    {":find ?n (count ?e) (min ?a)", "[?e :name ?n] [?e :age ?a]", "?a"},
    {":find ?k (count ?e) (sum ?a)", "[?e :nick ?k] [?e :age ?a]", "?a"},
    // One pattern, its matches folded over the one input row.
    {":find ?a (count ?e)", "[?e :age ?a]", "?e"},
    {":find ?a (count ?e) (sum ?e)", "[?e :age ?a]", "?e"},
    {":find (count ?e) (avg ?w)", "[?e :weight ?w]", "?w"},
    {":find (avg ?w) (count ?e)", "[?e :weight ?w]", "?w"},
    // Plain finds, a constant in either pattern.
    {":find ?e ?n ?a", "[?e :name ?n] [?e :age ?a]", "?a"},
    {":find ?a ?n", "[?e :name ?n] [?e :age ?a]", "?a"},
    {":find ?e ?a", "[?e :name \"Ivan\"] [?e :age ?a]", "?a"},
    {":find ?e ?n", "[?e :name ?n] [?e :age 25]", "?e"},
    // Several matches of one entity before the join, or several joined to each row.
    {":find ?e ?f ?a", "[?e :follows ?f] [?e :age ?a]", "?a"},
    {":find ?n (count ?f)", "[?e :name ?n] [?e :follows ?f]", "?f"},
    // The entity bound by a value, or the value bound before.
    {":find ?e ?n", "[?x :follows ?e] [?e :name ?n]", "?n"},
    {":find ?e ?n", "[?e :name ?n] [?e :nick ?n]", "?e"},
    // Patterns that are no attribute join of the entity.
    {":find ?e ?x", "[?e :name ?n] [?x :nick ?n]", "?x"},
    {":find ?e ?v", "[?e :name \"Anna\"] [?e _ ?v]", "?v"},
};

std::string query_of(const Case& c, bool made) {
  std::string q = std::string("[") + c.find + " :where " + c.patterns;
  if (made) q += std::string(" [(identity ") + c.copied + ") ?copy]";
  return q + "]";
}

TEST(PatternPairs, EndingInTwoPatternsGivesWhatMadeRowsGive) {
  auto db = people();
  for (const Case& c : kCases) {
    SCOPED_TRACE(query_of(c, false));
    const Outcome direct = run_text(db, query_of(c, false), {});
    const Outcome made = run_text(db, query_of(c, true), {});
    EXPECT_EQ(direct.text, made.text);
    EXPECT_EQ(direct.scanned, made.scanned);
  }
}

TEST(PatternPairs, FuelAndRowBoundsEndTheRunAtTheSamePlace) {
  auto db = people();
  for (const Case& c : kCases) {
    SCOPED_TRACE(query_of(c, false));
    const std::uint64_t scanned = run_text(db, query_of(c, false), {}).scanned;
    for (std::uint64_t fuel : {std::uint64_t{0}, std::uint64_t{1}, scanned / 2, scanned - 1,
                               scanned, scanned + 1}) {
      SCOPED_TRACE("fuel " + std::to_string(fuel));
      const Outcome direct = run_text(db, query_of(c, false), {.fuel = fuel});
      const Outcome made = run_text(db, query_of(c, true), {.fuel = fuel});
      EXPECT_EQ(direct.text, made.text);
    }
    for (std::uint64_t limit : {0, 1, 5, 30, 59, 60, 61, 200}) {
      SCOPED_TRACE("row limit " + std::to_string(limit));
      const Outcome direct = run_text(db, query_of(c, false), {.row_limit = limit});
      const Outcome made = run_text(db, query_of(c, true), {.row_limit = limit});
      EXPECT_EQ(direct.text, made.text);
    }
  }
}

TEST(PatternPairs, AStoppedRunEndsStopped) {
  auto db = people();
  std::stop_source stop;
  stop.request_stop();
  for (const Case& c : kCases) {
    SCOPED_TRACE(query_of(c, false));
    EXPECT_EQ(run_text(db, query_of(c, false), {.stop = stop.get_token()}).text,
              "error: " + QueryError::stopped().message());
  }
}

}  // namespace
}  // namespace velsar::query
