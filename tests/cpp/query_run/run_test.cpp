/*
 * Runs query texts over small in-memory databases and compares the printed result, or "error: "
 * and the message, with an expected string. A text goes through `edn` and `parse_query` to `run`,
 * with its inputs given in the order of the query's `:in`. Tables of cases go through `check`,
 * single queries through `RunTest::ran`, and tests of fuel and scan counts call `run` directly.
 * The expected strings are compared whole, so they fix the order of rows as well as their content.
 * Many of them are worked out from the datoms of `people()`, so a changed datom there also changes
 * results, sums and scan counts here.
 */
#include "query/run.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "query/parse/parser.hpp"
#include "run_fixture.hpp"
#include "tests/cpp/support/edn_text.hpp"

namespace velsar::query {
namespace {

using namespace support;
using core::ValueType;

// :p/name Str, :p/age Long, :p/friend Ref many, :p/sex Keyword.
// 1 ann 30 :female, friend 2; 2 bob 40 :male, friend 3; 3 cy 30 :male; 4 ann 25 :female.
std::shared_ptr<const db::Db> people() {
  // These numbers are positions in the keyword list passed last to `make_db`. Reordering that list
  // without changing the ids here would swap :female and :male in the results.
  auto kw_id = [](std::uint64_t id) { return Value::of_keyword(id); };  // 0 :female, 1 :male
  // The repeats matter: entities 1 and 4 share the name "ann", and 1 and 3 share the age 30, so
  // tests can tell distinct values from one value per entity. Each of the four entities has
  // exactly one name and one age, which is why a scan of either attribute reads 4 datoms. Entities
  // 3 and 4 have no friend.
  return make_db(
      {
          {10, "p/name", ValueType::Str},
          {11, "p/age", ValueType::Long},
          {12, "p/friend", ValueType::Ref, true},
          {13, "p/sex", ValueType::Keyword},
      },
      {
          fact(1, 10, Value::of_str("ann")), fact(1, 11, Value::of_long(30)),
          fact(1, 12, Value::of_ref(2)),     fact(1, 13, kw_id(0)),
          fact(2, 10, Value::of_str("bob")), fact(2, 11, Value::of_long(40)),
          fact(2, 12, Value::of_ref(3)),     fact(2, 13, kw_id(1)),
          fact(3, 10, Value::of_str("cy")),  fact(3, 11, Value::of_long(30)),
          fact(3, 13, kw_id(1)),
          fact(4, 10, Value::of_str("ann")), fact(4, 11, Value::of_long(25)),
          fact(4, 13, kw_id(0)),
      },
      {"female", "male"});
}

// GoogleTest builds a new fixture object for each test, so each test starts from its own
// `people()` database. `ran` is static and takes its inputs as an argument, so a test can also run
// a query over another database or over none.
class RunTest : public ::testing::Test {
 protected:
  std::shared_ptr<const db::Db> db = people();

  QInput the_db() const { return QInput::db(db); }
  // The same kind of input serves for scalars, tuples, collections, relations and rule sets; the
  // `:in` specification at its position decides how the value is read.
  static QInput in(std::string_view text) { return QInput::edn(edn(text)); }

  // The printed result, or "error: " and the message.
  static std::string ran(std::string_view query, const std::vector<QInput>& inputs,
                         RunOptions options = {}) {
    auto parsed = parse_query(edn(query));
    // The prefix differs from that of a run error, so a query that does not parse cannot pass for
    // one that was expected to fail in `run`.
    if (!parsed) return "parse error: " + parsed.error().message();
    auto r = run(*parsed, inputs, std::move(options));
    return r ? printed(r->result) : "error: " + r.error().message();
  }
};

// One row of a table for `check`. `inputs` follow the order of the query's `:in`, and a query
// without `:in` takes just the database. `want` is the whole printed result, or "error: " and the
// message.
struct Case {
  const char* label;
  const char* query;
  std::vector<QInput> inputs;
  const char* want;
};

// Runs each case with default options. A wrong result is recorded and the loop goes on, but a
// query that does not parse ends the table: ASSERT_TRUE returns from this function, so the later
// cases are not run.
void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Adds the label to a failure reported in this iteration; without it, the cases would share
    // one line number and be hard to tell apart.
    SCOPED_TRACE(c.label);
    auto parsed = parse_query(edn(c.query));
    // The streamed message is evaluated only when the assertion fails, so `error()` is not called
    // on a successful parse.
    ASSERT_TRUE(parsed) << parsed.error().message();
    auto r = run(*parsed, c.inputs);
    EXPECT_EQ(r ? printed(r->result) : "error: " + r.error().message(), c.want);
  }
}

