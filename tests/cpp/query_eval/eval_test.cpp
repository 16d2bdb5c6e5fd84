#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "eval_fixture.hpp"
#include "query/eval/stack_guard.hpp"
#include "query/functions/function_clause.hpp"
#include "query/plan/planner.hpp"

namespace velsar::query::support {
namespace {

Edn pattern(std::initializer_list<Edn> xs) { return vec(xs); }
Edn age(std::string_view e, Edn v) { return pattern({sym(e), kw("person/age"), std::move(v)}); }
Edn name(std::string_view e, Edn v) { return pattern({sym(e), kw("person/name"), std::move(v)}); }

TEST(EvalClauses, NoClausesReturnsTheRowsUnchanged) {
  ClauseList none;
  auto ctx = make_ctx(people_sources(), none, {}, {"?x"});
  RowList in = {row(*ctx, {{"?x", Value::of_long(2)}}), row(*ctx, {{"?x", Value::of_long(1)}}),
                row(*ctx, {{"?x", Value::of_long(2)}})};
  auto out = run(*ctx, none, in);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, in);
}

TEST(EvalClauses, OutputIsSortedAndDeduplicatedByRowOrder) {
  // Long 5 and Ref 5 are different rows although they value_match.
  ClauseList cs = clauses({vec({lst({sym("ground"), vec({lng(5), tagged("eid", lng(5)), lng(5)})}),
                                vec({sym("?x"), sym("...")})})});
  auto ctx = make_ctx(people_sources(), cs);
  auto out = run(*ctx, cs);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(show(*ctx, *out), (std::vector<std::string>{"{?x: Long(5)}", "{?x: " + ref(5) + "}"}));
}

// Seed rows, each given as the variables it binds; none stands for one empty row.
using Seed = std::vector<std::vector<std::pair<std::string_view, Value>>>;

RowList seed_rows(const ExecCtx& ctx, const Seed& seed) {
  RowList rows;
  for (const auto& kv : seed) {
    Row r;
    for (const auto& [var, v] : kv) r.bind(*ctx.vars.find(var), v);
    rows.push_back(std::move(r));
  }
  if (rows.empty()) rows.emplace_back();
  return rows;
}

// A list of clauses gives what its clauses give one at a time in the planned order, each
// clause's rows sorted and de-duplicated before the next: the same rows, the same error and the
// same count of datoms scanned, whether or not the rows between two patterns are sorted.
TEST(EvalClauses, ChainedClausesActAsClausesOneAtATime) {
  struct Case {
    std::string what;
    std::vector<Edn> clauses;
    Seed seed;  // none: one empty row
  };
  const Edn friend_of = pattern({sym("?e"), kw("person/friend"), sym("?f")});
  const Edn any_datom = pattern({sym("?e"), sym("_"), sym("_")});
  const auto e = [](core::EntityId id) {
    return std::vector<std::pair<std::string_view, Value>>{{"?e", Value::of_ref(id)}};
  };
  const std::vector<Case> cases = {
      {"joins of one match each", {name("?e", sym("?n")), age("?e", sym("?a")), friend_of}, {}},
      {"a variable bound before the others", {age("?e", sym("?a")), name("?e", sym("?b"))}, {}},
      {"a pattern that repeats rows, then joins",
       {any_datom, age("?e", sym("?a")), name("?e", sym("?n"))}, {}},
      {"a join that repeats rows, then a join",
       {age("?e", sym("?a")), any_datom, name("?e", sym("?n"))}, {}},
      {"seed rows that repeat", {age("?e", sym("?a")), name("?e", sym("?n"))},
       {e(101), e(100), e(101), e(100)}},
      {"joins that drop rows", {friend_of, pattern({sym("?f"), kw("person/friend"), sym("?g")}),
                                name("?g", sym("?n"))}, {}},
      {"joins, then a call that fails on some rows",
       {name("?e", sym("?n")), age("?e", sym("?a")), friend_of,
        vec({form("-", {sym("?a"), lng(40)}), sym("?d")}),
        vec({form("/", {lng(100), sym("?d")}), sym("?q")})},
       {}},
      {"joins, then a comparison that fails on some rows",
       {any_datom, age("?e", sym("?a")), pattern({sym("?e"), sym("?at"), sym("?v")}),
        vec({form(">", {sym("?v"), lng(35)})})},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClauseList cs;
    for (const Edn& x : c.clauses) cs.push_back(clause(x));
    auto chained_ctx = make_ctx(people_sources(), cs);
    auto stepped_ctx = make_ctx(people_sources(), cs);
    auto chained = run(*chained_ctx, cs, seed_rows(*chained_ctx, c.seed));

    RowList rows = seed_rows(*stepped_ctx, c.seed);
    QueryResult<RowList> stepped = rows;
    CallStack stack;
    for (std::size_t i : order_clauses(cs, VarIdSet(bound_vars(rows)), *stepped_ctx)) {
      ClauseList one;
      one.push_back(cs[i]);
      stepped = eval_clauses(*stepped_ctx, one, std::move(*stepped), stack);
      if (!stepped) break;
    }

    ASSERT_EQ(chained.has_value(), stepped.has_value());
    if (stepped) {
      EXPECT_FALSE(stepped->empty());
      EXPECT_EQ(show(*chained_ctx, *chained), show(*stepped_ctx, *stepped));
    } else {
      EXPECT_EQ(chained.error(), stepped.error());
    }
    EXPECT_EQ(chained_ctx->datoms_scanned, stepped_ctx->datoms_scanned);
  }
}

TEST(EvalClauses, JoinsPatternsAndCalls) {
  ClauseList cs = clauses({age("?e", sym("?a")), name("?e", sym("?n")),
                           vec({form(">", {sym("?a"), lng(35)})})});
  auto ctx = make_ctx(people_sources(), cs);
  auto out = run(*ctx, cs);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(show(*ctx, *out), std::vector<std::string>{"{?a: Long(40), ?e: " + ref(101) +
                                                       ", ?n: Str(\"bob\")}"});
}

// A comparison right after a pattern is applied to the pattern's rows as they are made. Each case
// is checked against the pattern evaluated alone with the comparison applied afterwards: the same
// rows, the same error, the same count of datoms scanned.
TEST(EvalClauses, ComparisonAfterPatternActsAsTheClauseAfterIt) {
  struct Case {
    std::string what;
    Edn pattern;
    Edn comparison;
    Seed seed;  // none: one empty row
    int rows;  // expected row count, -1 for an error
  };
  const Edn all = pattern({sym("?e"), sym("?at"), sym("?v")});
  const Edn score = pattern({sym("?e"), kw("person/score"), sym("?s")});
  const std::vector<Case> cases = {
      {"keeps and drops", age("?e", sym("?a")), vec({form(">", {sym("?a"), lng(30)})}), {}, 1},
      {"a seed variable between the new ones", age("?e", sym("?a")),
       vec({form(">=", {sym("?a"), sym("?b")})}),
       {{{"?b", Value::of_long(30)}}, {{"?b", Value::of_long(35)}}}, 4},
      {"one match per seed row, extended in place", age("?e", sym("?a")),
       vec({form(">", {sym("?a"), lng(30)})}),
       {{{"?e", Value::of_ref(100)}}, {{"?e", Value::of_ref(101)}}, {{"?e", Value::of_ref(102)}}},
       1},
      {"a chain", age("?e", sym("?a")), vec({form("<", {lng(25), sym("?a"), lng(35)})}), {}, 2},
      {"doubles against longs", score, vec({form("<", {lng(1), sym("?s"), lng(2)})}), {}, 1},
      {"texts do not compare with longs", name("?e", sym("?n")),
       vec({form(">", {sym("?n"), lng(1)})}), {}, -1},
      {"some rows compare, some do not", all, vec({form(">", {sym("?v"), lng(35)})}), {}, -1},
      {"an unbound variable", age("?e", sym("?a")), vec({form(">", {sym("?a"), sym("?zz")})}),
       {}, -1},
      {"a constant that converts to no value", age("?e", sym("?a")),
       vec({form(">", {sym("?a"), lst({})})}), {}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ClauseList cs = clauses({c.pattern, c.comparison});
    auto fused_ctx = make_ctx(people_sources(), cs, {}, {"?b", "?zz"});
    auto alone_ctx = make_ctx(people_sources(), cs, {}, {"?b", "?zz"});
    auto fused = run(*fused_ctx, cs, seed_rows(*fused_ctx, c.seed));

    CallStack stack;
    auto alone =
        eval_clauses(*alone_ctx, clauses({c.pattern}), seed_rows(*alone_ctx, c.seed), stack);
    ASSERT_TRUE(alone.has_value()) << alone.error().message();
    auto expected = eval_pred(*alone_ctx, std::get<Clause::Pred>(cs[1].v), std::move(*alone));
    if (expected) sort_unique_rows(*expected);

    ASSERT_EQ(fused.has_value(), expected.has_value());
    if (expected) {
      EXPECT_EQ(show(*fused_ctx, *fused), show(*alone_ctx, *expected));
      EXPECT_EQ(static_cast<int>(fused->size()), c.rows);
    } else {
      EXPECT_EQ(fused.error(), expected.error());
      EXPECT_EQ(c.rows, -1);
    }
    EXPECT_EQ(fused_ctx->datoms_scanned, alone_ctx->datoms_scanned);
  }
}

TEST(EvalClauses, NotDropsRowsWhoseBodyMatches) {
  ClauseList cs = clauses({age("?e", sym("?a")), form("not", {age("?e", lng(30))})});
  auto ctx = make_ctx(people_sources(), cs);
  auto out = run(*ctx, cs);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(show(*ctx, *out),
            std::vector<std::string>{"{?a: Long(40), ?e: " + ref(101) + "}"});
}

TEST(EvalClauses, NotJoinOnAnUnboundVariableStartsFromAnEmptySeed) {
  // The body alone matches something, so every row is dropped.
  ClauseList cs = clauses({form("not-join", {vec({sym("?x")}), age("?x", lng(30))})});
  auto ctx = make_ctx(people_sources(), cs, {}, {"?y"});
  auto out = run(*ctx, cs, {row(*ctx, {{"?y", Value::of_long(1)}})});
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->empty());
  // The body alone matches nothing: the row is kept.
  ClauseList cs2 = clauses({form("not-join", {vec({sym("?x")}), age("?x", lng(99))})});
  auto ctx2 = make_ctx(people_sources(), cs2, {}, {"?y"});
  auto out2 = run(*ctx2, cs2, {row(*ctx2, {{"?y", Value::of_long(1)}})});
  ASSERT_TRUE(out2.has_value());
  EXPECT_EQ(show(*ctx2, *out2), std::vector<std::string>{"{?y: Long(1)}"});
}

TEST(EvalClauses, OrJoinKeepsOnlyJoinVariables) {
  ClauseList cs = clauses({form("or-join", {vec({sym("?x")}), age("?x", sym("?y"))})});
  auto ctx = make_ctx(people_sources(), cs);
  auto out = run(*ctx, cs);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(show(*ctx, *out), (std::vector<std::string>{"{?x: " + ref(100) + "}",
                                                         "{?x: " + ref(101) + "}",
                                                         "{?x: " + ref(102) + "}"}));
}

TEST(EvalClauses, OrBranchesGivingTheSameRowGiveItOnce) {
  ClauseList cs = clauses({form("or", {age("?e", lng(40)), name("?e", str("bob"))})});
  auto ctx = make_ctx(people_sources(), cs);
  auto out = run(*ctx, cs);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(show(*ctx, *out), std::vector<std::string>{"{?e: " + ref(101) + "}"});
}

TEST(EvalClauses, OrMergesWithTheRowUnderValueMatch) {
  // ?e is bound to Long 101 in the row; the branch finds Ref 101, which matches and leaves the
  // row's value in place.
  ClauseList cs = clauses({form("or", {form("and", {age("?e", sym("?a")), vec({form("=", {sym("?a"), lng(40)})})}),
                                       name("?e", str("nobody"))})});
  auto ctx = make_ctx(people_sources(), cs);
  auto out = run(*ctx, cs, {row(*ctx, {{"?e", Value::of_long(101)}})});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(show(*ctx, *out), std::vector<std::string>{"{?a: Long(40), ?e: Long(101)}"});
}

TEST(EvalClauses, OrWithoutBranchesYieldsNothing) {
  Clause::Or empty_or;
  ClauseList cs;
  cs.push_back(Clause{empty_or});
  auto ctx = make_ctx(people_sources(), cs);
  auto out = run(*ctx, cs);
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->empty());
}

TEST(EvalClauses, EmptyRowsStopBeforeLaterClauses) {
  // The first pattern in planned order yields nothing, so the pattern on an unbound source is
  // never evaluated.
  ClauseList cs = clauses({pattern({sym("$other"), sym("?e"), sym("?a"), sym("?v")}),
                           name("?e", str("nobody"))});
  auto ctx = make_ctx(people_sources(), cs);
  auto out = run(*ctx, cs);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_TRUE(out->empty());
  // Over no rows the first clause still runs, and fails on its unknown source.
  ClauseList bad = clauses({pattern({sym("$other"), sym("?e"), sym("?a"), sym("?v")})});
  auto ctx2 = make_ctx(people_sources(), bad);
  auto out2 = run(*ctx2, bad, {});
  ASSERT_FALSE(out2.has_value());
  EXPECT_EQ(out2.error(), QueryError::unknown_source("$other"));
}

TEST(EvalClauses, ErrorsInsideNotAndOrEndTheEvaluation) {
  ClauseList cs = clauses({age("?e", sym("?a")), form("not", {vec({form("<", {sym("?zz"), lng(1)})})})});
  auto ctx = make_ctx(people_sources(), cs);
  auto out = run(*ctx, cs);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), QueryError::unbound("?zz"));
}

