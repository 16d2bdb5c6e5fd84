#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "eval_fixture.hpp"
#include "query/functions/function_clause.hpp"

namespace velsar::query::support {
namespace {

// Builds the clause shape `[(name args...) binding]`, a call whose result goes into a binding
// form. BindResult relies on this two-element vector being read as a `Clause::Fn`.
Edn fn(std::string_view name, std::initializer_list<Edn> args, Edn binding) {
  return vec({form(name, args), std::move(binding)});
}
// The same call with no binding form, so the clause can only keep or drop rows. The outer vector
// has one element, and that alone sets it apart from `fn`.
Edn pred(std::string_view name, std::initializer_list<Edn> args) { return vec({form(name, args)}); }
// The collection form `[target ...]`, where the dots are an ordinary symbol in second place.
// `ellipsis(sym("?x"))` stands for `[?x ...]`, which gives one row per value.
Edn ellipsis(Edn target) { return vec({std::move(target), sym("...")}); }

// A collection result holding the numbers in the given order. Tuple forms and `...` forms both
// accept this kind, so one helper serves both groups of cases below.
CallResult longs(std::initializer_list<std::int64_t> ns) {
  std::vector<Value> out;
  for (auto n : ns) out.push_back(Value::of_long(n));
  return CallResult::coll(std::move(out));
}

// One binding form set against one call result. Empty `rows` with `error` false means that the
// binding succeeds and yields nothing, which is a different outcome from a form that does not fit
// the result.
struct BindCase {
  const char* name;
  Edn binding;
  CallResult result;
  // Variables bound before the result is applied. Each name has to occur in `binding`, since the
  // loop dereferences its lookup in the context's variables without checking it.
  std::vector<std::pair<std::string_view, Value>> seed;
  std::vector<std::string> rows;  // ignored when `error` is set
  bool error = false;
};

// Two outcomes are kept apart here. A result of the wrong kind is an error, while a value or
// length that does not match only drops the row: three names against `longs({1, 2})` give no rows,
// and the one-element tuple in the relation case is skipped while its two neighbours bind. A
// variable that is already bound keeps its own value on a match, so a seed of Long(5) meeting
// Ref(5) still shows Long(5).
TEST(BindResult, AppliesEachBindingFormToEachResultKind) {
  const std::vector<BindCase> cases = {
      {"scalar binds", sym("?x"), CallResult::scalar(Value::of_long(3)), {}, {"{?x: Long(3)}"}},
      {"test binds a Bool", sym("?x"), CallResult::test(true), {}, {"{?x: Bool(true)}"}},
      {"bound variable kept on value_match", sym("?x"), CallResult::scalar(Value::of_ref(5)),
       {{"?x", Value::of_long(5)}}, {"{?x: Long(5)}"}},
      {"bound variable kept on Long/Instant", sym("?x"), CallResult::scalar(Value::of_instant(5)),
       {{"?x", Value::of_long(5)}}, {"{?x: Long(5)}"}},
      {"bound variable dropped on mismatch", sym("?x"), CallResult::scalar(Value::of_long(6)),
       {{"?x", Value::of_long(5)}}, {}},
      {"scalar form, coll result", sym("?x"), longs({1}), {}, {}, true},
      {"tuple binds in order", vec({sym("?a"), sym("?b")}), longs({1, 2}), {},
       {"{?a: Long(1), ?b: Long(2)}"}},
      {"tuple length mismatch gives nothing", vec({sym("?a"), sym("?b"), sym("?c")}),
       longs({1, 2}), {}, {}},
      {"tuple repeated variable must match", vec({sym("?a"), sym("?a")}), longs({1, 2}), {}, {}},
      {"tuple repeated variable matching", vec({sym("?a"), sym("?a")}), longs({1, 1}), {},
       {"{?a: Long(1)}"}},
      {"tuple skips _", vec({sym("_"), sym("?b")}), longs({1, 2}), {}, {"{?b: Long(2)}"}},
      {"tuple form, scalar result", vec({sym("?a")}), CallResult::scalar(Value::of_long(1)), {},
       {}, true},
      {"coll gives a row per value", ellipsis(sym("?x")), longs({3, 1, 2}), {},
       {"{?x: Long(3)}", "{?x: Long(1)}", "{?x: Long(2)}"}},
      {"coll _ gives the row once", ellipsis(sym("_")), longs({1, 2}), {}, {"{}"}},
      {"coll _ of nothing gives nothing", ellipsis(sym("_")), longs({}), {}, {}},
      {"coll form, test result", ellipsis(sym("?x")), CallResult::test(true), {}, {}, true},
      {"rel binds each tuple", vec({vec({sym("?a"), sym("?b")})}),
       CallResult::rel({{Value::of_long(1), Value::of_long(2)},
                        {Value::of_long(3), Value::of_long(4)},
                        {Value::of_long(5)}}),
       {}, {"{?a: Long(1), ?b: Long(2)}", "{?a: Long(3), ?b: Long(4)}"}},
      {"rel form, coll result", vec({vec({sym("?a")})}), longs({1}), {}, {}, true},
  };
  // An ASSERT that fails returns from the whole test, so the cases after it do not run. The trace
  // names the case that stopped it.
  for (const BindCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The function `f` is never looked up or called. The clause is there to give the context its
    // variables and to carry the binding form, and the result comes straight from the case.
    ClauseList cs = {clause(fn("f", {}, c.binding))};
    auto ctx = make_ctx(people_sources(), cs);
    Row seed;
    for (const auto& [n, v] : c.seed) seed.bind(*ctx->vars.find(n), v);
    BindForm form = compile_binding(*ctx, std::get<Clause::Fn>(cs[0].v).binding);
    RowList out;
    auto r = bind_result(seed, form, c.result, out);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      // The message has to contain the debug form of the result itself, so it is built from
      // `c.result` and not written out in each case.
      EXPECT_EQ(r.error(), QueryError::type("binding form does not fit result " + debug(c.result)));
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(show(*ctx, out), c.rows);
    }
  }
}

// With `error` empty, the call must succeed and give exactly `rows`, in that order. A case ending
// in `{}, {}` therefore expects success with no rows.
struct FnCase {
  const char* name;
  Edn clause;
  std::vector<std::string> rows;
  std::optional<QueryError> error;
};

// Runs each clause by itself over a single row made from `seed`, with a fresh context each time so
// that no case sees another's bindings. A failing ASSERT returns from this helper only, so a test
// that calls it twice still makes its second call.
void run_cases(const std::vector<FnCase>& cases, Sources sources,
               std::initializer_list<std::pair<std::string_view, Value>> seed = {}) {
  for (const FnCase& c : cases) {
    SCOPED_TRACE(c.name);
    ClauseList cs = {clause(c.clause)};
    // `?e` is named here as well because a seed may bind it when the clause never mentions it, as
    // in the "entity _" case of get-else.
    auto ctx = make_ctx(sources, cs, {}, {"?e"});
    // An empty seed still gives one row with nothing bound. The ground cases depend on it, because
    // their output rows are extensions of that row.
    auto out = run(*ctx, cs, {row(*ctx, seed)});
    if (c.error) {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error(), *c.error) << out.error().message();
    } else {
      ASSERT_TRUE(out.has_value()) << out.error().message();
      EXPECT_EQ(show(*ctx, *out), c.rows);
    }
  }
}