// The `$` counts as an input like the others, so `:in $ ?x` takes 2.
TEST_F(RunTest, InputCountMustMatchTheInSpecifications) {
  EXPECT_EQ(ran("[:find ?x :in $ ?x]", {the_db()}),
            "error: arity error: query takes 2 inputs, got 1");
  // Without `:in` the query takes one input, the implicit `$`, so a second database is one too
  // many.
  EXPECT_EQ(ran("[:find ?n :where [_ :p/name ?n]]", {the_db(), the_db()}),
            "error: arity error: query takes 1 inputs, got 2");
  // An empty `:in` takes no inputs and gets none, so the counts agree; the error comes from the
  // pattern, which needs `$`.
  EXPECT_EQ(ran("[:find ?n :in :where [_ :p/name ?n]]", {}),
            "error: unknown database source $");
}

// Vectors and lists are both accepted where a tuple, collection, relation or rule set is expected,
// also for the tuples inside a relation, as in `[[1 2] (3 4)]`.
TEST_F(RunTest, BindsEachKindOfInput) {
  // The lookup ref `[:p/name "cy"]` stands for entity 3, hence age 30. Of two rule sets the last
  // one holds: its rule finds only the entity aged 25, while the first would have given each name.
  // A collection bound to a variable that already has a value replaces it: joining 1 with `[2 3]`
  // would leave no rows. Separate collections combine as a product, so 2 by 2 values give 4 rows.
  check({
      {"scalar", "[:find ?e :in $ ?n :where [?e :p/name ?n]]", {the_db(), in("\"cy\"")}, "[[3]]"},
      {"lookup ref", "[:find ?a :in $ ?e :where [?e :p/age ?a]]",
       {the_db(), in("[:p/name \"cy\"]")}, "[[30]]"},
      {"tuple", "[:find ?a ?b :in $ [?a ?b]]", {the_db(), in("[1 2]")}, "[[1 2]]"},
      {"tuple as a list", "[:find ?a ?b :in $ [?a ?b]]", {the_db(), in("(1 2)")}, "[[1 2]]"},
      {"collection", "[:find ?e :in $ [?n ...] :where [?e :p/name ?n]]",
       {the_db(), in("[\"bob\" \"cy\"]")}, "[[2] [3]]"},
      {"collection as a list", "[:find ?e :in $ [?n ...] :where [?e :p/name ?n]]",
       {the_db(), in("(\"bob\")")}, "[[2]]"},
      {"relation", "[:find ?a ?b :in $ [[?a ?b]]]", {the_db(), in("[[1 2] (3 4)]")},
       "[[1 2] [3 4]]"},
      {"relation as a list", "[:find ?a ?b :in $ [[?a ?b]]]", {the_db(), in("([5 6])")},
       "[[5 6]]"},
      {"rule set", "[:find ?n :in $ % :where (older ?n)]",
       {the_db(), in("[[(older ?n) [?e :p/age ?a] [(> ?a 35)] [?e :p/name ?n]]]")},
       "[[\"bob\"]]"},
      {"rule set as a list", "[:find ?n :in $ % :where (older ?n)]",
       {the_db(), in("([(older ?n) [?e :p/age 40] [?e :p/name ?n]])")}, "[[\"bob\"]]"},
      {"a later rule set replaces an earlier one", "[:find ?n :in $ % % :where (r ?n)]",
       {the_db(), in("[[(r ?n) [_ :p/name ?n]]]"),
        in("[[(r ?n) [?e :p/age 25] [?e :p/name ?n]]]")},
       "[[\"ann\"]]"},
      {"a collection rebinds a scalar variable", "[:find ?x :in $ ?x [?x ...]]",
       {the_db(), in("1"), in("[2 3]")}, "[[2] [3]]"},
      {"a collection multiplies the rows", "[:find ?x ?y :in $ [?x ...] [?y ...]]",
       {the_db(), in("[1 2]"), in("[3 4]")}, "[[1 3] [1 4] [2 3] [2 4]]"},
  });
}

