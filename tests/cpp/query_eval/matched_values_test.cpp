/*
 * Runs one pattern twice over the same rows, once making its result rows straight away and once
 * handing eval_pattern a DeferredRows to hold them back, and checks that both ways agree. The
 * second run can end in three ways: finished rows, deferred rows that make() turns into rows, or a
 * MatchedValues taken out of them. The test follows whichever happens and compares the rows, in
 * order, with those of the first run. Visited datoms, the scan counter and the fuel must agree
 * too, so deferring may not change the cost.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "eval_fixture.hpp"
#include "query/pattern/matched_values.hpp"
#include "query/pattern/pattern.hpp"

namespace velsar::query::support {
namespace {

struct MatchedCase {
  const char* name;
  Edn pattern;
  std::vector<std::vector<std::pair<std::string_view, Value>>> rows;
  bool read_alone;  // whether the matches are read as values (else the rows are made)
};

// Deferred rows read as their input rows and the values their matches bind give, match by match,
// the rows eval_pattern makes, in the same order, with the same datoms visited; rows whose
// matches bind more than one variable (or none) are left to be made, and made alike.
TEST(MatchedValues, ReadRowsAreTheRowsMadeInTheirOrder) {
  const std::vector<MatchedCase> cases = {
      {"refs, rows out of entity order",
       vec({sym("?x"), kw("link/next"), sym("?y")}),
       {{{"?x", Value::of_ref(302)}},
        {{"?x", Value::of_ref(200)}},
        {{"?x", Value::of_ref(999)}},
        {{"?x", Value::of_ref(204)}},
        {{"?x", Value::of_ref(300)}},
        {{"?x", Value::of_ref(200)}}},
       true},
      {"texts, with a variable the rows bind besides",
       vec({sym("?x"), kw("person/name"), sym("?n")}),
       {{{"?x", Value::of_ref(101)}, {"?z", Value::of_long(7)}},
        {{"?x", Value::of_ref(100)}, {"?z", Value::of_long(8)}},
        {{"?x", Value::of_ref(102)}, {"?z", Value::of_long(9)}}},
       true},
      {"the entity bound by the match",
       vec({sym("?e"), kw("link/next"), sym("?y")}),
       {{{"?y", Value::of_ref(302)}}, {{"?y", Value::of_ref(201)}}, {{"?y", Value::of_ref(300)}}},
       true},
      {"several matches a row",
       vec({sym("?x"), sym("?a")}),
       {{{"?x", Value::of_ref(101)}}, {{"?x", Value::of_ref(999)}}, {{"?x", Value::of_ref(100)}}},
       true},
      {"several matches of one row, the entity bound by them",
       vec({sym("?e"), kw("person/age"), Edn::long_(30)}),
       {{}},
       true},
      {"two variables bound by each match",
       vec({sym("?x"), sym("?a"), sym("?y")}),
       {{{"?x", Value::of_ref(101)}}, {{"?x", Value::of_ref(100)}}},
       false},
      {"a value and a transaction bound by each match",
       vec({sym("?x"), kw("link/next"), sym("?y"), sym("?t")}),
       {{{"?x", Value::of_ref(200)}}, {{"?x", Value::of_ref(301)}}},
       false},
      {"nothing bound by the match",
       vec({sym("?x"), kw("link/next"), sym("?y")}),
       {{{"?x", Value::of_ref(200)}, {"?y", Value::of_ref(201)}},
        {{"?x", Value::of_ref(300)}, {"?y", Value::of_ref(301)}}},
       false},
  };
  for (const MatchedCase& c : cases) {
    SCOPED_TRACE(c.name);
    ClauseList cs = {clause(c.pattern)};
    const auto& pattern = std::get<Clause::Pattern>(cs[0].v);
    // Each run has its own context because the counters and the fuel live there and are compared
    // below. ?z is declared by hand, since no pattern names it and one case binds it.
    auto made_ctx = make_ctx(people_sources(), cs, {}, {"?z"});
    auto read_ctx = make_ctx(people_sources(), cs, {}, {"?z"});
    RowList rows;
    for (const auto& kv : c.rows) {
      Row r;
      // Ids looked up in made_ctx also serve read_ctx, which holds only because both contexts are
      // built from the same clauses and extra variables.
      for (const auto& [name, v] : kv) r.bind(*made_ctx->vars.find(name), v);
      rows.push_back(std::move(r));
    }
    std::vector<std::uint64_t> made_visited, read_visited;
    auto made = eval_pattern(*made_ctx, pattern, rows, nullptr, nullptr, false, &made_visited);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    // An empty result would make the comparisons below hold trivially.
    ASSERT_FALSE(made->empty());

    DeferredRows deferred;
    auto left = eval_pattern(*read_ctx, pattern, rows, nullptr, nullptr, false, &read_visited,
                             std::nullopt, nullptr, false, &deferred);
    ASSERT_TRUE(left.has_value()) << left.error().message();
    EXPECT_EQ(read_visited, made_visited);
    EXPECT_EQ(read_ctx->datoms_scanned, made_ctx->datoms_scanned);
    EXPECT_EQ(read_ctx->fuel, made_ctx->fuel);
    // When nothing is held, eval_pattern has made the rows itself and left them in its result;
    // only cases not marked read_alone may end here.
    if (!deferred.held()) {
      EXPECT_FALSE(c.read_alone);
      EXPECT_EQ(show(*read_ctx, *left), show(*made_ctx, *made));
      continue;
    }
    EXPECT_TRUE(left->empty());
    // A refusal leaves deferred holding its matches, so make() can still build the rows; a success
    // takes them out of it.
    std::optional<MatchedValues> read = take_matched_values(deferred);
    ASSERT_EQ(read.has_value(), c.read_alone);
    if (!read) {
      ASSERT_TRUE(deferred.held());
      EXPECT_EQ(show(*read_ctx, deferred.make()), show(*made_ctx, *made));
      continue;
    }
    EXPECT_FALSE(deferred.held());
    EXPECT_EQ(show(*read_ctx, read->inputs), show(*made_ctx, rows));
    ASSERT_EQ(read->values.size(), read->rows.size());
    RowList rebuilt;
    // rows[m] is the index of the input row that match m extends: an input with several matches is
    // repeated, and one with none, such as ?x 999, is skipped although it stays in inputs.
    for (std::size_t m = 0; m < read->size(); ++m) {
      ASSERT_LT(read->rows[m], read->inputs.size());
      Row r = read->inputs[read->rows[m]];
      r.bind(read->var, read->values[m]);
      rebuilt.push_back(std::move(r));
    }
    EXPECT_EQ(show(*read_ctx, rebuilt), show(*made_ctx, *made));
  }
}

}  // namespace
}  // namespace velsar::query::support
