#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "eval_fixture.hpp"
#include "query/stack_guard.hpp"

namespace velsar::query::testing {
namespace {

Edn pattern(std::initializer_list<Edn> xs) { return vec(xs); }
Edn form(std::string_view head, std::initializer_list<Edn> rest) {
  Edn::Items items{sym(head)};
  items.insert(items.end(), rest.begin(), rest.end());
  return Edn::list(std::move(items));
}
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

TEST(EvalClauses, JoinsPatternsAndCalls) {
  ClauseList cs = clauses({age("?e", sym("?a")), name("?e", sym("?n")),
                           vec({form(">", {sym("?a"), lng(35)})})});
  auto ctx = make_ctx(people_sources(), cs);
  auto out = run(*ctx, cs);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(show(*ctx, *out), std::vector<std::string>{"{?a: Long(40), ?e: " + ref(101) +
                                                       ", ?n: Str(\"bob\")}"});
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
}  // namespace velsar::query::testing
