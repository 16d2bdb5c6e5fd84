// Answers that do not depend on the index a scan reads, and runs whose memory stays bounded:
// hostile inputs, cross products and joins end with the bound's error instead of taking the
// machine's memory.
#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "query/eval/stack_guard.hpp"
#include "query/parse/parser.hpp"
#include "query/run.hpp"
#include "run_fixture.hpp"
#include "tests/cpp/support/edn_text.hpp"

namespace velsar::query {
namespace {

using namespace support;
using core::ValueType;

// :l/long Long, :l/ref Ref, :l/inst Instant (each indexed when `indexed`), :l/loose known only
// as an ident, so its values are of any kind. Entities 1 to 9 hold small numbers of each kind.
std::shared_ptr<const db::Db> mixed(bool indexed) {
  std::vector<core::Datom> datoms;
  for (core::EntityId e = 1; e <= 9; ++e) {
    const auto n = static_cast<std::int64_t>(e);
    datoms.push_back(fact(e, 20, Value::of_long((n * 5) % 11)));
    datoms.push_back(fact(e, 21, Value::of_ref(static_cast<core::EntityId>((n * 4) % 10))));
    datoms.push_back(fact(e, 22, Value::of_instant((n * 3) % 10)));
    switch (e % 3) {
      case 0: datoms.push_back(fact(e, 23, Value::of_long(n % 5 + 3))); break;
      case 1: datoms.push_back(fact(e, 23, Value::of_ref(static_cast<core::EntityId>(n % 5 + 3)))); break;
      default: datoms.push_back(fact(e, 23, Value::of_instant(n % 5 + 3))); break;
    }
  }
  // A Long attribute holding its own entity's number, so [?e :l/long ?e] matches.
  datoms.push_back(fact(5, 20, Value::of_long(5)));
  return make_db({{20, "l/long", ValueType::Long, true, false, indexed},
                  {21, "l/ref", ValueType::Ref, true, false, indexed},
                  {22, "l/inst", ValueType::Instant, true, false, indexed},
                  {23, "l/loose", ValueType::Long, true, false, false, false}},
                 std::move(datoms));
}

// The result rows, each printed, as a set: rows that print alike (a Ref and a Long of one
// number) count once, since which of the two a variable holds may follow the clause order.
std::set<std::string> answer(const std::shared_ptr<const db::Db>& db, const std::string& query,
                             RunOptions options = {}) {
  auto parsed = parse_query(edn(query));
  if (!parsed) return {"parse error: " + parsed.error().message()};
  const std::vector<QInput> inputs = {QInput::db(db)};
  auto r = run(*parsed, inputs, std::move(options));
  if (!r) return {"error: " + r.error().message()};
  std::set<std::string> rows;
  for (const core::Edn& row : r->result.items()) rows.insert(printed(row));
  return rows;
}

std::string query_of(const std::vector<std::string>& find, const std::vector<std::string>& where) {
  std::string q = "[:find";
  for (const auto& v : find) q += " " + v;
  q += " :where";
  for (const auto& c : where) q += " " + c;
  return q + "]";
}

std::string rows_of(const std::set<std::string>& rows) {
  std::string out;
  for (const auto& r : rows) out += r + " ";
  return out;
}

// The faults that were found: each pair must give the same answer.
TEST(SameAnswer, WhateverTheIndex) {
  struct Case {
    const char* label;
    std::string first, second;
  };
  const std::vector<Case> cases = {
      {"a Long against a Ref attribute with the entity open and bound",
       "[:find ?e :where [?e :l/ref 8]]",
       "[:find ?e :where [?x :l/ref 8] [?e :l/ref 8] [(= ?x ?e)]]"},
      {"a variable in E and V, once and twice", "[:find ?e :where [?e :l/long ?e]]",
       "[:find ?e :where [?e :l/long ?e] [?e :l/long ?e]]"},
      {"a Ref-valued variable against a Long attribute, entity bound",
       "[:find ?e ?x :where [?x :l/ref ?e] [?e :l/long ?v] [(= ?v 5)]]",
       "[:find ?e ?x :where [?x :l/ref ?e] [?e :l/long 5]]"},
  };
  for (bool indexed : {false, true}) {
    const auto db = mixed(indexed);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (indexed ? ", indexed" : ""));
      EXPECT_EQ(rows_of(answer(db, c.first)), rows_of(answer(db, c.second)));
    }
  }
  // An instant against a Long attribute matches whether or not the attribute is indexed.
  const std::string inst = "[:find ?e :where [?e :l/long #inst 5]]";
  EXPECT_EQ(rows_of(answer(mixed(false), inst)), rows_of(answer(mixed(true), inst)));
  EXPECT_FALSE(answer(mixed(true), inst).empty());
  // A Ref value with the attribute open finds Long values of its number too (:l/long is 20).
  const std::set<std::string> by_ref = answer(mixed(false), "[:find ?e ?a :where [?e ?a #eid 5]]");
  EXPECT_TRUE(by_ref.contains("[1 20]") && by_ref.contains("[5 20]")) << rows_of(by_ref);
}