// The binding form decides how the constant is read. `[1 2 3]` under `[?x ...]` gives three rows,
// `[1 2]` under three names gives none, and 5 under `[?x ...]` is an error. When one element is at
// fault the message names that element, `(2)`, and not the whole vector.
TEST(Ground, BindsItsConstantByBindingForm) {
  // In the "rel" case the expected text lists `?m` before `?n` although the form is `[?n ?m]`, so
  // the printed order says nothing about position: the tuple `[1 2]` still binds `?n` to 1.
  run_cases(
      {
          {"coll", fn("ground", {vec({lng(1), lng(2), lng(3)})}, ellipsis(sym("?x"))),
           {"{?x: Long(1)}", "{?x: Long(2)}", "{?x: Long(3)}"}, {}},
          {"empty coll", fn("ground", {vec()}, ellipsis(sym("?x"))), {}, {}},
          {"rel", fn("ground", {vec({vec({lng(1), lng(2)}), vec({lng(3), lng(4)})})},
                     vec({vec({sym("?n"), sym("?m")})})),
           {"{?m: Long(2), ?n: Long(1)}", "{?m: Long(4), ?n: Long(3)}"}, {}},
          {"tuple length mismatch", fn("ground", {vec({lng(1), lng(2)})},
                                       vec({sym("?a"), sym("?b"), sym("?c")})),
           {}, {}},
          {"coll _", fn("ground", {vec({lng(1), lng(2)})}, ellipsis(sym("_"))), {"{}"}, {}},
          {"scalar", fn("ground", {lng(5)}, sym("?x")), {"{?x: Long(5)}"}, {}},
          {"scalar needs a scalar", fn("ground", {vec({lng(1), lng(2)})}, sym("?x")), {},
           QueryError::type("cannot ground [1 2]")},
          {"coll needs a collection", fn("ground", {lng(5)}, ellipsis(sym("?x"))), {},
           QueryError::type("cannot ground 5")},
          {"element without a value", fn("ground", {vec({lng(1), lst({lng(2)})})},
                                          ellipsis(sym("?x"))),
           {}, QueryError::type("cannot ground (2)")},
          {"relation of scalars", fn("ground", {vec({lng(1)})}, vec({vec({sym("?a")})})), {},
           QueryError::type("ground relation requires tuples")},
          {"variable argument", fn("ground", {sym("?e")}, sym("?x")), {},
           QueryError::arity("ground takes one constant")},
          {"two arguments", fn("ground", {lng(1), lng(2)}, sym("?x")), {},
           QueryError::arity("ground takes one constant")},
      },
      people_sources());
}

