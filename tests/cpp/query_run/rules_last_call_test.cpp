// A rule call evaluated last in a query's :where writes the run's tuples from its answers instead
// of making the joined rows. Each query here is also run with a comparison after the call, which
// makes the rows be made and projected: both must come to the same result, or the same error,
// under every fuel budget and row limit around what the query needs.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "query/parse/parser.hpp"
#include "query/run.hpp"
#include "run_fixture.hpp"
#include "tests/cpp/support/edn_text.hpp"

namespace velsar::query {
namespace {

using namespace support;
using core::ValueType;

// :p/name Str, :p/friend Ref many, :p/sex Keyword (:female or :male).
std::shared_ptr<const db::Db> people() {
  struct Person {
    core::EntityId e;
    const char* name;
    std::uint64_t sex;  // 0 :female, 1 :male
    std::vector<core::EntityId> friends;
  };
  const std::vector<Person> persons = {
      {1, "ann", 0, {2}}, {2, "bob", 1, {3}}, {3, "cy", 1, {}}, {4, "ann", 0, {}}};
  std::vector<core::Datom> datoms;
  for (const Person& p : persons) {
    datoms.push_back(fact(p.e, 10, Value::of_str(p.name)));
    for (core::EntityId f : p.friends) datoms.push_back(fact(p.e, 12, Value::of_ref(f)));
    datoms.push_back(fact(p.e, 13, Value::of_keyword(p.sex)));
  }
  return make_db({{10, "p/name", ValueType::Str},
                  {12, "p/friend", ValueType::Ref, true},
                  {13, "p/sex", ValueType::Keyword}},
                 std::move(datoms), {"female", "male"});
}

constexpr const char* kRules =
    "[[(reach ?a ?b) [?a :p/friend ?b]]"
    " [(reach ?a ?b) [?a :p/friend ?x] (reach ?x ?b)]"
    " [(namesake ?a ?b) [?a :p/name ?n] [?b :p/name ?n]]"
    " [(sexed ?s ?e) [?e :p/sex ?s]]"
    " [(named ?e ?n) [?e :p/name ?n]]]";

std::string result_of(const std::string& query, const std::vector<QInput>& inputs,
                      RunOptions options) {
  auto parsed = parse_query(edn(query));
  if (!parsed) return "parse error: " + parsed.error().message();
  auto r = run(*parsed, inputs, std::move(options));
  return r ? printed(r->result) : "error: " + r.error().message();
}

TEST(RulesLastCall, WritesWhatItsRowsWouldProject) {
  const auto db = people();
  struct Case {
    const char* label;
    const char* where;  // the :find to :where part, then the clauses ending with the call
    std::vector<QInput> extra;
    const char* want;
    const char* then;  // a comparison on the call's variables, placed after it
  };
  const std::vector<Case> cases = {
      {"recursive, from a constant", "[:find ?b :in $ % :where (reach 1 ?b)", {}, "[[2] [3]]",
       "[(= ?b ?b)]"},
      {"a call's variable found twice", "[:find ?b ?b :in $ % :where (reach 1 ?b)", {},
       "[[2 2] [3 3]]", "[(= ?b ?b)]"},
      {"a row's variable found twice",
       "[:find ?a ?b ?a :in $ % :where [?a :p/name \"ann\"] (reach ?a ?b)", {},
       "[[1 2 1] [1 3 1]]", "[(= ?b ?b)]"},
      {":with", "[:find ?n :with ?b :in $ % :where [?a :p/name ?n] (reach ?a ?b)", {},
       "[[\"ann\"] [\"ann\"] [\"bob\"]]", "[(= ?b ?b)]"},
      {"aggregates by group",
       "[:find ?n (count ?b) (max ?b) :in $ % :where [?a :p/name ?n] (reach ?a ?b)", {},
       "[[\"ann\" 2 3] [\"bob\" 1 3]]", "[(= ?b ?b)]"},
      {"binds nothing new", "[:find ?a :in $ % :where [?a :p/name _] (reach ?a 3)", {},
       "[[1] [2]]", "[(= ?a ?a)]"},
      {"binds nothing new, rows from a relation", "[:find ?a ?b :in $ % [[?a ?b]] :where (reach ?a ?b)",
       {QInput::edn(edn("[[1 3] [3 1] [1 2] [2 3]]"))}, "[[1 2] [1 3] [2 3]]",
       "[(= ?a ?a)]"},
      {"a variable repeated among the arguments",
       "[:find ?x :in $ % :where (namesake ?x ?x)", {}, "[[1] [2] [3] [4]]",
       "[(= ?x ?x)]"},
      {"a variable repeated, one bound by the row",
       "[:find ?x ?y :in $ % :where [?x :p/name \"ann\"] (namesake ?x ?y)", {},
       "[[1 1] [1 4] [4 1] [4 4]]", "[(= ?y ?y)]"},
      {"many calls, many answers each",
       "[:find ?s ?e :in $ % [?s ...] :where (sexed ?s ?e)",
       {QInput::edn(edn("[:female :male :none]"))}, "[[:female 1] [:female 4] [:male 2] [:male 3]]",
       "[(= ?e ?e)]"},
      {"values that are no entity", "[:find ?n ?e :in $ % :where (named ?e ?n)", {},
       "[[\"ann\" 1] [\"ann\" 4] [\"bob\" 2] [\"cy\" 3]]", "[(= ?n ?n)]"},
      {"pull in find", "[:find (pull ?b [:p/name]) :in $ % :where (reach 1 ?b)", {},
       "[[{:p/name \"bob\"}] [{:p/name \"cy\"}]]", "[(= ?b ?b)]"},
      {"empty result", "[:find ?b :in $ % :where (reach 3 ?b)", {}, "[]", "[(= ?b ?b)]"},
      {"empty aggregate", "[:find (count ?b) . :in $ % :where (reach 3 ?b)", {}, "nil",
       "[(= ?b ?b)]"},
      {"a find variable left unbound",
       "[:find ?b ?y :in $ % :where (not [3 :p/friend ?y]) (reach 1 ?b)", {}, "error: unbound variable ?y",
       "[(= ?b ?b)]"},
      {"unknown rule", "[:find ?b :in $ % :where (nowhere 1 ?b)", {},
       "error: unsupported: unknown rule nowhere", "[(= ?b ?b)]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<QInput> inputs{QInput::db(db), QInput::edn(edn(kRules))};
    inputs.insert(inputs.end(), c.extra.begin(), c.extra.end());
    const std::string last = std::string(c.where) + "]";
    const std::string rows_kept = std::string(c.where) + " " + c.then + "]";
    EXPECT_EQ(result_of(last, inputs, {}), c.want);
    // Fuel and row limits from none to more than any of these queries needs: the first bound
    // reached, and so the error, is the same whichever way the tuples are made.
    for (std::uint64_t fuel = 0; fuel <= 40; ++fuel) {
      SCOPED_TRACE("fuel " + std::to_string(fuel));
      EXPECT_EQ(result_of(last, inputs, {.fuel = fuel}),
                result_of(rows_kept, inputs, {.fuel = fuel}));
    }
    for (std::uint64_t limit = 1; limit <= 6; ++limit) {
      SCOPED_TRACE("row limit " + std::to_string(limit));
      EXPECT_EQ(result_of(last, inputs, {.row_limit = limit}),
                result_of(rows_kept, inputs, {.row_limit = limit}));
    }
  }
}

// Answers that reach the root twice through its links (here each pair through both
// definitions) are written once each as far as the result and the rows' charge tell: a limit
// between the distinct joined rows and the tuples the links give passes, as it does when the
// rows are made.
TEST(RulesLastCall, AnswersTheLinksGiveTwiceCountOnce) {
  const auto db = make_db({{12, "p/friend", ValueType::Ref, true}},
                          {fact(1, 12, Value::of_ref(2)), fact(2, 12, Value::of_ref(1))});
  const std::vector<QInput> inputs{
      QInput::db(db),
      QInput::edn(edn("[[(pair ?a ?b) [?a :p/friend ?b]]"
                      " [(either ?a ?b) (pair ?a ?b)] [(either ?a ?b) (pair ?b ?a)]]"))};
  struct Case {
    const char* query;
    const char* rows_kept;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"[:find ?x ?y :in $ % :where (either ?x ?y)]",
       "[:find ?x ?y :in $ % :where (either ?x ?y) [(= ?x ?x)]]", "[[1 2] [2 1]]"},
      {"[:find (count ?y) . :with ?x :in $ % :where (either ?x ?y)]",
       "[:find (count ?y) . :with ?x :in $ % :where (either ?x ?y) [(= ?x ?x)]]", "2"},
      {"[:find ?y :in $ % :where (either 1 ?y)]",
       "[:find ?y :in $ % :where (either 1 ?y) [(= ?y ?y)]]", "[[2]]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(result_of(c.query, inputs, {}), c.want);
    for (std::uint64_t limit = 1; limit <= 5; ++limit) {
      SCOPED_TRACE("row limit " + std::to_string(limit));
      EXPECT_EQ(result_of(c.query, inputs, {.row_limit = limit}),
                result_of(c.rows_kept, inputs, {.row_limit = limit}));
    }
  }
  // Two calls, two distinct rows, four tuples through the links.
  EXPECT_EQ(result_of(cases[0].query, inputs, {.row_limit = 2}), "[[1 2] [2 1]]");
}

// Past the row limit after the second row's answers, the third row's call still runs, and its
// failure comes before the limit's, as when the rows are made.
TEST(RulesLastCall, LaterCallsFailBeforeTheRowCharge) {
  const auto db = people();
  const std::vector<QInput> inputs{QInput::db(db), QInput::edn(edn(kRules)),
                                   QInput::edn(edn("[[:female 1] [:female 2] [:male 3]]"))};
  const char* query = "[:find ?s ?e :in $ % [[?s ?x]] :where (sexed ?s ?e)]";
  const char* rows_kept = "[:find ?s ?e :in $ % [[?s ?x]] :where (sexed ?s ?e) [(= ?e ?e)]]";
  EXPECT_EQ(result_of(query, inputs, {.row_limit = 3}),
            "error: unsupported: query holds more than 3 rows");
  bool met_fuel = false;
  for (std::uint64_t fuel = 0; fuel <= 30; ++fuel) {
    SCOPED_TRACE("fuel " + std::to_string(fuel));
    const std::string got = result_of(query, inputs, {.fuel = fuel, .row_limit = 3});
    EXPECT_EQ(got, result_of(rows_kept, inputs, {.fuel = fuel, .row_limit = 3}));
    met_fuel = met_fuel || got == "error: query fuel exhausted";
  }
  EXPECT_TRUE(met_fuel);
}

}  // namespace
}  // namespace velsar::query