// Random queries over attributes of each numeric kind, run with their patterns in every order,
// each pattern repeated, and with the attributes indexed: all answers equal.
TEST(SameAnswer, MetamorphicOverOrderRepetitionAndIndexes) {
  const std::vector<std::string> es = {"?e", "?f", "3", "#eid 4", "[:l/long 0]"};
  const std::vector<std::string> as = {":l/long", ":l/ref", ":l/inst", ":l/loose", "?a"};
  const std::vector<std::string> vs = {"?v",    "?e",        "?f",      "5",
                                       "3",     "#inst 5",   "#eid 3",  "#inst 3",
                                       "?w",    "_"};
  const auto plain = mixed(false);
  const auto indexed = mixed(true);
  std::mt19937 rng(23);
  auto pick = [&rng](const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
  };
  int nonempty = 0;
  for (int q = 0; q < 400; ++q) {
    const std::size_t n = std::uniform_int_distribution<std::size_t>(1, 3)(rng);
    std::vector<std::string> where;
    std::set<std::string> vars;
    for (std::size_t i = 0; i < n; ++i) {
      const std::string e = pick(es), a = pick(as), v = pick(vs);
      for (const std::string& t : {e, a, v}) {
        if (t[0] == '?') vars.insert(t);
      }
      where.push_back("[" + e + " " + a + " " + v + "]");
    }
    if (vars.empty()) continue;
    const std::vector<std::string> find(vars.begin(), vars.end());
    const std::string base = query_of(find, where);
    const std::set<std::string> expected = answer(plain, base);
    SCOPED_TRACE(base);
    ASSERT_FALSE(rows_of(expected).starts_with("error")) << rows_of(expected);
    if (!expected.empty()) ++nonempty;
    EXPECT_EQ(rows_of(answer(indexed, base)), rows_of(expected)) << "indexed";
    std::vector<std::string> twice;
    for (const auto& c : where) twice.insert(twice.end(), {c, c});
    EXPECT_EQ(rows_of(answer(plain, query_of(find, twice))), rows_of(expected)) << "repeated";
    std::vector<std::string> order = where;
    std::sort(order.begin(), order.end());
    do {
      EXPECT_EQ(rows_of(answer(plain, query_of(find, order))), rows_of(expected))
          << query_of(find, order);
      EXPECT_EQ(rows_of(answer(indexed, query_of(find, order))), rows_of(expected))
          << "indexed " << query_of(find, order);
    } while (std::next_permutation(order.begin(), order.end()));
  }
  EXPECT_GT(nonempty, 100);  // the queries find something, so the comparisons mean something
}

// A database of `n` entities each with one :b/x value.
std::shared_ptr<const db::Db> wide(int n) {
  std::vector<core::Datom> datoms;
  datoms.reserve(static_cast<std::size_t>(n));
  for (int i = 1; i <= n; ++i) {
    datoms.push_back(fact(static_cast<core::EntityId>(i), 30, Value::of_long(i)));
  }
  return make_db({{30, "b/x", ValueType::Long}}, std::move(datoms));
}

std::string numbers(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += std::to_string(i) + " ";
  return out + "]";
}