// The default takes on the attribute's type, so `0` comes back as the Double 0.0. It is also
// judged only for a row that needs it: `_` passes for entity 100, which has a score, and is a
// parse error for 102, which has none.
TEST(GetElse, BindsTheSmallestValueOrTheDefault) {
  struct Case {
    const char* name;
    Value e;
    Edn dflt;
    std::string expect;  // the debug form of ?v; unused with an error
    std::optional<QueryError> error;
  };
  // A value that cannot name an entity, such as a string or -1, gets the default and raises no
  // error. A non-negative Long is looked up like a reference, so 101 finds its score of 2.0.
  const std::vector<Case> table = {
      {"entity with a value", Value::of_ref(100), lng(0), "Double(TotalF64(1.5))", {}},
      {"entity without a value: default coerced", Value::of_ref(102), lng(0),
       "Double(TotalF64(0.0))", {}},
      {"string holds no entity", Value::of_str("x"), lng(7), "Double(TotalF64(7.0))", {}},
      {"negative long holds no entity", Value::of_long(-1), lng(7), "Double(TotalF64(7.0))", {}},
      {"long entity", Value::of_long(101), lng(0), "Double(TotalF64(2.0))", {}},
      {"default _ for a row with a value", Value::of_ref(100), sym("_"),
       "Double(TotalF64(1.5))", {}},
      {"default _ for a row without", Value::of_ref(102), sym("_"), "",
       QueryError::parse("get-else default cannot be _")},
      {"default variable unbound", Value::of_ref(102), sym("?d"), "", QueryError::unbound("?d")},
      {"default without a value", Value::of_ref(102), Edn::nil(), "",
       QueryError::type("bad get-else default nil")},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    ClauseList cs = {clause(fn("get-else", {sym("?e"), kw("person/score"), c.dflt}, sym("?v")))};
    // The context knows `?d`, but the row below binds only `?e`. The "default variable unbound"
    // case thus finds a known variable with no value.
    auto ctx = make_ctx(people_sources(), cs, {}, {"?d"});
    auto out = run(*ctx, cs, {row(*ctx, {{"?e", c.e}})});
    if (c.error) {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(out.has_value()) << out.error().message();
    // This has to be an ASSERT, because the next check indexes the first row.
    ASSERT_EQ(out->size(), 1u);
    // Only `?v` is compared, which keeps the differing `?e` of each case out of the expected text.
    EXPECT_EQ(core::debug(*(*out)[0].get(*ctx->vars.find("?v"))), c.expect);
  }
}

// The seeded `?e` is an entity that exists, so each error comes from the argument under test. The
// source may be left out, as most cases do, yet the arity message still counts it.
TEST(GetElse, ChecksItsArgumentsOnce) {
  run_cases(
      {
          {"arity", fn("get-else", {sym("?e"), kw("person/age")}, sym("?v")), {},
           QueryError::arity("get-else takes a source, entity, attribute, and default")},
          {"unknown attribute ident", fn("get-else", {sym("?e"), kw("no/such"), lng(0)}, sym("?v")),
           {}, QueryError::unknown_ident(core::Keyword::parse("no/such"))},
          {"attribute variable", fn("get-else", {sym("?e"), sym("?e"), lng(0)}, sym("?v")), {},
           QueryError::type("attribute argument must be a constant")},
          {"attribute string", fn("get-else", {sym("?e"), str("a"), lng(0)}, sym("?v")), {},
           QueryError::type("bad attribute argument \"a\"")},
          {"unknown named source", fn("get-else", {sym("$x"), sym("?e"), kw("person/age"), lng(0)},
                                      sym("?v")),
           {}, QueryError::unknown_source("$x")},
          {"entity _", fn("get-else", {sym("_"), kw("person/age"), lng(0)}, sym("?v")), {},
           QueryError::parse("entity argument cannot be _")},
      },
      people_sources(), {{"?e", Value::of_ref(100)}});
}

// Values that name no entity count as missing the attribute, so the string and -3 keep their rows.
// Long 101 is treated as an entity with a score and is dropped.
TEST(Missing, KeepsRowsWithoutTheAttribute) {
  struct Case {
    Value e;
    bool kept;
  };
  for (Case c : std::vector<Case>{{Value::of_ref(100), false},
                                  {Value::of_ref(102), true},
                                  {Value::of_long(101), false},
                                  {Value::of_str("no entity"), true},
                                  {Value::of_long(-3), true}}) {
    SCOPED_TRACE(core::debug(c.e));
    ClauseList cs = {clause(pred("missing?", {sym("$"), sym("?e"), kw("person/score")}))};
    auto ctx = make_ctx(people_sources(), cs);
    auto out = run(*ctx, cs, {row(*ctx, {{"?e", c.e}})});
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(out->size(), c.kept ? 1u : 0u);
  }
}

// The special forms resolve their source, count their arguments and convert their attribute
// or constant before looking at any row.
TEST(SpecialForms, ReportArgumentErrorsWithoutRows) {
  // Each case carries its own sources, because having no database is itself one of the conditions
  // tested.
  struct Case {
    const char* name;
    Edn clause;
    Sources sources;
    QueryError error;
  };
  // "ground without sources" also passes one argument too many, yet expects the unknown source.
  // That pins the order: the source is resolved before the arguments are counted.
  const std::vector<Case> cases = {
      {"missing? arity", pred("missing?", {sym("?e")}), people_sources(),
       QueryError::arity("missing? takes a source, entity, and attribute")},
      {"missing? unknown ident", pred("missing?", {sym("?e"), kw("no/such")}), people_sources(),
       QueryError::unknown_ident(core::Keyword::parse("no/such"))},
      {"missing? without sources", pred("missing?", {sym("?e"), kw("person/age")}), Sources{},
       QueryError::unknown_source("$")},
      {"get-else arity", fn("get-else", {sym("?e")}, sym("?v")), people_sources(),
       QueryError::arity("get-else takes a source, entity, attribute, and default")},
      {"ground without sources", fn("ground", {lng(1), lng(2)}, sym("?v")), Sources{},
       QueryError::unknown_source("$")},
      {"ground constant", fn("ground", {lng(1)}, ellipsis(sym("?v"))), people_sources(),
       QueryError::type("cannot ground 1")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClauseList cs = {clause(c.clause)};
    auto ctx = make_ctx(c.sources, cs);
    CallStack stack;
    // The empty row list is the point of the test: with no row to evaluate, the error can only
    // come from the checks made beforehand.
    auto out = eval_clauses(*ctx, cs, {}, stack);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), c.error);
  }
  // A plain call over no rows evaluates nothing.
  ClauseList cs = {clause(pred("no-such-fn", {lng(1)}))};
  // Over a single row this clause would fail, since ArgumentErrors shows that a constant has no
  // value without a database. Success here proves that plain calls do their checking per row.
  auto ctx = make_ctx(Sources{}, cs);
  CallStack stack;
  auto out = eval_clauses(*ctx, cs, {}, stack);
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->empty());
}

