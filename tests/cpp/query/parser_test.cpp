/*
 * Tests the step from EDN data to the parsed query structures. parse_query handles whole queries,
 * parse_clause a single :where clause and parse_rules a rule set; each returns either the parsed
 * form or an error whose exact message is checked. Small helpers unwrap those results, and tables
 * pair bad input with its message. The final test builds very deep input to check the nesting
 * limit of both parse_query and parse_rules.
 */
#include "query/parse/parser.hpp"

#include <gtest/gtest.h>

#include "tests/cpp/support/edn_builders.hpp"

namespace velsar::query {
namespace {

using namespace velsar::test;

// The single character U+2026 in UTF-8, which error messages use to stand for omitted arguments;
// three full stops would not match.
const std::string kEllipsis = "\xE2\x80\xA6";

// [:find ?x :where [?x :a/b 1]] with extra sections spliced in.
Edn pattern_x() { return vec({sym("?x"), kw("a/b"), lng(1)}); }

// Returns a marker when parsing succeeds, so a case that should fail but does not shows up as an
// ordinary string mismatch.
std::string parse_error(const Edn& q) {
  auto r = parse_query(q);
  if (r) return "<parsed>";
  return r.error().message();
}

// On failure the test is marked failed and an empty Query comes back, so callers can go on. The
// error text is read only when the expectation fails, because the macro does not evaluate the
// streamed part otherwise.
Query parsed(const Edn& q) {
  auto r = parse_query(q);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r ? *r : Query{};
}

// The vector form is a flat run in which a keyword opens a section and the items up to the next
// section belong to it; the map form holds each section as a vector. Both must give equal queries.
TEST(ParserTest, VectorAndMapFormsParseToTheSameQuery) {
  Edn v = vec({kw("find"), sym("?x"), kw("in"), sym("$"), kw("where"), pattern_x()});
  Edn m = edn_map({{kw("find"), vec({sym("?x")})},
                   {kw("in"), vec({sym("$")})},
                   {kw("where"), vec({pattern_x()})}});
  Query a = parsed(v);
  EXPECT_EQ(a, parsed(m));
  ASSERT_EQ(a.where.size(), 1u);
  const auto& p = std::get<Clause::Pattern>(a.where[0].v);
  // The pattern names no source, so the default "$" is filled in; the unused tx and added
  // positions become blanks.
  EXPECT_EQ(p.src, "$");
  EXPECT_EQ(*p.e.var(), "?x");
  EXPECT_EQ(*p.a.constant(), kw("a/b"));
  EXPECT_EQ(*p.v.constant(), lng(1));
  EXPECT_EQ(p.tx.kind(), Term::Kind::Blank);
  EXPECT_EQ(p.added.kind(), Term::Kind::Blank);
}

// An empty vector lacks :find altogether, whereas [:find] has the section but no elements, and the
// messages differ. A final "." is accepted only after a single element; after two it is read as a
// find element and refused. In the case where :where is given a bare pattern, each item of that
// pattern is taken as a clause, so the complaint is about ?x.
TEST(ParserTest, QueryShapeErrors) {
  struct Case {
    Edn query;
    std::string error;
  } cases[] = {
      {vec({sym("find"), sym("?x")}), "query parse error: vector query must start with a keyword"},
      {vec(), "query parse error: query requires :find"},
      {lst({kw("find"), sym("?x")}), "query parse error: query must be a map or vector"},
      {lng(1), "query parse error: query must be a map or vector"},
      {edn_map({{kw("where"), vec()}}), "query parse error: query requires :find"},
      {edn_map({{kw("find"), sym("?x")}}), "query parse error: :find must be a vector"},
      {vec({kw("find")}), "query parse error: :find requires at least one element"},
      {vec({kw("find"), vec({sym("?x"), sym("?y"), sym("...")})}),
       "query parse error: collection find takes one element"},
      {vec({kw("find"), vec({sym("...")})}), "query parse error: collection find takes one element"},
      {vec({kw("find"), sym("?x"), sym("?y"), sym(".")}), "query parse error: bad find element ."},
      {vec({kw("find"), lst()}), "query parse error: empty find call"},
      {vec({kw("find"), lst({lng(1)})}), "query parse error: find call must start with a symbol"},
      {vec({kw("find"), lst({sym("pull"), sym("?e")})}),
       "query parse error: pull takes an entity variable and a pattern"},
      {vec({kw("find"), lst({sym("pull"), sym("e"), vec()})}),
       "query parse error: expected variable, got e"},
      {vec({kw("find"), lst({sym("count")})}), "query parse error: malformed aggregate (count " + kEllipsis + ")"},
      {vec({kw("find"), lst({sym("count"), str("x")})}),
       "query parse error: expected variable, got \"x\""},
      {vec({kw("find"), lst({sym("count"), dbl(1.0), sym("?x")})}),
       "query parse error: malformed aggregate (count " + kEllipsis + ")"},
      {vec({kw("find"), lst({sym("max"), lng(1), sym("?x"), sym("?y")})}),
       "query parse error: malformed aggregate (max " + kEllipsis + ")"},
      {edn_map({{kw("find"), vec({kw("x")})}}), "query parse error: bad find element :x"},
      {edn_map({{kw("find"), vec({sym("?x")})}, {kw("with"), sym("?y")}}),
       "query parse error: :with must be a vector"},
      {vec({kw("find"), sym("?x"), kw("with"), lng(3)}), "query parse error: expected variable, got 3"},
      {edn_map({{kw("find"), vec({sym("?x")})}, {kw("in"), sym("$")}}),
       "query parse error: :in must be a vector"},
      {edn_map({{kw("find"), vec({sym("?x")})}, {kw("where"), pattern_x()}, }),
       "query parse error: bad clause ?x"},
      {edn_map({{kw("find"), vec({sym("?x")})}, {kw("where"), kw("w")}}),
       "query parse error: :where must be a vector"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.query), c.error) << core::to_string(c.query);
}

// When a section is repeated, the first one counts: :find ?b is dropped without an error. An
// unknown section such as :limit also takes its items with it, so the 5 does not end up in :find.
TEST(ParserTest, FirstSectionIsInForceAndUnknownSectionsAreIgnored) {
  Query q = parsed(vec({kw("find"), sym("?a"), kw("where"), vec({sym("?a"), kw("x"), lng(1)}),
                        kw("find"), sym("?b")}));
  EXPECT_EQ(q.find.elems()[0]->var(), "?a");
  Query limit = parsed(vec({kw("find"), sym("?x"), kw("limit"), lng(5), kw("where"), pattern_x()}));
  EXPECT_EQ(limit.where.size(), 1u);
  // A keyword with a namespace does not open a section.
  Query ns = parsed(vec({kw("find"), sym("?x"), kw("where"), vec({sym("?x"), kw("a/b")})}));
  EXPECT_EQ(*std::get<Clause::Pattern>(ns.where[0].v).a.constant(), kw("a/b"));
}

TEST(ParserTest, FindShapes) {
  // Wraps a :find value in a map query that has :in but no :where, which is enough for it to
  // parse.
  auto find_of = [](Edn find) {
    return parsed(edn_map({{kw("find"), std::move(find)}, {kw("in"), vec({sym("?x"), sym("?y")})}})).find;
  };
  FindSpec scalar = find_of(vec({sym("?x"), sym(".")}));
  EXPECT_EQ(scalar.kind(), FindSpec::Kind::Scalar);
  FindSpec coll = find_of(vec({vec({sym("?x"), sym("...")})}));
  EXPECT_EQ(coll.kind(), FindSpec::Kind::Coll);
  // Inside the inner vector, a trailing "..." makes a collection and anything else a tuple, even
  // with one element or none.
  FindSpec tuple = find_of(vec({vec({sym("?x"), sym("?y")})}));
  EXPECT_EQ(tuple.kind(), FindSpec::Kind::Tuple);
  EXPECT_EQ(tuple.elems().size(), 2u);
  FindSpec one = find_of(vec({vec({sym("?x")})}));
  EXPECT_EQ(one.kind(), FindSpec::Kind::Tuple);
  EXPECT_EQ(one.elems().size(), 1u);
  FindSpec empty = find_of(vec({vec()}));
  EXPECT_EQ(empty.kind(), FindSpec::Kind::Tuple);
  EXPECT_TRUE(empty.elems().empty());
  // In the map form a list is accepted as the :find section itself, so its two symbols are two
  // elements; nested inside a vector, the same list would be read as a call.
  FindSpec rel = find_of(lst({sym("?x"), sym("?y")}));
  EXPECT_EQ(rel.kind(), FindSpec::Kind::Rel);
  EXPECT_EQ(rel.elems().size(), 2u);

  // An aggregate has its variable last, with an optional integer before it. The parser keeps a
  // negative count such as -1, and leaves the count empty when none is written.
  FindSpec aggs = find_of(vec({lst({sym("count"), sym("?x")}), lst({sym("count-distinct"), sym("?y")}),
                               lst({sym("sample"), lng(-1), sym("?x")}),
                               lst({sym("pull"), sym("?y"), vec({sym("*")})})}));
  auto elems = aggs.elems();
  const auto& count = std::get<FindElem::Aggregate>(elems[0]->v);
  EXPECT_EQ(count.name, "count");
  EXPECT_FALSE(count.count.has_value());
  EXPECT_EQ(std::get<FindElem::Aggregate>(elems[1]->v).name, "count-distinct");
  EXPECT_EQ(std::get<FindElem::Aggregate>(elems[2]->v).count, -1);
  const auto& pull = std::get<FindElem::Pull>(elems[3]->v);
  EXPECT_EQ(pull.var, "?y");
  // The pull pattern is stored as the EDN it was given, not parsed further here.
  EXPECT_EQ(pull.pattern, vec({sym("*")}));
}

// Leaving out :in supplies the default database "$", but writing :in with nothing after it means
// no inputs at all.
TEST(ParserTest, InSpecifications) {
  Query none = parsed(vec({kw("find"), sym("?x"), kw("where"), pattern_x()}));
  ASSERT_EQ(none.in.size(), 1u);
  EXPECT_EQ(debug(none.in[0]), "Db(\"$\")");
  Query empty = parsed(vec({kw("find"), sym("?x"), kw("in"), kw("where"), pattern_x()}));
  EXPECT_TRUE(empty.in.empty());

  // One query holds the whole range of input forms: databases start with "$", "%" alone stands for
  // rules, and the bracket shape selects collection, relation or tuple.
  Query all = parsed(vec({kw("find"), sym("?name"), sym("?tag"), sym("?k"), sym("?v"), sym("?a"),
                          sym("?b"), kw("in"), sym("$"), sym("%"), sym("?name"),
                          vec({sym("?tag"), sym("...")}), vec({vec({sym("?k"), sym("?v")})}),
                          vec({sym("?a"), sym("?b")}), sym("$hist")}));
  std::vector<std::string> shown;
  for (const auto& s : all.in) shown.push_back(debug(s));
  EXPECT_EQ(shown, (std::vector<std::string>{"Db(\"$\")", "Rules", "Scalar(\"?name\")",
                                              "Coll(\"?tag\")", "Rel([\"?k\", \"?v\"])",
                                              "Tuple([\"?a\", \"?b\"])", "Db(\"$hist\")"}));

  // "%rules" fails because only the bare "%" means rules. "_" is refused in a collection here,
  // although function bindings accept it.
  struct Case {
    Edn in;
    std::string error;
  } errors[] = {
      {sym("%rules"), "query parse error: bad :in binding %rules"},
      {sym("x"), "query parse error: bad :in binding x"},
      {lst({sym("?x")}), "query parse error: bad :in binding (?x)"},
      {vec({sym("?x"), sym("?y"), sym("...")}), "query parse error: collection binding takes one variable"},
      {vec({sym("_"), sym("...")}), "query parse error: expected variable, got _"},
      {vec({vec({sym("?k"), lng(1)})}), "query parse error: expected variable, got 1"},
      {lng(1), "query parse error: bad :in binding 1"},
  };
  for (const auto& c : errors) {
    // A valid ?x comes first, so each error arises from the second input.
    EXPECT_EQ(parse_error(vec({kw("find"), sym("?x"), kw("in"), sym("?x"), c.in})), c.error);
  }
  // An empty vector is a tuple of no variables.
  Query tuple0 = parsed(vec({kw("find"), sym("?x"), kw("in"), sym("?x"), vec()}));
  EXPECT_EQ(debug(tuple0.in[1]), "Tuple([])");
}

// Gives an empty Clause after a failure, so the std::get calls in the tests throw if that
// alternative is not the one they expect.
Clause clause(const Edn& x) {
  auto r = parse_clause(x);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r ? *r : Clause{};
}

// The counterpart of parse_error for single clauses.
std::string clause_error(const Edn& x) {
  auto r = parse_clause(x);
  return r ? "<parsed>" : r.error().message();
}

// Positions are entity, attribute, value, transaction and added; those left out are blanks. Only
// "_" itself is blank: "_x" and the empty symbol are constants, while a lone "?" is already a
// variable.
TEST(ParserTest, DataPatterns) {
  // The clause is kept in a named variable because std::get returns a reference into it; taken
  // from a temporary, that reference would dangle.
  Clause p1_c = clause(vec({sym("?e")}));
  const auto& p1 = std::get<Clause::Pattern>(p1_c.v);
  EXPECT_EQ(*p1.e.var(), "?e");
  EXPECT_EQ(p1.a.kind(), Term::Kind::Blank);
  Clause p2_c = clause(vec({sym("$h"), sym("?e"), kw("a"), sym("?v")}));
  const auto& p2 = std::get<Clause::Pattern>(p2_c.v);
  // A leading symbol that starts with "$" chooses the source and does not count as a position, so
  // $h, ?e, :a, ?v has three.
  EXPECT_EQ(p2.src, "$h");
  EXPECT_EQ(*p2.v.var(), "?v");
  Clause p3_c = clause(vec({sym("?e"), kw("a"), sym("_x")}));
  const auto& p3 = std::get<Clause::Pattern>(p3_c.v);
  EXPECT_EQ(*p3.v.constant(), sym("_x"));
  Clause p4_c = clause(vec({sym("?e"), kw("a"), sym("?")}));
  const auto& p4 = std::get<Clause::Pattern>(p4_c.v);
  EXPECT_EQ(*p4.v.var(), "?");
  Clause p5_c = clause(vec({sym("?e"), sym("_"), sym(""), sym("?tx"), Edn::bool_(true)}));
  const auto& p5 = std::get<Clause::Pattern>(p5_c.v);
  EXPECT_EQ(p5.a.kind(), Term::Kind::Blank);
  EXPECT_EQ(*p5.v.constant(), sym(""));
  EXPECT_EQ(*p5.added.constant(), Edn::bool_(true));

  // With the source taken away, no position is left, so this fails in the same way as the empty
  // vector.
  EXPECT_EQ(clause_error(vec({sym("$h")})), "query parse error: data pattern takes one to five positions");
  EXPECT_EQ(clause_error(vec()), "query parse error: data pattern takes one to five positions");
  // Six positions are one too many; the limit is checked even though all of them are valid
  // constants.
  EXPECT_EQ(clause_error(vec({lng(1), lng(2), lng(3), lng(4), lng(5), lng(6)})),
            "query parse error: data pattern takes one to five positions");
  EXPECT_EQ(clause_error(str("x")), "query parse error: bad clause \"x\"");
}

// A vector that starts with a list is a call: alone it is a predicate, and with one binding form
// after it a function. The brackets decide the binding: bare variable for scalar, a vector for
// tuple, "..." for collection, a nested vector for relation.
TEST(ParserTest, CallClausesAndBindingForms) {
  Clause pred_c = clause(vec({lst({sym(">"), sym("?x"), lng(5)})}));
  const auto& pred = std::get<Clause::Pred>(pred_c.v);
  EXPECT_EQ(pred.name, ">");
  EXPECT_EQ(pred.args.size(), 2u);

  // The plain auto return type makes this a value moved out of the temporary clause, so nothing
  // refers to it after the call.
  auto fn = [&](Edn binding) {
    return std::get<Clause::Fn>(clause(vec({lst({sym("f"), sym("?x")}), std::move(binding)})).v);
  };
  EXPECT_EQ(fn(sym("?s")).binding, (Binding{Binding::Scalar{"?s"}}));
  EXPECT_EQ(fn(vec({sym("_"), sym("?y")})).binding,
            (Binding{Binding::Tuple{{BindTarget{BindTarget::Blank{}}, BindTarget{BindTarget::Var{"?y"}}}}}));
  EXPECT_EQ(fn(vec({sym("?y"), sym("...")})).binding,
            (Binding{Binding::Coll{BindTarget{BindTarget::Var{"?y"}}}}));
  // A blank is allowed as a target inside brackets, but on its own it is refused as a binding
  // form, as the first error case shows.
  EXPECT_EQ(fn(vec({sym("_"), sym("...")})).binding, (Binding{Binding::Coll{BindTarget{BindTarget::Blank{}}}}));
  EXPECT_EQ(fn(vec({vec({sym("?a"), sym("_")})})).binding,
            (Binding{Binding::Rel{{BindTarget{BindTarget::Var{"?a"}}, BindTarget{BindTarget::Blank{}}}}}));
  EXPECT_EQ(fn(vec()).binding, (Binding{Binding::Tuple{}}));

  // The last case breaks two rules at once, an empty call and two binding forms; the empty call is
  // reported, so the call is checked first.
  struct Case {
    Edn x;
    std::string error;
  } errors[] = {
      {vec({lst({sym("f"), sym("?x")}), sym("_")}), "query parse error: bad binding form _"},
      {vec({lst({sym("f")}), lng(1)}), "query parse error: bad binding form 1"},
      {vec({lst({sym("f")}), vec({lng(1)})}), "query parse error: bad binding target 1"},
      {vec({lst({sym("f")}), vec({sym("?a"), sym("?b"), sym("...")})}),
       "query parse error: collection binding takes one target"},
      {vec({lst()}), "query parse error: empty call clause"},
      {vec({lst({lng(1)}), sym("?x")}), "query parse error: call must start with a symbol"},
      {vec({lst({sym("f")}), sym("?x"), sym("?y")}), "query parse error: function clause takes one binding form"},
      {vec({lst(), sym("?x"), sym("?y")}), "query parse error: empty call clause"},
  };
  for (const auto& c : errors) EXPECT_EQ(clause_error(c.x), c.error) << core::to_string(c.x);
}

// A list clause may start with a source, followed by a symbol: the known words make not, or and
// their join forms, and other names make rule calls.
TEST(ParserTest, ListClauses) {
  Clause n_c = clause(lst({sym("$h"), sym("not"), vec({sym("?e"), kw("a"), sym("?v")})}));
  const auto& n = std::get<Clause::Not>(n_c.v);
  EXPECT_EQ(n.src, "$h");
  // Plain not leaves `join` unset, which stays distinct from a not-join with its list of
  // variables.
  EXPECT_FALSE(n.join.has_value());
  EXPECT_EQ(n.body.size(), 1u);

  Clause nj_c = clause(lst({sym("not-join"), vec({sym("?x")}), vec({sym("?x"), kw("a"), lng(1)})}));
  const auto& nj = std::get<Clause::Not>(nj_c.v);
  EXPECT_EQ(nj.src, "$");
  EXPECT_EQ(nj.join, (std::vector<std::string>{"?x"}));

  Clause rc_c = clause(lst({sym("$h"), sym("my-rule"), sym("?e"), lng(1), sym("_")}));
  const auto& rc = std::get<Clause::RuleCall>(rc_c.v);
  EXPECT_EQ(rc.name, "my-rule");
  EXPECT_EQ(rc.args.size(), 3u);
  EXPECT_EQ(rc.args[2].kind(), Term::Kind::Blank);
  // A rule name may be any symbol, even an empty one; whether such a rule exists is not checked
  // while parsing.
  EXPECT_EQ(std::get<Clause::RuleCall>(clause(lst({sym("")})).v).name, "");

  // Each item after `or` is one branch. A pattern is a branch of one clause, an `and` list spreads
  // its clauses into one branch, and an empty `and` leaves an empty branch, so the sizes are 1, 2
  // and 0.
  Clause o_c = clause(lst({sym("or"), vec({sym("?e"), kw("a"), lng(1)}),
                  lst({sym("and"), vec({sym("?e"), kw("b"), lng(2)}), vec({sym("?e"), kw("c"), lng(3)})}),
                  lst({sym("and")})}));
  const auto& o = std::get<Clause::Or>(o_c.v);
  ASSERT_EQ(o.branches.size(), 3u);
  EXPECT_EQ(o.branches[0].size(), 1u);
  EXPECT_EQ(o.branches[1].size(), 2u);
  EXPECT_TRUE(o.branches[2].empty());

  // A vector headed by `and` is a data pattern, not a branch body.
  Clause ov_c = clause(lst({sym("or"), vec({sym("and"), kw("b")})}));
  const auto& ov = std::get<Clause::Or>(ov_c.v);
  EXPECT_EQ(ov.branches[0][0].kind(), Clause::Kind::Pattern);

  // The variables of or-join may come in a list as well as in a vector; a bare symbol in that
  // place is refused for not-join.
  Clause oj_c = clause(lst({sym("or-join"), lst({sym("?e")}), vec({sym("?e"), kw("a"), sym("?x")})}));
  const auto& oj = std::get<Clause::Or>(oj_c.v);
  EXPECT_EQ(oj.join, (std::vector<std::string>{"?e"}));
  EXPECT_EQ(oj.branches.size(), 1u);

  // A list holding only a source counts as empty, because nothing remains once the source is
  // taken. Errors inside nested bodies come through unchanged, as "bad clause 5" shows for both
  // not and or.
  struct Case {
    Edn x;
    std::string error;
  } errors[] = {
      {lst({sym("not-join"), sym("?x"), vec({sym("?x"), kw("a"), lng(1)})}),
       "query parse error: not-join requires a variable vector"},
      {lst({sym("not-join")}), "query parse error: not-join requires a variable vector"},
      {lst({sym("or-join")}), "query parse error: or-join requires a variable vector"},
      {lst({sym("or-join"), vec({lng(1)})}), "query parse error: expected variable, got 1"},
      {lst({sym("and"), vec({sym("?e"), kw("a"), lng(1)})}),
       "query parse error: (and " + kEllipsis + ") is only valid inside or"},
      {lst(), "query parse error: empty list clause"},
      {lst({sym("$")}), "query parse error: empty list clause"},
      {lst({kw("not")}), "query parse error: list clause must start with a symbol"},
      {lst({sym("not"), lng(5)}), "query parse error: bad clause 5"},
      {lst({sym("or"), lst({sym("and"), lng(5)})}), "query parse error: bad clause 5"},
  };
  for (const auto& c : errors) EXPECT_EQ(clause_error(c.x), c.error) << core::to_string(c.x);
}

// A rule is a vector or a list whose first item is the head and whose other items are the body.
// Two definitions of r stay separate entries in their written order. A vector right after the name
// lists the required variables; without it `required` is empty and all the variables go to `vars`.
// A head with no variables and no body is accepted.
TEST(ParserTest, RuleDefinitions) {
  auto rules = parse_rules(vec({vec({lst({sym("r"), vec({sym("?a")}), sym("?b")}), vec({sym("?a"), kw("p"), sym("?b")})}),
                                lst({lst({sym("r"), sym("?a"), sym("?b")}), vec({sym("?a"), kw("q"), sym("?b")})}),
                                vec({lst({sym("s")})})}));
  ASSERT_TRUE(rules.has_value()) << rules.error().message();
  ASSERT_EQ(rules->size(), 3u);
  EXPECT_EQ((*rules)[0].name, "r");
  EXPECT_EQ((*rules)[0].required, (std::vector<std::string>{"?a"}));
  EXPECT_EQ((*rules)[0].vars, (std::vector<std::string>{"?b"}));
  EXPECT_EQ((*rules)[0].body.size(), 1u);
  EXPECT_TRUE((*rules)[1].required.empty());
  EXPECT_EQ((*rules)[1].vars, (std::vector<std::string>{"?a", "?b"}));
  EXPECT_TRUE((*rules)[2].vars.empty());
  EXPECT_TRUE((*rules)[2].body.empty());

  // The variable vector is allowed only directly after the name: in (r ?a [?b]) the vector stands
  // where a plain variable is expected.
  struct Case {
    Edn rules;
    std::string error;
  } errors[] = {
      {edn_map({}), "query parse error: rule set must be a vector"},
      {vec({lng(1)}), "query parse error: rule definition must be a vector"},
      {vec({vec()}), "query parse error: rule definition requires a head"},
      {vec({vec({vec({sym("r"), sym("?a")})})}), "query parse error: rule head must be a list"},
      {vec({vec({lst()})}), "query parse error: rule head requires a name"},
      {vec({vec({lst({str("r")})})}), "query parse error: rule name must be a symbol"},
      {vec({vec({lst({sym("r"), vec({lng(1)})})})}), "query parse error: expected variable, got 1"},
      {vec({vec({lst({sym("r"), sym("?a"), vec({sym("?b")})})})}),
       "query parse error: expected variable, got [?b]"},
      {vec({vec({lst({sym("r"), sym("?a")}), lng(3)})}), "query parse error: bad clause 3"},
  };
  for (const auto& c : errors) {
    auto r = parse_rules(c.rules);
    // The fatal check protects the next line, which may read error() only when parsing has failed.
    ASSERT_FALSE(r.has_value()) << core::to_string(c.rules);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// Wraps a pattern in the given number of `not` lists; 0 returns the pattern itself. It works from
// the inside out with a loop, so building the input needs no recursion.
Edn nested_not(std::size_t levels) {
  Edn inner = vec({sym("?x"), kw("a"), lng(1)});
  for (std::size_t i = 0; i < levels; ++i) {
    Edn::Items items;
    items.push_back(sym("not"));
    // Moving hands the nested value over as it stands; items in a braced list can only be copied
    // out, which would repeat for every level.
    items.push_back(std::move(inner));
    inner = Edn::list(std::move(items));
  }
  return inner;
}

TEST(ParserTest, NestingDeeperThanTheLimitIsAParseError) {
  // The :where vector and the map add two levels, the pattern vector one.
  auto query = [](std::size_t levels) {
    return edn_map({{kw("find"), vec({sym("?x")})}, {kw("where"), vec({nested_not(levels)})}});
  };
  // 253 `not` lists, the pattern and the two outer levels make 256, which is the deepest query
  // accepted; one more `not` makes 257.
  EXPECT_TRUE(parse_query(query(253)).has_value());
  auto deep = parse_query(query(254));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message(), "query parse error: query nests deeper than 256 levels");
  // Depth this large would exhaust the stack of a parser that recursed without a limit, so it has
  // to come back as an ordinary parse error.
  auto very_deep = parse_query(query(100000));
  ASSERT_FALSE(very_deep.has_value());
  EXPECT_EQ(very_deep.error().kind(), QueryErrorKind::Parse);

  // Rule sets enter through their own function and need the same guard; the message names the rule
  // set instead of the query.
  auto rules = parse_rules(vec({vec({lst({sym("r"), sym("?x")}), nested_not(100000)})}));
  ASSERT_FALSE(rules.has_value());
  EXPECT_EQ(rules.error().message(), "query parse error: rule set nests deeper than 256 levels");
}

}  // namespace
}  // namespace velsar::query