// `levels` not clauses, one inside the other, around a data pattern.
ClauseList nested_nots(std::size_t levels) {
  ClauseList inner = clauses({age("?e", sym("?a"))});
  for (std::size_t i = 0; i < levels; ++i) {
    Clause::Not n;
    n.body = std::move(inner);
    inner = ClauseList{};
    inner.push_back(Clause{std::move(n)});
  }
  return inner;
}

// Takes a deep nesting apart level by level: destroying it whole would recurse once per level.
void dismantle(ClauseList list) {
  while (!list.empty()) {
    ClauseList body;
    if (auto* n = std::get_if<Clause::Not>(&list.front().v)) body = std::move(n->body);
    list = std::move(body);
  }
}

// Far deeper than any stack allows, on the default stack and on a small one.
TEST(EvalClauses, DeepClauseNestingFailsInsteadOfOverflowing) {
  ClauseList deep = nested_nots(20000);
  auto ctx = make_ctx(people_sources(), clauses({age("?e", sym("?a"))}));
  auto evaluate = [&] { return run(*ctx, deep); };

  auto on_default_stack = evaluate();
  ASSERT_FALSE(on_default_stack.has_value());
  EXPECT_EQ(on_default_stack.error(), QueryError::unsupported(kClauseNestingText));
  EXPECT_EQ(ctx->clause_nesting, 0u);

  std::optional<QueryResult<RowList>> on_small_stack;
  ASSERT_TRUE(run_with_stack(std::size_t{1} << 20, [&] { on_small_stack = evaluate(); }));
  ASSERT_FALSE(on_small_stack->has_value());
  EXPECT_EQ(on_small_stack->error(), QueryError::unsupported(kClauseNestingText));
  dismantle(std::move(deep));
}

// Nesting that fits is evaluated: the innermost not holds, so each level alternates.
TEST(EvalClauses, ModerateClauseNestingIsEvaluated) {
  ClauseList nested = nested_nots(1000);
  auto ctx = make_ctx(people_sources(), clauses({age("?e", sym("?a"))}));
  std::optional<QueryResult<RowList>> out;
  ASSERT_TRUE(run_with_stack(std::size_t{256} << 20, [&] { out = run(*ctx, nested); }));
  ASSERT_TRUE(out->has_value()) << (*out).error().message();
  EXPECT_EQ((*out)->size(), 1u);  // an even number of nots around a pattern that matches
  dismantle(std::move(nested));
}

}  // namespace
}  // namespace velsar::query::support