// `missing?` is special only as a predicate. Given a binding form it goes through the ordinary
// function lookup and is reported as unknown. `str` is found, but its result is not a test, so it
// cannot filter rows.
TEST(CallClauses, ArgumentErrors) {
  run_cases(
      {
          {"blank argument", pred("<", {sym("_"), lng(1)}), {},
           QueryError::parse("call arguments cannot be _")},
          {"unbound variable", pred("<", {sym("?nope"), lng(1)}), {}, QueryError::unbound("?nope")},
          {"not a predicate", pred("str", {lng(1)}), {}, QueryError::type("str is not a predicate")},
          {"unknown function", pred("no-such", {lng(1)}), {},
           QueryError::unsupported("unknown function or predicate no-such")},
          {"special form name as another kind", fn("missing?", {lng(1)}, sym("?x")), {},
           QueryError::unsupported("unknown function or predicate missing?")},
      },
      people_sources());
  // Without any database a constant argument has no value.
  run_cases({{"constant without database", pred("<", {lng(1), lng(2)}), {},
              QueryError::type("bad call argument 1")}},
            Sources{});
}

// All cases start from `?e` as Long(100). A function result aimed at a bound variable acts as a
// filter: 99 + 1 equals 100, so the row stays and gains nothing. A comparison given a binding form
// yields its Bool as a value instead of filtering.
TEST(CallClauses, PredicatesFilterAndFunctionsBind) {
  run_cases(
      {
          {"predicate keeps", pred("<", {sym("?e"), lng(200)}), {"{?e: Long(100)}"}, {}},
          {"predicate drops", pred(">", {sym("?e"), lng(200)}), {}, {}},
          {"function binds", fn("+", {sym("?e"), lng(1)}, sym("?x")),
           {"{?e: Long(100), ?x: Long(101)}"}, {}},
          {"function test result as scalar", fn("<", {sym("?e"), lng(200)}, sym("?ok")),
           {"{?e: Long(100), ?ok: Bool(true)}"}, {}},
          {"function test result does not fit a collection",
           fn("<", {sym("?e"), lng(200)}, ellipsis(sym("?ok"))), {},
           QueryError::type("binding form does not fit result Scalar(Bool(true))")},
          {"function result matching a bound variable",
           fn("+", {lng(99), lng(1)}, sym("?e")), {"{?e: Long(100)}"}, {}},
      },
      people_sources(), {{"?e", Value::of_long(100)}});
}

