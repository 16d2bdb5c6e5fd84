/*
 * Parses queries and single clauses and checks which variables each must name. A result is folded
 * into one string, "ok" or the error text, so a table can pair each query with its outcome. The
 * tables also fix which error wins when several apply: find variables, then :with, then or
 * branches. The last test looks at the variable sets of single clauses, which show why a variable
 * inside a not-join does not count as bound.
 */
#include "query/parse/validate.hpp"

#include <gtest/gtest.h>

#include "query/parse/parser.hpp"
#include "tests/cpp/support/edn_builders.hpp"

namespace velsar::query {
namespace {

using namespace velsar::test;

// The full message is compared, so a change of wording in an error fails these tables.
std::string outcome(const Edn& q) {
  auto r = parse_query(q);
  return r ? "ok" : r.error().message();
}

// Builds a data pattern whose entity is a symbol and whose attribute is a keyword; only the value
// position takes any form.
Edn pat(std::string_view e, std::string_view a, Edn v) { return vec({sym(e), kw(a), std::move(v)}); }

// A variable passes once a clause exposes its name, even if that clause could not supply a value:
// a lone (> ?x 1) or a lone not around ?x is accepted. A not-join exposes its join list alone, so
// ?x in its body stays unbound.
TEST(ValidateTest, FindThenWithThenOrBranches) {
  struct Case {
    Edn query;
    std::string outcome;
  } cases[] = {
      {vec({kw("find"), sym("?x"), kw("where"), pat("?e", "a", sym("?v"))}), "unbound variable ?x"},
      {vec({kw("find"), sym("?x"), kw("in"), sym("?x")}), "ok"},
      {vec({kw("find"), sym("?x"), kw("with"), sym("?y"), kw("where"), pat("?x", "a", lng(1))}),
       "unbound variable ?y"},
      // Every find variable is checked before :with.
      {vec({kw("find"), sym("?x"), kw("with"), sym("?y"), kw("where"), pat("?e", "a", lng(1))}),
       "unbound variable ?x"},
      {vec({kw("find"), sym("?x"), sym("?y"), kw("where"), pat("?e", "a", lng(1))}), "unbound variable ?x"},
      {vec({kw("find"), lst({sym("pull"), sym("?e"), vec({sym("*")})}), kw("where"), pat("?x", "a", lng(1))}),
       "unbound variable ?e"},
      {vec({kw("find"), lst({sym("count"), sym("?v")}), kw("where"), pat("?e", "a", sym("?v"))}), "ok"},
      {vec({kw("find"), sym("?x"), kw("where"), vec({lst({sym(">"), sym("?x"), lng(1)})})}), "ok"},
      {vec({kw("find"), sym("?x"), kw("where"), lst({sym("not"), pat("?x", "a", lng(1))})}), "ok"},
      {vec({kw("find"), sym("?x"), kw("where"), lst({sym("not-join"), vec({sym("?y")}), pat("?x", "a", lng(1))})}),
       "unbound variable ?x"},
      {vec({kw("find"), sym("?y"), kw("where"), vec({lst({sym("f")}), vec({sym("_"), sym("?y")})})}), "ok"},
      {vec({kw("find"), sym("?a"), sym("?b"), kw("in"), vec({sym("?a"), sym("...")}), vec({vec({sym("?b")})})}), "ok"},
      {vec({kw("find"), sym("?a"), kw("where"), lst({sym("r"), sym("?a")})}), "ok"},
      {vec({kw("find"), vec()}), "ok"},
      // A find variable error wins over a branch mismatch.
      {vec({kw("find"), sym("?z"), kw("where"),
            lst({sym("or"), pat("?e", "a", sym("?x")), pat("?e", "b", sym("?y"))})}),
       "unbound variable ?z"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.query), c.outcome) << core::to_string(c.query);
}

TEST(ValidateTest, OrBranchesMustNameTheSameVariablesAtAnyNesting) {
  const std::string mismatch = "query parse error: or branches must bind the same variables";
  Edn bad_or = lst({sym("or"), pat("?e", "a", sym("?x")), pat("?e", "b", sym("?y"))});
  // Both branches name {?e, ?x}. The pos? call only repeats ?x, so it adds nothing to the second
  // set.
  Edn good_or = lst({sym("or"), pat("?e", "a", sym("?x")),
                     lst({sym("and"), pat("?e", "b", sym("?x")), vec({lst({sym("pos?"), sym("?x")})})})});
  // The leading pattern binds ?e, so the find check passes and the clause under test alone decides
  // the outcome.
  auto query = [](Edn clause) {
    return vec({kw("find"), sym("?e"), kw("where"), pat("?e", "k", lng(0)), std::move(clause)});
  };
  struct Case {
    // In the case of an or around two bad ors, both outer branches name {?e, ?x, ?y} and agree, so
    // the error can only come from checking the inner ones.
    Edn clause;
    std::string outcome;
  } cases[] = {
      {bad_or, mismatch},
      {good_or, "ok"},
      {lst({sym("or-join"), vec({sym("?e")}), pat("?e", "a", sym("?x")), pat("?e", "b", sym("?y"))}), "ok"},
      {lst({sym("not"), bad_or}), mismatch},
      {lst({sym("not-join"), vec({sym("?e")}), bad_or}), mismatch},
      {lst({sym("or"), lst({sym("and"), pat("?e", "k", lng(1)), bad_or}), lst({sym("and"), pat("?e", "k", lng(1)), bad_or})}),
       mismatch},
      {lst({sym("or-join"), vec({sym("?e")}), bad_or}), mismatch},
      {lst({sym("or"), pat("?e", "a", sym("?x"))}), "ok"},
      {lst({sym("or")}), "ok"},
      // An or-join inside a plain or contributes only its join variables to the branch.
      {lst({sym("or"), lst({sym("or-join"), vec({sym("?e")}), pat("?e", "a", sym("?q"))}), pat("?e", "b", lng(1))}),
       "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(query(c.clause)), c.outcome) << core::to_string(c.clause);
}

TEST(ValidateTest, ClauseVarsByKind) {
  auto vars_of = [](const Edn& x) {
    auto c = parse_clause(x);
    EXPECT_TRUE(c.has_value());
    return clause_vars(*c);
  };
  EXPECT_EQ(vars_of(vec({sym("?e"), sym("?a"), sym("?v"), sym("?tx"), sym("?added")})),
            (VarSet{"?a", "?added", "?e", "?tx", "?v"}));
  // The placeholder _ is no variable and is left out, as are constants.
  EXPECT_EQ(vars_of(vec({sym("?e"), sym("_"), lng(1)})), (VarSet{"?e"}));
  // A call contributes its arguments as well as the variables of its output binding.
  EXPECT_EQ(vars_of(vec({lst({sym("f"), sym("?x"), lng(1)}), vec({vec({sym("?a"), sym("_")})})})),
            (VarSet{"?a", "?x"}));
  EXPECT_EQ(vars_of(lst({sym("not-join"), vec({sym("?j")}), pat("?x", "a", sym("?y"))})), (VarSet{"?j"}));
  EXPECT_EQ(vars_of(lst({sym("not"), pat("?x", "a", sym("?y"))})), (VarSet{"?x", "?y"}));
  // These branches disagree, which parse_query would reject; parse_clause accepts them, so the
  // union of the branches can be seen.
  EXPECT_EQ(vars_of(lst({sym("or"), pat("?x", "a", lng(1)), pat("?y", "a", lng(1))})), (VarSet{"?x", "?y"}));
  EXPECT_EQ(vars_of(lst({sym("rule"), sym("?b"), sym("?a"), sym("_"), lng(1)})), (VarSet{"?a", "?b"}));
}

}  // namespace
}  // namespace velsar::query
