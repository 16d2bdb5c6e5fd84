#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "eval_fixture.hpp"
#include "query/eval/stack_guard.hpp"
#include "query/rules/rules.hpp"

namespace velsar::query::support {
namespace {

Edn link(std::string_view from, std::string_view to) {
  return vec({sym(from), kw("link/next"), sym(to)});
}

Edn reach_rules() {
  return vec({
      vec({form("reach", {sym("?a"), sym("?b")}), link("?a", "?b")}),
      vec({form("reach", {sym("?a"), sym("?b")}), link("?a", "?m"),
           form("reach", {sym("?m"), sym("?b")})}),
  });
}

struct RuleRun {
  std::unique_ptr<ExecCtx> ctx;
  QueryResult<RowList> out;
};

RuleRun run_rules(const Edn& rule_set, std::initializer_list<Edn> where, Sources sources,
              std::uint64_t fuel = kUnlimitedFuel) {
  ClauseList cs = clauses(where);
  auto rs = rules(rule_set);
  auto ctx = make_ctx(std::move(sources), cs, rs);
  ctx->fuel = fuel;
  auto out = run(*ctx, cs);
  return {std::move(ctx), std::move(out)};
}

std::vector<std::string> xs(std::initializer_list<std::uint64_t> es) {
  std::vector<std::string> out;
  for (auto e : es) out.push_back("{?x: " + ref(e) + "}");
  return out;
}

TEST(Rules, ReachabilityOverAChainIsComplete) {
  auto r = run_rules(reach_rules(), {form("reach", {lng(200), sym("?x")})}, people_sources());
  ASSERT_TRUE(r.out.has_value()) << r.out.error().message();
  EXPECT_EQ(show(*r.ctx, *r.out), xs({201, 202, 203, 204, 205}));
}

TEST(Rules, ReachabilityOverACycleTerminates) {
  auto r = run_rules(reach_rules(), {form("reach", {lng(301), sym("?x")})}, people_sources());
  ASSERT_TRUE(r.out.has_value()) << r.out.error().message();
  EXPECT_EQ(show(*r.ctx, *r.out), xs({300, 301, 302}));
}

TEST(Rules, OpenCallFindsEveryPair) {
  auto r = run_rules(reach_rules(), {form("reach", {sym("?s"), sym("?x")})}, people_sources());
  ASSERT_TRUE(r.out.has_value()) << r.out.error().message();
  EXPECT_EQ(r.out->size(), 15u + 9u);  // 5+4+3+2+1 on the chain, 3x3 on the cycle
}

// Every pass after the first costs one unit of fuel on top of the datoms scanned.
TEST(Rules, FixpointPassesCostExactlyOneFuelEach) {
  const Edn one = vec({vec({form("one", {sym("?x")}), vec({lst({sym("ground"), lng(1)}), sym("?x")})})});
  auto starved = run_rules(one, {form("one", {sym("?x")})}, people_sources(), 0);
  ASSERT_FALSE(starved.out.has_value());
  EXPECT_EQ(starved.out.error(), QueryError::fuel_exhausted());

  auto fed = run_rules(one, {form("one", {sym("?x")})}, people_sources(), 1);
  ASSERT_TRUE(fed.out.has_value()) << fed.out.error().message();
  EXPECT_EQ(show(*fed.ctx, *fed.out), std::vector<std::string>{"{?x: Long(1)}"});
  EXPECT_EQ(fed.ctx->fuel, 0u);

  const Edn none = vec({vec({form("none", {sym("?x")}),
                             vec({lst({sym("ground"), lng(1)}), sym("?x")}),
                             vec({lst({sym(">"), sym("?x"), lng(5)})})})});
  auto nothing = run_rules(none, {form("none", {sym("?x")})}, people_sources(), 0);
  ASSERT_TRUE(nothing.out.has_value()) << nothing.out.error().message();
  EXPECT_TRUE(nothing.out->empty());
}

TEST(Rules, FuelOfARecursiveRuleIsExact) {
  auto full = run_rules(reach_rules(), {form("reach", {lng(200), sym("?x")})}, people_sources());
  ASSERT_TRUE(full.out.has_value());
  const std::uint64_t used = kUnlimitedFuel - full.ctx->fuel;
  EXPECT_GT(used, full.ctx->datoms_scanned);  // the extra passes cost too

  auto exact = run_rules(reach_rules(), {form("reach", {lng(200), sym("?x")})}, people_sources(),
                         used);
  ASSERT_TRUE(exact.out.has_value());
  EXPECT_EQ(exact.ctx->fuel, 0u);
  auto short_by_one = run_rules(reach_rules(), {form("reach", {lng(200), sym("?x")})},
                                people_sources(), used - 1);
  ASSERT_FALSE(short_by_one.out.has_value());
  EXPECT_EQ(short_by_one.out.error(), QueryError::fuel_exhausted());
}

// The later passes account for the definitions they need not evaluate again: with any budget
// short of the whole, the run ends FuelExhausted having spent all of it, wherever in which pass
// the budget ends; with more, it leaves exactly the surplus.
TEST(Rules, EveryBudgetOfARecursiveRuleIsSpentExactly) {
  auto full = run_rules(reach_rules(), {form("reach", {lng(200), sym("?x")})}, people_sources());
  ASSERT_TRUE(full.out.has_value());
  const std::uint64_t used = kUnlimitedFuel - full.ctx->fuel;
  for (std::uint64_t budget = 0; budget <= used + 2; ++budget) {
    SCOPED_TRACE("budget " + std::to_string(budget));
    auto r = run_rules(reach_rules(), {form("reach", {lng(200), sym("?x")})}, people_sources(),
                       budget);
    if (budget < used) {
      ASSERT_FALSE(r.out.has_value());
      EXPECT_EQ(r.out.error(), QueryError::fuel_exhausted());
      EXPECT_EQ(r.ctx->fuel, 0u);
      EXPECT_LE(r.ctx->datoms_scanned, budget);
    } else {
      ASSERT_TRUE(r.out.has_value()) << r.out.error().message();
      EXPECT_EQ(show(*r.ctx, *r.out), show(*full.ctx, *full.out));
      EXPECT_EQ(r.ctx->fuel, budget - used);
      EXPECT_EQ(r.ctx->datoms_scanned, full.ctx->datoms_scanned);
    }
  }
}

Edn grow_rules() {
  return vec({vec({form("grow", {sym("?n")}), vec({lst({sym("+"), sym("?n"), lng(1)}), sym("?m")}),
                   form("grow", {sym("?m")})})});
}

// Every call has a new key, so only the bound on a run's distinct calls ends the walk; on a
// small stack as well, since calls leading into new calls take no stack.
TEST(Rules, EverGrowingArgumentsFailAtTheBoundOnDistinctCalls) {
  for (const std::uint64_t limit : {1u, 2u, 1000u, 20000u}) {
    SCOPED_TRACE(limit);
    ClauseList cs = clauses({form("grow", {lng(0)})});
    auto rs = rules(grow_rules());
    auto ctx = make_ctx(people_sources(), cs, rs);
    ctx->row_limit = limit;
    std::optional<QueryResult<RowList>> out;
    ASSERT_TRUE(run_with_stack(std::size_t{1} << 20, [&] { out = run(*ctx, cs); }));
    ASSERT_FALSE(out->has_value());
    EXPECT_EQ((*out).error(), too_many_calls(limit));
    EXPECT_EQ(ctx->memo.size(), limit);
  }
  EXPECT_EQ(too_many_calls(7),
            QueryError::unsupported("rule calls with more than 7 distinct arguments"));
}

// Each of four nodes links to all four: a walk from one makes five calls (the first by its
// number, then the four by reference), whose scans give four rows each. With a bound of 5 rows
// a clause and 5 calls a run, every call's own scan stays within it, though the four calls that
// wait together make 16 rows between them: the run must succeed as evaluating each call on its
// own does, with the same fuel.
TEST(Rules, CallsScannedTogetherKeepEachCallsBoundOnRows) {
  core::Schema schema;
  schema.insert(attribute(12, core::ValueType::Ref, {.cardinality = core::Cardinality::Many}));
  core::Idents idents;
  idents.insert(core::Keyword::parse("link/next"), 12);
  std::vector<core::Datom> datoms;
  for (core::EntityId a = 1000; a < 1004; ++a) {
    for (core::EntityId b = 1000; b < 1004; ++b) {
      datoms.push_back(core::Datom{a, 12, Value::of_ref(b), kTx1, true});
    }
  }
  const Sources sources{{"$", std::make_shared<const db::Db>(db::Db::from_current_snapshot(
                                  1, std::move(schema), std::move(idents),
                                  core::KeywordInterner{}, std::move(datoms)))}};
  ClauseList cs = clauses({form("reach", {lng(1000), sym("?x")})});
  std::vector<RuleDef> batched = rules(reach_rules());
  std::vector<RuleDef> listed = batched;  // a comparison that holds keeps them off the batches
  for (RuleDef& d : listed) d.body.push_back(clause(vec({lst({sym("="), lng(1), lng(1)})})));
  std::vector<std::unique_ptr<ExecCtx>> ctxs;
  for (const std::vector<RuleDef>* rs : {&batched, &listed}) {
    auto ctx = make_ctx(sources, cs, *rs);
    ctx->row_limit = 5;
    auto out = run(*ctx, cs);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(show(*ctx, *out), xs({1000, 1001, 1002, 1003}));
    ctxs.push_back(std::move(ctx));
  }
  EXPECT_EQ(ctxs[0]->fuel, ctxs[1]->fuel);
  EXPECT_EQ(ctxs[0]->datoms_scanned, ctxs[1]->datoms_scanned);
}

// Entities 1000 -> 1001 -> ... -> 1000 + n linked by :link/next.
std::shared_ptr<const db::Db> chain_db(std::uint64_t n) {
  core::Schema schema;
  schema.insert(attribute(12, core::ValueType::Ref));
  core::Idents idents;
  idents.insert(core::Keyword::parse("link/next"), 12);
  std::vector<core::Datom> datoms;
  for (core::EntityId e = 1000; e < 1000 + n; ++e) {
    datoms.push_back(core::Datom{e, 12, Value::of_ref(e + 1), kTx1, true});
  }
  return std::make_shared<const db::Db>(db::Db::from_current_snapshot(
      1, std::move(schema), std::move(idents), core::KeywordInterner{}, std::move(datoms)));
}

// Reaching along a chain leads from each call into the next; a thread with a small stack walks
// all of it.
TEST(Rules, LongChainIsFullyReachableOnASmallStack) {
  constexpr std::int64_t kLinks = 5000;
  const Sources sources{{"$", chain_db(kLinks)}};
  struct Case {
    std::int64_t from, to;
    std::size_t rows;
  };
  const std::vector<Case> cases = {
      {1000, 1000 + kLinks, 1},  // end to end
      {1000, 1000 + kLinks / 2, 1},
      {1000, 999, 0},  // walks the whole chain and finds nothing
      {1000 + kLinks, 1000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
    std::optional<RuleRun> r;
    ASSERT_TRUE(run_with_stack(std::size_t{1} << 20, [&] {
      r = run_rules(reach_rules(), {form("reach", {lng(c.from), lng(c.to)})}, sources);
    }));
    ASSERT_TRUE(r->out.has_value()) << r->out.error().message();
    EXPECT_EQ(r->out->size(), c.rows);
  }
}

TEST(Rules, DefinitionErrors) {
  struct Case {
    const char* name;
    Edn rule_set;
    Edn where;
    QueryError error;
  };
  const Edn mixed = vec({vec({form("r", {sym("?a"), sym("?b")}), link("?a", "?b")}),
                         vec({form("r", {sym("?a"), sym("?b"), sym("?c")}), link("?a", "?b")})});
  const Edn required = vec({vec({form("r", {vec({sym("?a")}), sym("?b")}), link("?a", "?b")})});
  const Edn open_head = vec({vec({form("h", {sym("?x"), sym("?y")}), link("?x", "?z")})});
  const std::vector<Case> cases = {
      {"head of three after a head of two", mixed, form("r", {sym("?s"), sym("?x")}),
       QueryError::arity("rule r expects 3 arguments")},
      {"head of two first", mixed, form("r", {sym("?s"), sym("?x"), sym("?y")}),
       QueryError::arity("rule r expects 2 arguments")},
      {"required argument _", required, form("r", {sym("_"), sym("?x")}),
       QueryError::unbound("rule r requires its first 1 arguments bound")},
      {"required argument unbound", required, form("r", {sym("?s"), sym("?x")}),
       QueryError::unbound("rule r requires its first 1 arguments bound")},
      {"head variable the body leaves unbound", open_head, form("h", {sym("?s"), sym("?t")}),
       QueryError::unbound("?y")},
      {"unknown rule", required, form("nope", {lng(1)}), QueryError::unsupported("unknown rule nope")},
      {"constant without a value", required, form("r", {lst({lng(1)}), sym("?x")}),
       QueryError::type("bad rule argument (1)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_rules(c.rule_set, {c.where}, people_sources());
    ASSERT_FALSE(r.out.has_value());
    EXPECT_EQ(r.out.error(), c.error) << r.out.error().message();
  }
  auto no_db = run_rules(required, {form("r", {kw("a/b"), sym("?x")})}, Sources{});
  ASSERT_FALSE(no_db.out.has_value());
  EXPECT_EQ(no_db.out.error(), QueryError::type("bad rule argument :a/b"));
}

TEST(Rules, RequiredArgumentBoundSucceeds) {
  const Edn required = vec({vec({form("r", {vec({sym("?a")}), sym("?b")}), link("?a", "?b")})});
  auto r = run_rules(required, {form("r", {lng(200), sym("?x")})}, people_sources());
  ASSERT_TRUE(r.out.has_value()) << r.out.error().message();
  EXPECT_EQ(show(*r.ctx, *r.out), xs({201}));
}

TEST(Rules, SameKeyFromTwoRowsJoinsTheSameAnswers) {
  ClauseList cs = clauses({form("reach", {lng(203), sym("?x")})});
  auto rs = rules(reach_rules());
  auto ctx = make_ctx(people_sources(), cs, rs, {"?row"});
  auto out = run(*ctx, cs, {row(*ctx, {{"?row", Value::of_long(1)}}),
                            row(*ctx, {{"?row", Value::of_long(2)}})});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(show(*ctx, *out),
            (std::vector<std::string>{"{?row: Long(1), ?x: " + ref(204) + "}",
                                      "{?row: Long(1), ?x: " + ref(205) + "}",
                                      "{?row: Long(2), ?x: " + ref(204) + "}",
                                      "{?row: Long(2), ?x: " + ref(205) + "}"}));
}

TEST(Rules, RepeatedArgumentVariableIsCheckedAtItsSecondPosition) {
  // reach(?x, ?x): the nodes that reach themselves, the cycle only.
  auto r = run_rules(reach_rules(), {form("reach", {sym("?x"), sym("?x")})}, people_sources());
  ASSERT_TRUE(r.out.has_value()) << r.out.error().message();
  EXPECT_EQ(show(*r.ctx, *r.out), xs({300, 301, 302}));
}

TEST(Rules, RepeatedVariableInABodysLastCallIsChecked) {
  // (on-cycle ?x) ends with reach(?x, ?x): the second position checks what the first binds.
  const Edn both = vec({
      vec({form("on-cycle", {sym("?x")}), form("reach", {sym("?x"), sym("?x")})}),
      vec({form("reach", {sym("?a"), sym("?b")}), link("?a", "?b")}),
      vec({form("reach", {sym("?a"), sym("?b")}), link("?a", "?m"),
           form("reach", {sym("?m"), sym("?b")})}),
  });
  auto r = run_rules(both, {form("on-cycle", {sym("?x")})}, people_sources());
  ASSERT_TRUE(r.out.has_value()) << r.out.error().message();
  EXPECT_EQ(show(*r.ctx, *r.out), xs({300, 301, 302}));
}

TEST(Rules, CallOverNoRowsEvaluatesNothing) {
  ClauseList cs = clauses({form("nope", {lst({lng(1)})})});
  auto ctx = make_ctx(people_sources(), cs);
  CallStack stack;
  auto out = eval_rule_call(*ctx, std::get<Clause::RuleCall>(cs[0].v), {}, stack);
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->empty());
}

}  // namespace
}  // namespace velsar::query::support

namespace velsar::query::support {
namespace {

// count(?n) holds for 1 .. limit, each pass adding what the memo's numbers so far lead to.
Edn count_rules(std::int64_t limit) {
  return vec({vec({form("count", {sym("?n")}), vec({lst({sym("ground"), lng(1)}), sym("?n")})}),
              vec({form("count", {sym("?m")}), form("count", {sym("?k")}),
                   vec({lst({sym("<"), sym("?k"), lng(limit)})}),
                   vec({lst({sym("+"), sym("?k"), lng(1)}), sym("?m")})})});
}

// (pass ?a ?b) hands on the answers of (give ?a ?b), its last call; `give` answers `value` when
// it is above 5, else nothing.
Edn pass_on_rules(std::int64_t value) {
  return vec({vec({form("pass", {sym("?a"), sym("?b")}), vec({lst({sym(">"), sym("?a"), lng(0)})}),
                   form("give", {sym("?a"), sym("?b")})}),
              vec({form("give", {sym("?x"), sym("?y")}),
                   vec({lst({sym("ground"), lng(value)}), sym("?y")}),
                   vec({lst({sym(">"), sym("?y"), lng(5)})})})});
}

// (down ?n ?r): from n down to 0 by tail calls with new keys; 0 answers 7.
Edn down_rules() {
  return vec({vec({form("down", {sym("?n"), sym("?r")}), vec({lst({sym(">"), sym("?n"), lng(0)})}),
                   vec({lst({sym("-"), sym("?n"), lng(1)}), sym("?m")}),
                   form("down", {sym("?m"), sym("?r")})}),
              vec({form("down", {sym("?n"), sym("?r")}), vec({lst({sym("="), sym("?n"), lng(0)})}),
                   vec({lst({sym("ground"), lng(7)}), sym("?r")})})});
}

// The passes after the first cost one unit of fuel each: a run that needs k of them succeeds
// with fuel k and fails with k - 1; one whose first pass adds nothing needs none. No rule here
// scans a datom, so the fuel is the passes exactly.
TEST(Rules, ExtraPassesTable) {
  const Edn nothing = vec({vec({form("none", {sym("?x")}),
                                vec({lst({sym("ground"), lng(1)}), sym("?x")}),
                                vec({lst({sym(">"), sym("?x"), lng(5)})})})});
  struct Case {
    const char* name;
    Edn rule_set;
    Edn where;
    std::uint64_t passes;  // the passes after the first
    std::vector<std::string> rows;
  };
  const std::vector<Case> cases = {
      {"first pass adds nothing", nothing, form("none", {sym("?x")}), 0, {}},
      // The first pass finds 1 and, from the 1 already in the memo, 2; each later pass one more.
      {"count to 1", count_rules(1), form("count", {sym("?n")}), 1, {"{?n: Long(1)}"}},
      {"count to 2", count_rules(2), form("count", {sym("?n")}), 1,
       {"{?n: Long(1)}", "{?n: Long(2)}"}},
      {"count to 3", count_rules(3), form("count", {sym("?n")}), 2,
       {"{?n: Long(1)}", "{?n: Long(2)}", "{?n: Long(3)}"}},
      {"count to 6", count_rules(6), form("count", {sym("?n")}), 5,
       {"{?n: Long(1)}", "{?n: Long(2)}", "{?n: Long(3)}", "{?n: Long(4)}", "{?n: Long(5)}",
        "{?n: Long(6)}"}},
      // A link to a call without answers adds nothing.
      {"last call without answers", pass_on_rules(1), form("pass", {lng(1), sym("?b")}), 0, {}},
      {"last call with an answer", pass_on_rules(9), form("pass", {lng(1), sym("?b")}), 1,
       {"{?b: Long(9)}"}},
      // Every call below completes before its caller links to it: one pass finds everything.
      {"tail calls down a chain of keys", down_rules(), form("down", {lng(4), sym("?r")}), 1,
       {"{?r: Long(7)}"}},
      {"tail calls with both arguments bound", down_rules(), form("down", {lng(4), lng(7)}), 1,
       {"{}"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fed = run_rules(c.rule_set, {c.where}, people_sources(), c.passes);
    ASSERT_TRUE(fed.out.has_value()) << fed.out.error().message();
    EXPECT_EQ(show(*fed.ctx, *fed.out), c.rows);
    EXPECT_EQ(fed.ctx->fuel, 0u);
    EXPECT_EQ(fed.ctx->datoms_scanned, 0u);
    if (c.passes > 0) {
      auto starved = run_rules(c.rule_set, {c.where}, people_sources(), c.passes - 1);
      ASSERT_FALSE(starved.out.has_value());
      EXPECT_EQ(starved.out.error(), QueryError::fuel_exhausted());
    }
  }
}

// Along a chain every call of the closure answers from the one after it: each keeps its own
// link only, not a copy of everything after it, so the memo grows with the chain, not with its
// square.
TEST(Rules, ClosureCallsShareTheirAnswers) {
  constexpr std::int64_t kLinks = 2000;
  const Sources sources{{"$", chain_db(kLinks)}};
  std::optional<RuleRun> r;
  ASSERT_TRUE(run_with_stack(std::size_t{512} << 20, [&] {
    r = run_rules(reach_rules(), {form("reach", {lng(1000), sym("?x")})}, sources);
  }));
  ASSERT_TRUE(r->out.has_value()) << r->out.error().message();
  ASSERT_EQ(r->out->size(), static_cast<std::size_t>(kLinks));
  EXPECT_EQ(r->ctx->memo.size(), static_cast<std::size_t>(kLinks) + 1);
  // The outermost call's start is the query's Long; the calls below it start at the links' Refs.
  const RuleMemo::Entry* first = r->ctx->memo.find(CallKey{"reach", {Value::of_long(1000), std::nullopt}});
  ASSERT_NE(first, nullptr);
  std::size_t own = first->own().size();
  for (core::EntityId e = 1001; e <= 1000 + kLinks; ++e) {
    const RuleMemo::Entry* entry = r->ctx->memo.find(CallKey{"reach", {Value::of_ref(e), std::nullopt}});
    ASSERT_NE(entry, nullptr) << e;
    own += entry->own().size();
  }
  EXPECT_EQ(own, static_cast<std::size_t>(kLinks));
}

}  // namespace
}  // namespace velsar::query::support

namespace velsar::query::support {
namespace {

// count(?n) for 1 .. 6 again, with a clause after the recursive call that scans one datom per
// row: ann's age, which is not negative. Each pass joins only the answers the call gained since
// the pass before, so every answer below 6 goes through the clause once (5 datoms), where
// joining all answers every pass would scan 1 + 2 + 3 + 4 + 5 + 5.
TEST(Rules, RecursiveCallJoinsEachAnswerOnce) {
  const Edn counting = vec({
      vec({form("count", {sym("?n")}), vec({lst({sym("ground"), lng(1)}), sym("?n")})}),
      vec({form("count", {sym("?m")}), form("count", {sym("?k")}),
           vec({lst({sym("<"), sym("?k"), lng(6)})}),
           lst({sym("not"), vec({lng(100), kw("person/age"), sym("?z")}),
                vec({lst({sym("<"), sym("?z"), lng(0)})})}),
           vec({lst({sym("+"), sym("?k"), lng(1)}), sym("?m")})}),
  });
  auto r = run_rules(counting, {form("count", {sym("?n")})}, people_sources());
  ASSERT_TRUE(r.out.has_value()) << r.out.error().message();
  EXPECT_EQ(r.out->size(), 6u);
  EXPECT_EQ(r.ctx->datoms_scanned, 5u);
  EXPECT_EQ(kUnlimitedFuel - r.ctx->fuel, 5u + 5u);  // and five passes after the first
}

}  // namespace
}  // namespace velsar::query::support
