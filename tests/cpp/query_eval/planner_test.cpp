/*
 * Checks the order the planner gives to query clauses and the cost pairs behind that order. Most
 * tests write clauses as Edn forms and pass them to a helper that parses them, builds a context
 * over a data source and returns the planned order as positions in the written list. The others
 * call the cost function directly to pin down exact estimates. Variable ids belong to one
 * context's table, so a bound set has to be built from the same context that is then passed to the
 * planner.
 */
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "eval_fixture.hpp"
#include "query/plan/planner.hpp"

namespace velsar::query::support {
namespace {

Edn call_clause(std::string_view f, std::initializer_list<Edn> args) {
  return vec({form(f, args)});
}

// The ids of `names` in the context's table: the bound set as the planner takes it.
VarIdSet bound_ids(const ExecCtx& ctx, std::initializer_list<std::string> names) {
  VarIdSet out;
  // value() throws when the table has no such name, so a test can bind only variables its context
  // knows.
  for (const std::string& n : names) out.insert(ctx.vars.find(n).value());
  return out;
}

// Element i of the result is the written index of the clause to run i-th: {1, 0} runs the second
// clause first.
std::vector<std::size_t> order(std::initializer_list<Edn> xs,
                               std::initializer_list<std::string> bound = {},
                               Sources sources = people_sources()) {
  ClauseList cs = clauses(xs);
  auto ctx = make_ctx(std::move(sources), cs);
  return order_clauses(cs, bound_ids(*ctx, bound), *ctx);
}

using Order = std::vector<std::size_t>;

TEST(Planner, EmptyListGivesEmptyOrder) { EXPECT_EQ(order({}), Order{}); }

TEST(Planner, ReadyCallsComeFirstAndUnreadyOnesLast) {
  const Edn gt = call_clause(">", {sym("?x"), lng(1)});
  const Edn pat = vec({sym("?e"), kw("person/age"), sym("?x")});
  // Nothing binds ?x at the start, so the comparison must wait for the pattern although it is
  // written first.
  EXPECT_EQ(order({gt, pat}), (Order{1, 0}));
  EXPECT_EQ(order({pat, gt}, {"?x"}), (Order{1, 0}));
  // [(ground 5) ?x] has only constants: it runs first and binds ?x for the pattern.
  EXPECT_EQ(order({vec({sym("?e"), sym("?a"), sym("?v")}), vec({form("ground", {lng(5)}), sym("?x")})}),
            (Order{1, 0}));
  // missing? is ready once ?e is bound: $ is a constant argument.
  EXPECT_EQ(order({vec({sym("?e"), sym("?a"), sym("?v")}),
                   call_clause("missing?", {sym("$"), sym("?e"), kw("person/age")})},
                  {"?e"}),
            (Order{1, 0}));
}

TEST(Planner, SmallerEstimateFirstAndTiesKeepWrittenOrder) {
  // :person/score has 2 datoms, :link/next 8.
  EXPECT_EQ(order({vec({sym("?e"), kw("link/next"), sym("?v")}),
                   vec({sym("?f"), kw("person/score"), sym("?w")})}),
            (Order{1, 0}));
  // :person/name and :person/age have 3 datoms each.
  EXPECT_EQ(order({vec({sym("?e"), kw("person/age"), sym("?v")}),
                   vec({sym("?f"), kw("person/name"), sym("?w")})}),
            (Order{0, 1}));
  // With the two patterns swapped the result is still {0, 1}, so position decides a tie, not the
  // attribute.
  EXPECT_EQ(order({vec({sym("?f"), kw("person/name"), sym("?w")}),
                   vec({sym("?e"), kw("person/age"), sym("?v")})}),
            (Order{0, 1}));
}

TEST(Planner, BoundAttributeVariableCostsAverageAttributeSize) {
  ClauseList cs = clauses({vec({sym("?e"), sym("?a"), sym("?v")})});
  auto ctx = make_ctx(people_sources(), cs);
  // 19 datoms over 6 attributes.
  EXPECT_EQ(cost(cs[0], bound_ids(*ctx, {"?a"}), *ctx), (Cost{1, 19 / 6}));
  // Binding ?e and ?v as well leaves the estimate at 19 / 6, which is 3 in integer division.
  EXPECT_EQ(cost(cs[0], bound_ids(*ctx, {"?a", "?e", "?v"}), *ctx), (Cost{1, 19 / 6}));
  auto empty = std::make_shared<const db::Db>();
  auto ctx2 = make_ctx(Sources{{"$", empty}}, cs);
  // With no datoms to average over, the estimate is 1 rather than 0.
  EXPECT_EQ(cost(cs[0], bound_ids(*ctx2, {"?a"}), *ctx2), (Cost{1, 1}));
}

TEST(Planner, UnknownIdentIsEstimatedWithoutAttribute) {
  ClauseList cs = clauses({vec({sym("?e"), kw("no/such-ident"), sym("?v")}),
                           vec({sym("?e"), sym("_"), sym("?v")})});
  auto ctx = make_ctx(people_sources(), cs);
  EXPECT_EQ(cost(cs[0], {}, *ctx), cost(cs[1], {}, *ctx));
}

TEST(Planner, UnknownSourceSortsAfterPatternsAndBeforeRuleCalls) {
  const Edn other = vec({sym("$other"), sym("?e"), sym("?a"), sym("?v")});
  const Edn full = vec({sym("?e"), sym("?a"), sym("?v")});
  const Edn rule = form("r", {sym("?e")});
  EXPECT_EQ(order({rule, other, full}), (Order{2, 1, 0}));
  ClauseList cs = clauses({other});
  auto ctx = make_ctx(people_sources(), cs);
  // The first component is 1, as for a pattern on a known source, so the maximal second one puts
  // it behind them.
  EXPECT_EQ(cost(cs[0], {}, *ctx), (Cost{1, std::numeric_limits<std::uint64_t>::max()}));
}

TEST(Planner, NotOrAndUnreadyCallsGoLastInWrittenOrder) {
  const Edn not1 = form("not", {vec({sym("?e"), kw("person/age"), lng(1)})});
  const Edn unready = call_clause("<", {sym("?zz"), lng(1)});
  const Edn not2 = form("not", {vec({sym("?e"), kw("person/age"), lng(2)})});
  const Edn rule = form("r", {sym("?e")});
  const Edn pat = vec({sym("?e"), kw("person/age"), sym("?v")});
  // The pattern (4) and the rule call (2) move ahead; 0, 1 and 3 keep their written order, with
  // the unready call staying between the two nots.
  EXPECT_EQ(order({not1, unready, rule, not2, pat}), (Order{4, 2, 0, 1, 3}));
}

}  // namespace
}  // namespace velsar::query::support