// The messages are compared whole, with the printed form of the specification and of the rejected
// input. The `basis_t: 1` in them is the default basis of `make_db`.
TEST_F(RunTest, InputErrors) {
  // A set is refused as a collection although a list is accepted. One bad element fails the whole
  // query: in `[[1] [1 2]]` the first tuple fits and the second still gives the arity error, and
  // in `[1 foo]` the 1 does not survive. The rule set error reads as a parse error but comes from
  // `run`, because the rules arrive as an input after the query itself has been parsed.
  check({
      {"a database where a value belongs", "[:find ?x :in $ ?x]", {the_db(), the_db()},
       "error: type error: input does not fit :in specification Scalar(\"?x\"): "
       "Db(Db { basis_t: 1, view: Current, .. })"},
      {"a value where a database belongs", "[:find ?x :in $ ?x]", {in("1"), in("2")},
       "error: type error: input does not fit :in specification Db(\"$\"): Edn(1)"},
      {"a database as the rule set", "[:find ?x :in $ % ?x]", {the_db(), the_db(), in("1")},
       "error: type error: input does not fit :in specification Rules: "
       "Db(Db { basis_t: 1, view: Current, .. })"},
      {"tuple not a vector", "[:find ?a ?b :in $ [?a ?b]]", {the_db(), in("5")},
       "error: type error: tuple input requires a vector, got 5"},
      {"tuple arity", "[:find ?a ?b :in $ [?a ?b]]", {the_db(), in("[1]")},
       "error: arity error: tuple input arity mismatch"},
      {"collection not a vector", "[:find ?a :in $ [?a ...]]", {the_db(), in("#{1}")},
       "error: type error: collection input requires a vector, got #{1}"},
      {"relation not a vector", "[:find ?a :in $ [[?a]]]", {the_db(), in("5")},
       "error: type error: relation input requires a vector, got 5"},
      {"relation of non-tuples", "[:find ?a :in $ [[?a]]]", {the_db(), in("[[1] 5]")},
       "error: type error: relation input requires tuples"},
      {"relation arity", "[:find ?a :in $ [[?a]]]", {the_db(), in("[[1] [1 2]]")},
       "error: arity error: relation input arity mismatch"},
      {"rule set not a vector", "[:find ?n :in $ % :where (r ?n)]", {the_db(), in("5")},
       "error: query parse error: rule set must be a vector"},
      {"unconvertible input", "[:find ?x :in $ ?x]", {the_db(), in("foo")},
       "error: type error: cannot convert input foo"},
      {"unresolved lookup ref", "[:find ?x :in $ ?x]", {the_db(), in("[:p/name \"zed\"]")},
       "error: type error: lookup ref [:p/name \"zed\"] did not resolve"},
      {"a collection element fails", "[:find ?x :in $ [?x ...]]", {the_db(), in("[1 foo]")},
       "error: type error: cannot convert input foo"},
  });
}

// The sole source is called `$db`, yet three steps need a database that the query does not name
// for them: turning keyword numbers such as 0 into `:female`, resolving a lookup ref given as an
// input, and a `pull` written without a source.
TEST_F(RunTest, DefaultDatabaseIsTheOnlySourceWhenNoneIsNamedDollar) {
  check({
      {"results", "[:find ?s :in $db :where [$db _ :p/sex ?s]]", {the_db()},
       "[[:female] [:male]]"},
      {"inputs", "[:find ?a :in $db ?e :where [$db ?e :p/age ?a]]",
       {the_db(), in("[:p/name \"cy\"]")}, "[[30]]"},
      {"pulls", "[:find (pull ?e [:p/name]) :in $db :where [$db ?e :p/age 40]]", {the_db()},
       "[[{:p/name \"bob\"}]]"},
  });
}

// The query has no pattern, but a single row, even one holding a plain 5, still asks for the
// default database. The empty collection leaves no rows, so the run ends with `[]` instead of the
// error.
TEST_F(RunTest, WithoutAnySource) {
  check({
      {"rows need a database", "[:find ?x :in ?x]", {in("5")},
       "error: unknown database source $"},
      {"no rows need none", "[:find ?x :in [?x ...]]", {in("[]")}, "[]"},
  });
}

// With no rows, the relation and collection shapes print `[]`, and the tuple and scalar shapes
// print `nil`. An aggregate makes one row per group and here there is no group, so `count` gives
// no row at all and not a 0.
TEST_F(RunTest, EmptyInputsGiveEmptyResultsInEveryShape) {
  check({
      {"relation", "[:find ?e :in $ [?n ...] :where [?e :p/name ?n]]", {the_db(), in("[]")}, "[]"},
      {"collection", "[:find [?e ...] :in $ [?n ...] :where [?e :p/name ?n]]",
       {the_db(), in("[]")}, "[]"},
      {"tuple", "[:find [?e ?n] :in $ [?n ...] :where [?e :p/name ?n]]", {the_db(), in("[]")},
       "nil"},
      {"scalar", "[:find ?e . :in $ [?n ...] :where [?e :p/name ?n]]", {the_db(), in("[]")},
       "nil"},
      {"aggregate over nothing", "[:find (count ?e) :where [?e :p/name \"zed\"]]", {the_db()},
       "[]"},
      {"scalar aggregate over nothing", "[:find (count ?e) . :where [?e :p/name \"zed\"]]",
       {the_db()}, "nil"},
  });
}

// Rows are made distinct over the find and `:with` variables together, and the `:with` columns are
// dropped afterwards. With `?e`, "ann" stays twice, for entities 1 and 4, and the ages add up to
// 30 + 40 + 30 + 25 = 125. Without it the two 30s are one row, and the sum is 25 + 30 + 40 = 95.
TEST_F(RunTest, WithKeepsRowsThatDifferOnlyInWithVariables) {
  check({
      {"relation", "[:find ?n :with ?e :where [?e :p/name ?n]]", {the_db()},
       "[[\"ann\"] [\"ann\"] [\"bob\"] [\"cy\"]]"},
      {"without :with", "[:find ?n :where [?e :p/name ?n]]", {the_db()},
       "[[\"ann\"] [\"bob\"] [\"cy\"]]"},
      {"collection", "[:find [?n ...] :with ?e :where [?e :p/name ?n]]", {the_db()},
       "[\"ann\" \"ann\" \"bob\" \"cy\"]"},
      {"sum over every entity", "[:find (sum ?a) :with ?e :where [?e :p/age ?a]]", {the_db()},
       "[[125]]"},
      {"sum over distinct ages", "[:find (sum ?a) :where [?e :p/age ?a]]", {the_db()},
       "[[95]]"},
  });
}