TEST(CallClauses, HookServesOnlyNamesThatAreNotBuiltIn) {
  // The hook writes to this list through a reference, so it must outlive every context that holds
  // the hook.
  std::vector<std::string> asked;
  auto hook = std::make_shared<const FunctionHook>(
      [&asked](std::string_view name, std::span<const Value> args)
          -> std::optional<QueryResult<CallResult>> {
        // Recorded before any answer is chosen, so names the hook declines are listed too.
        asked.emplace_back(name);
        // The hook has three kinds of answer: a result, an error that is passed on unchanged, and
        // `nullopt` for a name it does not serve, which the evaluator then reports as unknown.
        // `pair` reads its first argument unchecked, so it must be called with at least one.
        if (name == "pair") return CallResult::coll({args[0], args[0]});
        if (name == "boom") return std::unexpected(QueryError::type("boom"));
        return std::nullopt;
      });
  struct Case {
    const char* name;
    Edn clause;
    std::vector<std::string> rows;
    std::optional<QueryError> error;
  };
  const std::vector<Case> cases = {
      {"hook function", fn("pair", {lng(4)}, vec({sym("?a"), sym("?b")})),
       {"{?a: Long(4), ?b: Long(4)}"}, {}},
      {"built-in never reaches the hook", fn("str", {lng(4)}, sym("?s")), {"{?s: Str(\"4\")}"}, {}},
      {"hook error", pred("boom", {}), {}, QueryError::type("boom")},
      {"hook answers none", pred("other", {}), {},
       QueryError::unsupported("unknown function or predicate other")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClauseList cs = {clause(c.clause)};
    auto ctx = make_ctx(people_sources(), cs);
    // Every case makes a new context, so the hook has to be set each time, before the clause runs.
    ctx->hook = hook;
    auto out = run(*ctx, cs);
    if (c.error) {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error(), *c.error);
    } else {
      ASSERT_TRUE(out.has_value()) << out.error().message();
      EXPECT_EQ(show(*ctx, *out), c.rows);
    }
  }
  // `str` is absent, which shows that built-ins are found first. The exact match also shows that
  // the hook was asked once per name, in the order of the table.
  EXPECT_EQ(asked, (std::vector<std::string>{"pair", "boom", "other"}));
}

}  // namespace
}  // namespace velsar::query::support