// The hostile cases: each ends with the bound's error, quickly and in little memory. The
// inputs are refused before their product is built, so they need no smaller bound than the
// default; the others stop once the bound is passed, so they run with a bound of a million rows
// to keep the memory they reach small.
TEST(BoundedMemory, CrossProductsStopAtTheBound) {
  const auto db = wide(20'000);
  const std::string many = numbers(20'000);
  struct Case {
    const char* label;
    std::string query;
    std::vector<std::string> inputs;
    std::optional<std::uint64_t> fuel, row_limit;
    std::string expected;
  };
  const std::string at_default =
      "unsupported: query holds more than " + std::to_string(default_row_limit()) + " rows";
  const std::string at_million = "unsupported: query holds more than 1000000 rows";
  const std::vector<Case> cases = {
      {"two collection inputs", "[:find ?a ?b :in $ [?a ...] [?b ...] :where [(< ?a ?b)]]",
       {many, many}, 1000, std::nullopt, at_default},
      {"two ground vectors",
       "[:find ?a ?b :where [(ground " + many + ") [?a ...]] [(ground " + many +
           ") [?b ...]] [(< ?a ?b)]]",
       {}, 1000, 1'000'000, at_million},
      {"a cross product of two patterns",
       "[:find ?a ?b :where [?a :b/x ?x] [?b :b/x ?y] [(< ?x ?y)]]", {}, std::nullopt,
       1'000'000, at_million},
      {"within the bound the same query runs",
       "[:find (count ?a) . :in $ [?a ...] [?b ...] :where [(< ?a ?b)]]",
       {"[1 2 3]", "[2 3 4]"}, std::nullopt, 9, "3"},
      {"one past the bound", "[:find ?a ?b :in $ [?a ...] [?b ...]]", {"[1 2 3]", "[2 3 4]"},
       std::nullopt, 8, "unsupported: query holds more than 8 rows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto parsed = parse_query(edn(c.query));
    ASSERT_TRUE(parsed) << parsed.error().message();
    std::vector<QInput> inputs = {QInput::db(db)};
    for (const auto& i : c.inputs) inputs.push_back(QInput::edn(edn(i)));
    RunOptions options;
    options.fuel = c.fuel;
    options.row_limit = c.row_limit;
    auto r = run(*parsed, inputs, std::move(options));
    EXPECT_EQ(r ? printed(r->result) : "error: " + r.error().message(),
              c.expected.starts_with("unsupported") ? "error: " + c.expected : c.expected);
    if (!r) {
      EXPECT_EQ(r.error().kind(), QueryErrorKind::Unsupported);
    }
  }
}

// `n` entities each referring to every other through :x/f (a dense cycle), or to the next one
// only (a chain).
std::shared_ptr<const db::Db> linked(int n, bool dense) {
  std::vector<core::Datom> datoms;
  for (int e = 1; e <= n; ++e) {
    for (int f = 1; f <= n; ++f) {
      if (f != e && (dense || f == e + 1)) {
        datoms.push_back(fact(static_cast<core::EntityId>(e), 40,
                              Value::of_ref(static_cast<core::EntityId>(f))));
      }
    }
  }
  return make_db({{40, "x/f", ValueType::Ref, true}}, std::move(datoms));
}

std::string pulled(const std::shared_ptr<const db::Db>& db, std::optional<std::uint64_t> limit) {
  auto parsed = parse_query(edn("[:find (pull ?e [{:x/f ...}]) . :in $ ?e]"));
  if (!parsed) return "parse error";
  const std::vector<QInput> inputs = {QInput::db(db), QInput::edn(core::Edn::long_(1))};
  RunOptions options;
  options.row_limit = limit;
  auto r = run(*parsed, inputs, std::move(options));
  return r ? printed(r->result).substr(0, 40) : "error: " + r.error().message();
}

// A recursive pull over a dense cycle grows factorially with the entities; it stops at the
// bound on the entries of one pull result.
TEST(BoundedMemory, RecursivePullOverADenseCycleStopsAtTheBound) {
  const std::string refused = "error: unsupported: pull result holds more than 1000000 entries";
  EXPECT_EQ(pulled(linked(10, true), 1'000'000), refused);
  EXPECT_EQ(pulled(linked(11, true), 1'000'000), refused);
  // A small cycle stays well inside the default bound and is pulled whole.
  EXPECT_EQ(pulled(linked(4, true), std::nullopt).substr(0, 8), "{:x/f [{");
}

// Pull recursion checks the stack left like clause nesting does: on a thread with a small stack
// a deep pull fails with an error instead of overflowing it; with room it completes.
TEST(BoundedMemory, DeepPullOnASmallStackFailsCleanly) {
  const auto chain = linked(120, false);  // 239 levels: within the nesting bound
  std::string small, large;
  ASSERT_TRUE(run_with_stack(64 * 1024, [&] { small = pulled(chain, std::nullopt); }));
  ASSERT_TRUE(run_with_stack(16 * 1024 * 1024, [&] { large = pulled(chain, std::nullopt); }));
  EXPECT_EQ(small, "error: unsupported: pull nests deeper than the stack allows");
  EXPECT_EQ(large.substr(0, 8), "{:x/f [{");
}

TEST(BoundedMemory, TheDefaultBoundLeavesRoomForLargeResults) {
  // Half the machine's memory in rows of a generous size: never below a million rows.
  EXPECT_GE(default_row_limit(), 1'000'000u);
}

}  // namespace
}  // namespace velsar::query