// Rows are made distinct as values, where the Long 5 and the Ref 5 differ; both then print as 5,
// and both rows stay.
TEST_F(RunTest, RowsAreSortedInEdnOrderAndNotDeduplicatedAfterConversion) {
  // Sorting works on the converted rows, numbers first, then texts, then keywords. `[#eid 5 1]`
  // and `[5 2]` tie in the first column, so 1 before 2 decides. The scalar and tuple shapes take
  // the first row after sorting: `["ann" 25]` from entity 4 comes before `["ann" 30]` from entity
  // 1.
  check({
      {"a Ref and a Long of one number", "[:find ?x :in $ [?x ...]]", {the_db(), in("[5 #eid 5]")},
       "[[5] [5]]"},
      {"Edn variant order, not Value order", "[:find ?v :in $ [?v ...]]",
       {the_db(), in("[:male \"s\" 2.5 1]")}, "[[1] [2.5] [\"s\"] [:male]]"},
      {"collection shape", "[:find [?v ...] :in $ [?v ...]]", {the_db(), in("[:male \"s\" 2.5 1]")},
       "[1 2.5 \"s\" :male]"},
      {"scalar takes the smallest row", "[:find ?n . :where [_ :p/name ?n]]", {the_db()},
       "\"ann\""},
      {"tuple takes the smallest row", "[:find [?n ?a] :where [?e :p/name ?n] [?e :p/age ?a]]",
       {the_db()}, "[\"ann\" 25]"},
      {"a Long and a Ref of one number tie, the next column decides",
       "[:find ?x ?y :in $ [[?x ?y]]]", {the_db(), in("[[#eid 5 1] [5 2]]")}, "[[5 1] [5 2]]"},
      {"rows that ascend in Value order stay in place", "[:find ?n ?e :where [?e :p/name ?n]]",
       {the_db()}, "[[\"ann\" 1] [\"ann\" 4] [\"bob\" 2] [\"cy\" 3]]"},
  });
}

TEST_F(RunTest, KeywordsAreSortedByNameNotByTheirNumber) {
  // Interned in reverse name order: :zeta is keyword 0, :alpha keyword 1.
  auto db = make_db({{13, "p/sex", ValueType::Keyword}},
                    {fact(1, 13, Value::of_keyword(0)), fact(2, 13, Value::of_keyword(1))},
                    {"zeta", "alpha"});
  // Sorting by number would give `[[:zeta 1] [:alpha 2]]`. The local `db` hides the fixture's
  // member, so the input is built from it directly; `the_db()` would pass `people()`.
  check({{"find keywords", "[:find ?s ?e :where [?e :p/sex ?s]]", {QInput::db(db)},
          "[[:alpha 2] [:zeta 1]]"}});
}

