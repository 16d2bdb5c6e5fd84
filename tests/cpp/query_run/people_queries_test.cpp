// The queries of the query benchmark, end to end (parse, run, pull) over a small version of its
// people data, with exact results.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "query/parse/parser.hpp"
#include "query/pull/pull.hpp"
#include "query/run.hpp"
#include "run_fixture.hpp"
#include "tests/cpp/support/edn_text.hpp"

namespace velsar::query {
namespace {

using namespace support;
using core::ValueType;

// Attribute ids sit far above the person ids 1 to 6, so a fact's entity is not mistaken for an
// attribute. Queries use the names paired with these ids in the schema given to make_db.
constexpr core::EntityId kName = 1'000'001, kLastName = 1'000'002, kSex = 1'000'003,
                         kAge = 1'000'004, kSalary = 1'000'005, kFollows = 1'000'006;

// The rows in small_people are brace-initialised by position, so reordering these fields means
// reordering every row. Each id in follows becomes a fact of its own.
struct Person {
  core::EntityId id;
  const char* name;
  const char* last_name;
  std::uint64_t sex;  // 0 :male, 1 :female
  std::int64_t age;
  std::int64_t salary;
  std::vector<core::EntityId> follows;
};

// The benchmark's layout: attributes without namespace, none indexed, :follows many refs.
std::shared_ptr<const db::Db> small_people() {
  // The expected results lean on details here: 1 follows 3 and 3 follows 1, which closes a cycle;
  // 6 follows only itself; 5 follows nobody; and the salaries 50000 and 50001 lie on either side
  // of the bound in the salary queries.
  const std::vector<Person> people = {
      {1, "Ivan", "Petrov", 0, 30, 60000, {2, 3}},
      {2, "Ivan", "Sidorov", 1, 25, 40000, {4}},
      {3, "Oleg", "Ivanov", 0, 40, 50000, {1}},
      {4, "Ivan", "Kuznetsov", 0, 50, 70000, {5}},
      {5, "Anna", "Petrova", 1, 35, 50001, {}},
      {6, "Ivan", "Orlov", 0, 30, 10000, {6}},
  };
  std::vector<core::Datom> datoms;
  for (const Person& p : people) {
    datoms.push_back(fact(p.id, kName, Value::of_str(p.name)));
    datoms.push_back(fact(p.id, kLastName, Value::of_str(p.last_name)));
    datoms.push_back(fact(p.id, kSex, Value::of_keyword(p.sex)));
    datoms.push_back(fact(p.id, kAge, Value::of_long(p.age)));
    datoms.push_back(fact(p.id, kSalary, Value::of_long(p.salary)));
    // An empty list adds no fact at all, which is why the pull of person 5 has no :follows key
    // rather than an empty one.
    for (core::EntityId f : p.follows) datoms.push_back(fact(p.id, kFollows, Value::of_ref(f)));
  }
  // The keyword list at the end must keep this order, since a person's sex is stored as a position
  // in it: 0 is male and 1 is female.
  return make_db(
      {
          {kName, "name", ValueType::Str},
          {kLastName, "last-name", ValueType::Str},
          {kSex, "sex", ValueType::Keyword},
          {kAge, "age", ValueType::Long},
          {kSalary, "salary", ValueType::Long},
          {kFollows, "follows", ValueType::Ref, true},
      },
      std::move(datoms), {"male", "female"});
}

// Two rules share one head: the first gives direct follows, the second extends them recursively.
// From 2 the first gives 4, the second goes on through 4 to 5, and it ends there because 5 follows
// nobody.
const char* kReachRules =
    "[[(reach ?a ?b) [?a :follows ?b]]"
    " [(reach ?a ?b) [?a :follows ?x] (reach ?x ?b)]]";

TEST(PeopleQueries, EachBenchmarkQueryGivesItsExactResult) {
  auto db = small_people();
  struct Case {
    const char* label;
    const char* query;
    std::vector<const char*> inputs;
    const char* want;
  };
  // The average for Ivan is (30 + 25 + 50 + 30) / 4 = 33.75. Averages of a single age are still
  // doubles, as in 35.0.
  const std::vector<Case> cases = {
      {"q1", "[:find ?e :where [?e :name \"Ivan\"]]", {}, "[[1] [2] [4] [6]]"},
      {"q2", "[:find ?e ?a :where [?e :name \"Ivan\"] [?e :age ?a]]", {},
       "[[1 30] [2 25] [4 50] [6 30]]"},
      {"q3", "[:find ?e ?a :where [?e :name \"Ivan\"] [?e :age ?a] [?e :sex :male]]", {},
       "[[1 30] [4 50] [6 30]]"},
      {"q4",
       "[:find ?e ?l ?a :where [?e :name \"Ivan\"] [?e :last-name ?l] [?e :age ?a] "
       "[?e :sex :male]]",
       {}, "[[1 \"Petrov\" 30] [4 \"Kuznetsov\" 50] [6 \"Orlov\" 30]]"},
      {"qpred1", "[:find ?e ?s :where [?e :salary ?s] [(> ?s 50000)]]", {},
       "[[1 60000] [4 70000] [5 50001]]"},
      {"qpred2", "[:find ?e ?s :in $ ?min_s :where [?e :salary ?s] [(> ?s ?min_s)]]", {"50000"},
       "[[1 60000] [4 70000] [5 50001]]"},
      {"agg", "[:find ?n (count ?e) (avg ?a) :where [?e :name ?n] [?e :age ?a]]", {},
       "[[\"Anna\" 1 35.0] [\"Ivan\" 4 33.75] [\"Oleg\" 1 40.0]]"},
      {"reach from 1, through a cycle", "[:find ?b :in $ % :where (reach 1 ?b)]", {kReachRules},
       "[[1] [2] [3] [4] [5]]"},
      {"reach from 2", "[:find ?b :in $ % :where (reach 2 ?b)]", {kReachRules}, "[[4] [5]]"},
      {"reach from a self-follower", "[:find ?b :in $ % :where (reach 6 ?b)]", {kReachRules},
       "[[6]]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto parsed = parse_query(edn(c.query));
    ASSERT_TRUE(parsed) << parsed.error().message();
    // Inputs go by position: the database comes first for $, then the case's own texts, read as
    // EDN, for ?min_s or the rules in %.
    std::vector<QInput> inputs{QInput::db(db)};
    for (const char* x : c.inputs) inputs.push_back(QInput::edn(edn(x)));
    auto r = run(*parsed, inputs);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(printed(r->result), c.want);
  }
}

TEST(PeopleQueries, PullOfEachPerson) {
  auto db = small_people();
  const Edn pattern = edn("[:name :age {:follows [:name]}]");
  const std::vector<std::string> want = {
      "{:age 30, :follows [{:name \"Ivan\"} {:name \"Oleg\"}], :name \"Ivan\"}",
      "{:age 25, :follows [{:name \"Ivan\"}], :name \"Ivan\"}",
      "{:age 40, :follows [{:name \"Ivan\"}], :name \"Oleg\"}",
      "{:age 50, :follows [{:name \"Anna\"}], :name \"Ivan\"}",
      "{:age 35, :name \"Anna\"}",
      // Following itself, the person is already on the pull path.
      "{:age 30, :follows [{:db/id 6}], :name \"Ivan\"}",
      "nil",
  };
  // Id 7 has no facts, so the last round checks that pulling an unknown entity gives nil. The list
  // above needs one entry for each id, in id order.
  for (core::EntityId e = 1; e <= 7; ++e) {
    SCOPED_TRACE(e);
    auto r = pull(*db, pattern, e);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(printed(*r), want[e - 1]);
  }
}

}  // namespace
}  // namespace velsar::query
