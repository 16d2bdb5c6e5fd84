/*
 * Checks which names a VarTableBuilder gathers from parsed queries, from parsed rules and from raw
 * forms. Names are added first and numbered when the table is built, so each expected list, read
 * back from id 0 upward, states both the members and their order.
 */
#include "query/eval/var_table.hpp"

#include <gtest/gtest.h>

#include "query/parse/parser.hpp"
#include "tests/cpp/support/edn_builders.hpp"

namespace velsar::query {
namespace {

using namespace velsar::test;

std::vector<std::string> names_of(const VarTable& t) {
  std::vector<std::string> out;
  for (VarId i = 0; i < t.size(); ++i) out.push_back(t.name(i));
  return out;
}

// ?inner must be collected although its not-join hides it from clause_vars. Symbols such as $, ...
// and _ and the called names are not variables and stay out.
TEST(VarTableBuilderTest, CollectsEveryVariableOfTheQueryAtAnyNesting) {
  auto q = parse_query(vec({
      kw("find"), sym("?f"), lst({sym("count"), sym("?agg")}), kw("with"), sym("?w"), kw("in"),
      sym("$"), sym("?s"), vec({sym("?c"), sym("...")}), vec({vec({sym("?r1"), sym("?r2")})}),
      kw("where"), vec({sym("?f"), sym("?agg"), sym("?w")}),
      lst({sym("not-join"), vec({sym("?nj")}), vec({sym("?nj"), kw("a"), sym("?inner")})}),
      lst({sym("or"), vec({sym("?o"), kw("a"), lng(1)}),
           lst({sym("and"), vec({sym("?o"), kw("b"), lng(1)})})}),
      vec({lst({sym("f"), sym("?arg")}), vec({vec({sym("?t1"), sym("_")})})}),
      lst({sym("rule"), sym("?call"), sym("_")}),
  }));
  ASSERT_TRUE(q.has_value()) << q.error().message();
  VarTableBuilder b;
  b.add_query(*q);
  EXPECT_EQ(names_of(std::move(b).build()),
            (std::vector<std::string>{"?agg", "?arg", "?c", "?call", "?f", "?inner", "?nj", "?o",
                                      "?r1", "?r2", "?s", "?t1", "?w"}));
}

TEST(VarTableBuilderTest, CollectsVariableSymbolsOfUnparsedRuleInputs) {
  // The search must reach into lists, map keys, tagged values and sets. Only a leading question
  // mark makes a variable, so x? is passed over.
  Edn rules = vec({vec({lst({sym("r"), vec({sym("?a")}), sym("?b")}),
                        edn_map({{sym("?k"), tagged("t", Edn::set({sym("?in-set")}))}}),
                        vec({sym("?b"), sym("x?"), sym("_")})})});
  VarTableBuilder b;
  b.add("?z");
  b.add_symbols(rules);
  EXPECT_EQ(names_of(std::move(b).build()),
            (std::vector<std::string>{"?a", "?b", "?in-set", "?k", "?z"}));

  auto parsed = parse_rules(vec({vec({lst({sym("r"), vec({sym("?a")}), sym("?b")}),
                                      vec({sym("?a"), kw("p"), sym("?c")})})}));
  ASSERT_TRUE(parsed.has_value());
  VarTableBuilder from_defs;
  // Parsed rules give the head variables, bracketed or not, and those of the body.
  from_defs.add_rules(*parsed);
  EXPECT_EQ(names_of(std::move(from_defs).build()), (std::vector<std::string>{"?a", "?b", "?c"}));
}

}  // namespace
}  // namespace velsar::query