// The find columns that are not aggregates form the group key, wherever they stand in `:find`. The
// finished rows are then sorted by their columns from left to right, so with the count first,
// "bob" and "cy" with 1 come before "ann" with 2.
TEST_F(RunTest, AggregatesGroupByTheOtherFindColumns) {
  // The `:with ?i` sum depends on order. Tuples sort by `?x` before `?i`, so it adds -5, 1 and
  // 9223372036854775807 and ends at 9223372036854775803; in input order, 1 plus the largest Long
  // would overflow at once. `distinct` drops equal elements after conversion, so 5 and `#eid 5`
  // become one, whereas as group keys they stay apart with counts 1 and 2. In the averages case,
  // group 1 gives (2 + 3.5) / 2 = 2.75 and group 2 gives (-1 + 4) / 2 = 1.5.
  check({
      {"count and avg per group", "[:find ?s (count ?e) (avg ?a) :where [?e :p/sex ?s] [?e :p/age ?a]]",
       {the_db()}, "[[:female 2 27.5] [:male 2 35.0]]"},
      {"aggregate before the key", "[:find (count ?e) ?n :where [?e :p/name ?n]]", {the_db()},
       "[[1 \"bob\"] [1 \"cy\"] [2 \"ann\"]]"},
      {"a set aggregate converts, sorts and drops equal elements",
       "[:find (distinct ?x) :in $ [?x ...]]", {the_db(), in("[5 #eid 5 3]")}, "[[#{3 5}]]"},
      {"a list aggregate", "[:find (min 2 ?a) :where [_ :p/age ?a]]", {the_db()},
       "[[[25 30]]]"},
      {"max of keywords by interner id", "[:find (max ?s) . :where [_ :p/sex ?s]]", {the_db()},
       ":male"},
      {"a Long and a Ref of one number are two groups", "[:find ?x (count ?y) :in $ [[?x ?y]]]",
       {the_db(), in("[[5 1] [#eid 5 2] [#eid 5 3]]")}, "[[5 1] [5 2]]"},
      {"values reach the aggregate in tuple order, not input order",
       "[:find (sum ?x) :with ?i :in $ [[?i ?x]]]",
       {the_db(), in("[[2 1] [1 9223372036854775807] [3 -5]]")}, "[[9223372036854775803]]"},
      {"many groups", "[:find ?x (max ?y) :in $ [[?x ?y]]]",
       {the_db(), in("[[3 1] [1 2] [2 3] [1 4] [3 0] [2 -1]]")}, "[[1 4] [2 3] [3 1]]"},
      {"counts and values of groups whose values ascend, key in the middle",
       "[:find (count ?y) ?x (max ?y) (sum ?y) :in $ [[?x ?y]]]",
       {the_db(), in("[[2 5] [1 7] [2 6] [1 8] [3 1]]")}, "[[1 3 1 1] [2 1 8 15] [2 2 6 11]]"},
      {"a later group's error after an earlier group's result",
       "[:find ?x (sum ?y) :in $ [[?x ?y]]]",
       {the_db(), in("[[1 1] [2 9223372036854775807] [2 1]]")},
       "error: type error: sum overflowed"},
      // Of several groups and columns that fail, the first group in key order reports, and
      // within it the first failing column, whether its values are summed as they come (the
      // counted column ascends in each group) or gathered after a sort (it does not).
      {"the first failing group in key order reports, whatever the column",
       "[:find ?x (count ?i) (avg ?y) (sum ?y) :in $ [[?x ?i ?y]]]",
       {the_db(), in("[[2 3 \"a\"] [1 1 1] [1 2 9223372036854775807]]")},
       "error: type error: sum overflowed"},
      {"an earlier group's error before a later group's",
       "[:find ?x (count ?i) (avg ?y) (sum ?y) :in $ [[?x ?i ?y]]]",
       {the_db(), in("[[1 3 \"a\"] [2 1 1] [2 2 9223372036854775807]]")},
       "error: type error: aggregate requires numbers"},
      {"the first failing group reports after a sort too",
       "[:find ?x (count ?i) (avg ?y) (sum ?y) :in $ [[?x ?i ?y]]]",
       {the_db(), in("[[2 \"b\" \"a\"] [1 1 1] [1 2 9223372036854775807]]")},
       "error: type error: sum overflowed"},
      {"averages and sums per group, as they come and after a sort",
       "[:find ?x (avg ?y) (sum ?y) (count ?i) :in $ [[?x ?i ?y]]]",
       {the_db(), in("[[1 1 2] [1 2 3.5] [2 3 -1] [2 \"z\" 4]]")},
       "[[1 2.75 5.5 2] [2 1.5 3 2]]"},
      {"an unknown aggregate", "[:find (total ?a) :where [_ :p/age ?a]]", {the_db()},
       "error: unsupported: unknown aggregate (total \u2026)"},
      {"an aggregate type error", "[:find (sum ?n) :where [_ :p/name ?n]]", {the_db()},
       "error: type error: sum requires numbers"},
  });
}

// Groups keyed by texts: equal texts held in separate blocks are one group, and more distinct
// texts than the grouping remembers hashes for each keep their own group.
TEST_F(RunTest, TextKeysGroupByContentWhateverBlockHoldsThem) {
  std::vector<std::string> names;
  for (int i = 0; i < 150; ++i) names.push_back("name-" + std::to_string(i));
  std::string input = "[";
  // Going through the whole list once per round keeps equal names apart in the input, so they
  // cannot be grouped just by being neighbours.
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      // Keeps the numbers of the rounds apart, since the index stays below 150: name-7 gets 7,
      // 1007 and 2007. If two rounds gave a name the same number, the two tuples would count as
      // one and the count would fall below 3.
      const int x = round * 1000 + static_cast<int>(i);
      input += "[\"" + names[i] + "\" " + std::to_string(x) + "] ";
    }
  }
  input += "]";
  // The expected rows need text order, in which name-10 comes before name-2. Sorting after the
  // input is built leaves the input in numeric order, so the rows do not arrive already sorted.
  std::sort(names.begin(), names.end());
  std::string want = "[";
  // The size is 1 only while `want` holds just the opening bracket, so the first row gets no space
  // before it.
  for (const std::string& n : names) want += (want.size() > 1 ? " [\"" : "[\"") + n + "\" 3]";
  want += "]";
  EXPECT_EQ(ran("[:find ?n (count ?x) :in $ [[?n ?x]]]", {the_db(), in(input)}), want);
}

// A pulled map is a cell like the others and takes part in sorting: the "ann" aged 25, entity 4,
// comes before the one aged 30, entity 1.
TEST_F(RunTest, PullCells) {
  // A non-negative Long is taken as an entity id, so 2 pulls "bob", while -1 and a text are
  // refused. Entity 99 has no datoms and gives `nil`, not an error. The unknown ident `:no/such`
  // is reported only when there is a row to pull: no entity is aged 99, so the same pattern then
  // gives `[]`.
  check({
      {"a pull per row", "[:find ?n (pull ?e [:p/age]) :where [?e :p/name ?n]]", {the_db()},
       "[[\"ann\" {:p/age 25}] [\"ann\" {:p/age 30}] [\"bob\" {:p/age 40}] [\"cy\" {:p/age 30}]]"},
      {"nested", "[:find (pull ?e [:p/name {:p/friend [:p/name]}]) . :where [?e :p/age 40]]",
       {the_db()}, "{:p/friend [{:p/name \"cy\"}], :p/name \"bob\"}"},
      {"a Long entity", "[:find (pull ?x [:p/name]) :in $ ?x]", {the_db(), in("2")},
       "[[{:p/name \"bob\"}]]"},
      {"a negative Long", "[:find (pull ?x [:p/name]) :in $ ?x]", {the_db(), in("-1")},
       "error: type error: pull requires an entity-valued variable"},
      {"a text", "[:find (pull ?x [:p/name]) :in $ ?x]", {the_db(), in("\"a\"")},
       "error: type error: pull requires an entity-valued variable"},
      {"an entity without the attributes", "[:find (pull ?x [:p/name]) :in $ ?x]",
       {the_db(), in("99")}, "[[nil]]"},
      {"a pattern error", "[:find (pull ?e [:no/such]) :where [?e :p/age 40]]", {the_db()},
       "error: unknown ident :no/such"},
      {"a pattern error without rows", "[:find (pull ?e [:no/such]) :where [?e :p/age 99]]",
       {the_db()}, "[]"},
  });
}

TEST_F(RunTest, UnboundFindVariableFails) {
  // The only clause that names `?y` is inside `not`, which filters rows but binds nothing outside
  // itself. The query still parses, and the error comes from `run`.
  EXPECT_EQ(ran("[:find ?n ?y :where [?e :p/name ?n] (not [?e :p/friend ?y])]", {the_db()}),
            "error: unbound variable ?y");
  // A `:with` variable must be bound too, even though its column does not appear in the result.
  EXPECT_EQ(ran("[:find ?n :with ?y :where [?e :p/name ?n] (not [?e :p/friend ?y])]", {the_db()}),
            "error: unbound variable ?y");
}

TEST_F(RunTest, FuelAndDatomsScanned) {
  auto q = parse_query(edn("[:find ?n :where [_ :p/name ?n]]"));
  ASSERT_TRUE(q);
  std::vector<QInput> inputs{the_db()};
  auto full = run(*q, inputs);
  ASSERT_TRUE(full) << full.error().message();
  // Counts datoms read, not rows returned: the pattern reads four names, but "ann" occurs twice
  // and the result has only three rows.
  EXPECT_EQ(full->datoms_scanned, 4u);
  // Fuel is spent per datom scanned, so 3 is one short of the 4 this query reads, and the run
  // fails instead of returning the rows found so far.
  auto starved = run(*q, inputs, RunOptions{.fuel = 3});
  ASSERT_FALSE(starved);
  EXPECT_EQ(starved.error().kind(), QueryErrorKind::FuelExhausted);
  // Exactly the needed amount must succeed: using up the last unit is not an error, only needing
  // one more is.
  auto enough = run(*q, inputs, RunOptions{.fuel = 4});
  EXPECT_TRUE(enough) << enough.error().message();
}

// A data pattern evaluated last writes the run's tuples straight from its input rows and
// matches. Each case gives what the rows it would make project to; `rows_kept`, when set, is the
// same query with a comparison after that pattern, which makes its rows be made and projected,
// and must come to the same.
TEST_F(RunTest, LastPatternWritesWhatItsRowsWouldProject) {
  // Like `Case`, with run options and a second query. The `rows_kept` queries end by comparing a
  // variable with itself, as in `[(= ?a ?a)]`, which holds for each row and so changes which
  // clause is last but not the answer. It is null where only `query` is run, as in the fuel and
  // row limit cases.
  struct LastCase {
    const char* label;
    const char* query;
    std::vector<QInput> inputs;
    RunOptions options;
    const char* want;
    const char* rows_kept;
  };
  // Name, age and the name again, sorted by name and then age, so the rows come from entities 4,
  // 1, 2 and 3.
  const char* kRel = "[[\"ann\" 25 \"ann\"] [\"ann\" 30 \"ann\"] [\"bob\" 40 \"bob\"] [\"cy\" 30 \"cy\"]]";
  // The fuel cases follow from the scans: the name pattern reads 4 datoms, and the age pattern one
  // for each of the 4 rows, 8 together. Fuel 7 therefore runs out in the last pattern and 8 is
  // just enough. The same query makes 4 rows, one over the row limit of 3. In the `?attr` case
  // entities 1 and 4 are both "ann", and their 4 and 3 attributes merge into four distinct rows.
  const std::vector<LastCase> cases = {
      {"a row's variable found twice", "[:find ?n ?a ?n :where [?e :p/name ?n] [?e :p/age ?a]]",
       {the_db()}, {}, kRel,
       "[:find ?n ?a ?n :where [?e :p/name ?n] [?e :p/age ?a] [(= ?a ?a)]]"},
      {"a match's variable found twice",
       "[:find ?a ?n ?a :where [?e :p/name ?n] [?e :p/age ?a]]", {the_db()}, {},
       "[[25 \"ann\" 25] [30 \"ann\" 30] [30 \"cy\" 30] [40 \"bob\" 40]]",
       "[:find ?a ?n ?a :where [?e :p/name ?n] [?e :p/age ?a] [(= ?a ?a)]]"},
      {":with", "[:find ?a :with ?e :where [?e :p/name _] [?e :p/age ?a]]", {the_db()}, {},
       "[[25] [30] [30] [40]]",
       "[:find ?a :with ?e :where [?e :p/name _] [?e :p/age ?a] [(= ?a ?a)]]"},
      {"aggregates by group",
       "[:find ?n (count ?e) (avg ?a) :where [?e :p/name ?n] [?e :p/age ?a]]", {the_db()}, {},
       "[[\"ann\" 2 27.5] [\"bob\" 1 40.0] [\"cy\" 1 30.0]]",
       "[:find ?n (count ?e) (avg ?a) :where [?e :p/name ?n] [?e :p/age ?a] [(= ?a ?a)]]"},
      {"aggregate with :with", "[:find (sum ?a) :with ?e :where [?e :p/name _] [?e :p/age ?a]]",
       {the_db()}, {}, "[[125]]",
       "[:find (sum ?a) :with ?e :where [?e :p/name _] [?e :p/age ?a] [(= ?a ?a)]]"},
      {"many matches a row",
       "[:find ?n ?f :where [?e :p/age 30] [?e :p/name ?n] [?e :p/friend ?f]]", {the_db()}, {},
       "[[\"ann\" 2]]",
       "[:find ?n ?f :where [?e :p/age 30] [?e :p/name ?n] [?e :p/friend ?f] [(= ?f ?f)]]"},
      {"a row's text for each of its matches",
       "[:find ?n ?attr :where [?e :p/name ?n] [?e ?attr _]]", {the_db()}, {},
       "[[\"ann\" 10] [\"ann\" 11] [\"ann\" 12] [\"ann\" 13] [\"bob\" 10] [\"bob\" 11] "
       "[\"bob\" 12] [\"bob\" 13] [\"cy\" 10] [\"cy\" 11] [\"cy\" 13]]",
       "[:find ?n ?attr :where [?e :p/name ?n] [?e ?attr _] [(= ?attr ?attr)]]"},
      {"a find variable left unbound",
       "[:find ?n ?y :where [?e :p/name ?n] (not [?e :p/friend ?y]) [?e :p/age ?a]]",
       {the_db()}, {}, "error: unbound variable ?y", nullptr},
      {"attribute, tx and added bound",
       "[:find ?n ?attr ?added :where [?e :p/name \"cy\"] [?e ?attr ?n ?tx ?added]]",
       {the_db()}, {}, "[[30 11 true] [\"cy\" 10 true] [:male 13 true]]",
       "[:find ?n ?attr ?added :where [?e :p/name \"cy\"] [?e ?attr ?n ?tx ?added] "
       "[(= ?tx ?tx)]]"},
      {"pull in find", "[:find (pull ?f [:p/name]) :where [?e :p/name \"ann\"] [?e :p/friend ?f]]",
       {the_db()}, {}, "[[{:p/name \"bob\"}]]",
       "[:find (pull ?f [:p/name]) :where [?e :p/name \"ann\"] [?e :p/friend ?f] [(= ?f ?f)]]"},
      {"pull of a value that is no entity",
       "[:find (pull ?n [:p/name]) :where [?e :p/age 40] [?e :p/name ?n]]", {the_db()}, {},
       "error: type error: pull requires an entity-valued variable",
       "[:find (pull ?n [:p/name]) :where [?e :p/age 40] [?e :p/name ?n] [(= ?n ?n)]]"},
      {"binds nothing new", "[:find ?e :in $ [?e ...] :where [?e :p/age 30]]",
       {the_db(), in("[1 2 3]")}, {}, "[[1] [3]]", nullptr},
      {"binds nothing new, aggregated", "[:find (count ?e) . :in $ [?e ...] :where [?e :p/age 30]]",
       {the_db(), in("[1 2 3 4]")}, {}, "2", nullptr},
      {"empty result", "[:find ?n :where [?e :p/age 99] [?e :p/name ?n]]", {the_db()}, {}, "[]",
       "[:find ?n :where [?e :p/age 99] [?e :p/name ?n] [(= ?n ?n)]]"},
      {"empty aggregate", "[:find (count ?n) . :where [?e :p/age 99] [?e :p/name ?n]]",
       {the_db()}, {}, "nil",
       "[:find (count ?n) . :where [?e :p/age 99] [?e :p/name ?n] [(= ?n ?n)]]"},
      {"failing aggregate", "[:find ?a (sum ?n) :where [?e :p/age ?a] [?e :p/name ?n]]",
       {the_db()}, {}, "error: type error: sum requires numbers",
       "[:find ?a (sum ?n) :where [?e :p/age ?a] [?e :p/name ?n] [(= ?n ?n)]]"},
      {"fuel runs out in the last pattern",
       "[:find ?n ?a :where [?e :p/name ?n] [?e :p/age ?a]]", {the_db()}, {.fuel = 7},
       "error: query fuel exhausted", nullptr},
      {"fuel just enough", "[:find ?n ?a :where [?e :p/name ?n] [?e :p/age ?a]]", {the_db()},
       {.fuel = 8}, "[[\"ann\" 25] [\"ann\" 30] [\"bob\" 40] [\"cy\" 30]]", nullptr},
      {"too many rows in the last pattern",
       "[:find ?n ?a :where [?e :p/name ?n] [?e :p/age ?a]]", {the_db()}, {.row_limit = 3},
       "error: unsupported: query holds more than 3 rows", nullptr},
  };
  for (const LastCase& c : cases) {
    SCOPED_TRACE(c.label);
    auto parsed = parse_query(edn(c.query));
    ASSERT_TRUE(parsed) << parsed.error().message();
    auto r = run(*parsed, c.inputs, c.options);
    EXPECT_EQ(r ? printed(r->result) : "error: " + r.error().message(), c.want);
    if (c.rows_kept != nullptr) {
      // Uses the same inputs, options and expected text, so a difference between writing tuples
      // directly and projecting rows shows up as a failure of one of the two checks.
      EXPECT_EQ(ran(c.rows_kept, c.inputs, c.options), c.want);
    }
  }
}

TEST_F(RunTest, LastPatternCountsTheDatomsItScans) {
  auto q = parse_query(edn("[:find ?n (count ?a) :where [?e :p/name ?n] [?e :p/age ?a]]"));
  ASSERT_TRUE(q);
  auto r = run(*q, std::vector<QInput>{the_db()});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(printed(r->result), "[[\"ann\" 2] [\"bob\" 1] [\"cy\" 1]]");
  // Four names and then one age for each of the four entities. Writing the last pattern's matches
  // straight into tuples must not leave its 4 datoms out of the count.
  EXPECT_EQ(r->datoms_scanned, 8u);
}

// Values the index keys do not hold (long texts, uuids) come from the datoms.
TEST_F(RunTest, LastPatternReadsValuesTheKeysDoNotHold) {
  const std::string long_text(200, 'x');
  auto values = make_db({{10, "p/name", ValueType::Str}, {11, "p/id", ValueType::Uuid}},
                        {fact(1, 10, Value::of_str(long_text)),
                         fact(1, 11, Value::of_uuid(core::Uuid{7})),
                         fact(2, 10, Value::of_str("b")),
                         fact(2, 11, Value::of_uuid(core::Uuid{9}))});
  // The two queries end in different patterns, so each kind of value is read once by the last one:
  // the first query ends by reading the uuid, the second by reading the name, with its
  // 200-character text. Both must give the same rows.
  for (const char* q : {"[:find ?e ?n ?u :where [?e :p/id _] [?e :p/name ?n] [?e :p/id ?u]]",
                        "[:find ?e ?n ?u :where [?e :p/id ?u] [?e :p/name ?n]]"}) {
    SCOPED_TRACE(q);
    EXPECT_EQ(ran(q, {QInput::db(values)}),
              "[[1 \"" + long_text +
                  "\" #uuid \"00000000000000000000000000000007\"] [2 \"b\" #uuid "
                  "\"00000000000000000000000000000009\"]]");
  }
}

TEST_F(RunTest, UserFunctionsComeFromTheHook) {
  // The optional tells an unknown name from a call: `nullopt` means the hook does not provide that
  // function, while a value is the outcome of the call. The ages 30, 40, 30 and 25 double to 60,
  // 80, 60 and 50, which leaves three distinct rows in sorted order.
  auto hook = std::make_shared<const FunctionHook>(
      [](std::string_view name,
         std::span<const Value> args) -> std::optional<QueryResult<CallResult>> {
        if (name != "twice") return std::nullopt;
        return CallResult::scalar(Value::of_long(args[0].as_long() * 2));
      });
  EXPECT_EQ(ran("[:find ?y :where [_ :p/age ?a] [(twice ?a) ?y]]", {the_db()},
                RunOptions{.functions = hook}),
            "[[50] [60] [80]]");
  // Without the hook the same text still parses; the name is looked up only in the run, which then
  // reports it as unknown.
  EXPECT_EQ(ran("[:find ?y :where [_ :p/age ?a] [(twice ?a) ?y]]", {the_db()}),
            "error: unsupported: unknown function or predicate twice");
}

}  // namespace
}  // namespace velsar::query
