/*
 * Tests the built-in functions and predicates that queries can call by name. Most tests are tables
 * handed to run_cases, which sends each row through call and compares the debug text of the
 * result, or the exact error message. Rows that name a comparison are also sent through
 * holds_in_chain, so the two routes cannot drift apart. The remaining tests go directly to compare
 * and loose_eq, value_to_display, name lookup and the debug forms of CallResult.
 */
#include "query/functions/builtins.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "query/values/compare.hpp"

namespace velsar::query {
namespace {

using core::Value;

// The ends of the signed 64-bit range; since kMin has no positive counterpart, negating it or
// dividing it by -1 overflows.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
const double kInf = std::numeric_limits<double>::infinity();

// One-letter builders keep the tables short; each wraps its argument in the Value variant made by
// the factory it calls.
Value L(std::int64_t n) { return Value::of_long(n); }
Value D(double d) { return Value::of_double(d); }
Value S(std::string_view s) { return Value::of_str(s); }
Value B(bool b) { return Value::of_bool(b); }
Value I(std::int64_t ms) { return Value::of_instant(ms); }
Value R(std::uint64_t e) { return Value::of_ref(e); }
Value K(std::uint64_t id) { return Value::of_keyword(id); }

// Either the expected result or the expected display text of the error.
using Expect = std::variant<CallResult, std::string>;
// Separates a truth answer from a value: a predicate yields T(true), while a function returning a
// boolean value would yield V(B(true)), and the debug texts differ.
CallResult T(bool b) { return CallResult::test(b); }
CallResult V(Value v) { return CallResult::scalar(std::move(v)); }

struct Case {
  const char* name;
  std::vector<Value> args;
  Expect expect;
};

// The fatal assertions return from this helper only, so a failing row skips the rest of its table
// while the calling test carries on. The `where` text names the call in each failure.
void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto got = call(c.name, c.args);
    std::string where = std::string("(") + c.name + " " + debug_values(c.args) + ")";
    // The alternative held by `expect` decides whether the call must succeed or fail.
    if (auto* want = std::get_if<CallResult>(&c.expect)) {
      ASSERT_TRUE(got.has_value()) << where << ": " << got.error().message();
      EXPECT_EQ(debug(*got), debug(*want)) << where;
    } else {
      ASSERT_FALSE(got.has_value()) << where << " gave " << debug(*got);
      EXPECT_EQ(got.error().message(), std::get<std::string>(c.expect)) << where;
    }
    // A chained comparison answers the same through holds_in_chain, which predicate clauses use.
    const std::optional<Builtin> b = find_builtin(c.name);
    // Arithmetic, text and other names have no chained form, so they stop here.
    if (!b || !is_comparison(*b)) continue;
    // holds_in_chain takes pointers; they point into c.args, which stays unchanged and alive for
    // the whole iteration.
    std::vector<const Value*> values;
    for (const Value& v : c.args) values.push_back(&v);
    auto holds = holds_in_chain(*b, values);
    if (auto* want = std::get_if<CallResult>(&c.expect)) {
      ASSERT_TRUE(holds.has_value()) << where << ": " << holds.error().message();
      EXPECT_EQ(debug(CallResult::test(*holds)), debug(*want)) << where;
    } else {
      ASSERT_FALSE(holds.has_value()) << where;
      EXPECT_EQ(holds.error().message(), std::get<std::string>(c.expect)) << where;
    }
  }
}

// Arguments are folded from left to right, and a Double makes the result a Double: 3 * 4 is Long
// 12, then 12 * 0.5 is 6.0. With one argument, minus subtracts from zero, which is why its type
// error lists Long(0) first and why kMin overflows. A wrong type is reported with the whole
// argument list, even when later arguments would overflow. kMax + 1.0 gives 2^63, because kMax
// already rounds to 2^63 as a double.
TEST(BuiltinsTest, ArithmeticFoldsAndChecksOverflow) {
  run_cases({
      {"+", {L(1)}, V(L(1))},
      {"+", {}, "arity error: wrong number of arguments to +"},
      {"+", {L(1), D(2.5)}, V(D(3.5))},
      {"+", {D(0.5), L(1)}, V(D(1.5))},
      {"+", {L(kMax), L(1)}, "type error: + overflowed"},
      {"+", {L(kMax), D(1.0)}, V(D(9223372036854775808.0))},
      {"+", {L(1), S("a"), L(kMax), L(1)},
       "type error: + cannot be applied to [Long(1), Str(\"a\"), Long(9223372036854775807), Long(1)]"},
      {"+", {S("a")}, "type error: + cannot be applied to [Str(\"a\")]"},
      {"+", {I(1)}, "type error: + cannot be applied to [Instant(1)]"},
      {"-", {L(5)}, V(L(-5))},
      {"-", {S("s")}, "type error: - cannot be applied to [Long(0), Str(\"s\")]"},
      {"-", {L(kMin)}, "type error: - overflowed"},
      {"-", {L(10), L(3), L(2)}, V(L(5))},
      {"-", {L(kMin), L(1)}, "type error: - overflowed"},
      {"*", {L(kMin), L(-1)}, "type error: * overflowed"},
      {"*", {L(3), L(4), D(0.5)}, V(D(6.0))},
      {"*", {L(1LL << 32), L(1LL << 31)}, "type error: * overflowed"},
  });
}

// Two Longs divide to a Long only when nothing is left over: 6 / 3 is 2, 7 / 2 is 3.5. Long zero
// under a Long is an error, but a Double on either side gives infinity. Instants and Refs divide
// as doubles, so Ref 10 / 5 is 2.0, and a Ref of 2^63 is refused. quot truncates towards zero and
// rem takes the sign of the dividend: -7 by 2 gives -3 and -1. mod is never negative here: -7 by
// -2 gives 1, since -7 = 4 * -2 + 1.
TEST(BuiltinsTest, DivisionKeepsExactQuotientsAndRefusesOverflow) {
  run_cases({
      {"/", {L(6), L(3)}, V(L(2))},
      {"/", {L(7), L(2)}, V(D(3.5))},
      {"/", {L(1), L(0)}, "type error: division by zero"},
      {"/", {L(1), D(0.0)}, V(D(kInf))},
      {"/", {D(1.0), L(0)}, V(D(kInf))},
      {"/", {L(kMin), L(-1)}, "type error: / overflowed"},
      {"/", {I(10), L(4)}, V(D(2.5))},
      {"/", {R(10), L(5)}, V(D(2.0))},
      {"/", {R(1ULL << 63), L(1)},
       "type error: / cannot be applied to [Ref(EntityId(9223372036854775808)), Long(1)]"},
      {"/", {L(1)}, "arity error: wrong number of arguments to /"},
      {"quot", {L(-7), L(2)}, V(L(-3))},
      {"rem", {L(-7), L(2)}, V(L(-1))},
      {"mod", {L(-7), L(2)}, V(L(1))},
      {"mod", {L(7), L(-2)}, V(L(1))},
      {"mod", {L(-7), L(-2)}, V(L(1))},
      {"mod", {L(-1), L(kMin)}, V(L(kMax))},
      {"mod", {L(kMin), L(kMin)}, V(L(0))},
      {"quot", {L(kMin), L(-1)}, "type error: quot overflowed"},
      {"rem", {L(kMin), L(-1)}, "type error: rem overflowed"},
      {"mod", {L(kMin), L(-1)}, "type error: mod overflowed"},
      {"quot", {L(1), L(0)}, "type error: division by zero"},
      {"mod", {L(1), L(0)}, "type error: division by zero"},
      {"rem", {L(1)}, "arity error: wrong number of arguments to rem"},
      {"quot", {L(1), D(2.0)}, "type error: quot cannot be applied to [Long(1), Double(TotalF64(2.0))]"},
  });
}

// inc and dec report overflow, but abs of kMin returns kMin. How a wrong argument count is treated
// depends on the function: inc and odd? give an arity error, abs gives a type error, and true? and
// false? simply answer false. The numeric predicates accept Longs only, so zero? refuses 0.0.
TEST(BuiltinsTest, UnaryIntegerFunctions) {
  run_cases({
      {"inc", {L(kMax)}, "type error: inc overflowed"},
      {"dec", {L(kMin)}, "type error: dec overflowed"},
      {"inc", {L(1)}, V(L(2))},
      {"inc", {}, "arity error: wrong number of arguments to inc"},
      {"dec", {D(1.0)}, "type error: dec cannot be applied to [Double(TotalF64(1.0))]"},
      {"abs", {L(kMin)}, V(L(kMin))},
      {"abs", {L(-3)}, V(L(3))},
      {"abs", {D(-0.0)}, V(D(0.0))},
      {"abs", {}, "type error: abs cannot be applied to []"},
      {"abs", {L(1), L(2)}, "type error: abs cannot be applied to [Long(1), Long(2)]"},
      {"odd?", {L(-3)}, T(true)},
      {"even?", {L(-3)}, T(false)},
      {"zero?", {L(0)}, T(true)},
      {"pos?", {L(0)}, T(false)},
      {"neg?", {L(-1)}, T(true)},
      {"odd?", {}, "arity error: wrong number of arguments to odd?"},
      {"zero?", {D(0.0)}, "type error: zero? cannot be applied to [Double(TotalF64(0.0))]"},
      {"identity", {S("x")}, V(S("x"))},
      {"identity", {}, "arity error: wrong number of arguments to identity"},
      {"true?", {B(true)}, T(true)},
      {"true?", {B(true), B(true)}, T(false)},
      {"true?", {L(1)}, T(false)},
      {"false?", {B(false)}, T(true)},
      {"false?", {}, T(false)},
  });
}

// Neighbouring pairs are tested in order, and the first failing pair ends the work: 2 < 1 is false
// before the string is reached, whereas 1 < 2 holds and the next pair then fails with a type
// error. Chains of zero or one argument are true. Equality of unlike types is false instead of an
// error. not= negates the whole chain, so 1, 1, 2 gives true and a single argument gives false. On
// a tie min keeps the earlier value, so Long 1 wins over 1.0.
TEST(BuiltinsTest, ComparisonsStopAtTheFirstFailingPair) {
  run_cases({
      {"min", {L(3), L(1), L(1)}, V(L(1))},
      {"min", {L(1), D(1.0)}, V(L(1))},
      {"max", {L(1), S("s")}, "type error: cannot compare Str(\"s\") with Long(1)"},
      {"min", {S("s")}, V(S("s"))},
      {"max", {}, "arity error: wrong number of arguments to max"},
      {"max", {I(5), L(7), D(6.5)}, V(L(7))},
      {"<", {L(1), L(2), L(3)}, T(true)},
      {"<", {L(2), L(1), S("s")}, T(false)},
      {"<", {L(1), L(2), S("s")}, "type error: cannot compare Long(2) with Str(\"s\")"},
      {"<", {}, T(true)},
      {"<", {L(1)}, T(true)},
      {"<=", {L(1), D(1.0), I(1)}, T(true)},
      {">", {L(3), L(2), L(2)}, T(false)},
      {">=", {S("b"), S("a"), S("a")}, T(true)},
      {"=", {L(1), D(1.0)}, T(true)},
      {"=", {L(0), D(-0.0)}, T(false)},
      {"=", {L(1), S("s")}, T(false)},
      {"==", {}, T(true)},
      {"not=", {L(1), L(1), L(2)}, T(true)},
      {"!=", {L(5)}, T(false)},
      {"not=", {L(1), S("a")}, T(true)},
  });
}

// Doubles follow a total order: -0.0 sorts below 0.0, a negative NaN below minus infinity and a
// positive NaN above infinity. Longs, Instants, Refs and Doubles compare by number; other variants
// compare only with their own kind.
TEST(BuiltinsTest, CompareOrdersNumbersAcrossVariantsOnly) {
  auto cmp = [](const Value& a, const Value& b) { return compare(a, b); };
  EXPECT_EQ(*cmp(L(0), D(-0.0)), std::strong_ordering::greater);
  EXPECT_EQ(*cmp(L(0), D(0.0)), std::strong_ordering::equal);
  EXPECT_EQ(*cmp(I(5), L(5)), std::strong_ordering::equal);
  EXPECT_EQ(*cmp(R(5), L(6)), std::strong_ordering::less);
  EXPECT_EQ(*cmp(D(-std::nan("")), D(-kInf)), std::strong_ordering::less);
  EXPECT_EQ(*cmp(D(std::nan("")), D(kInf)), std::strong_ordering::greater);
  // Keywords are ordered by id as numbers; ordering by the digits as text would put 10 before 2.
  EXPECT_EQ(*cmp(K(2), K(10)), std::strong_ordering::less);
  EXPECT_EQ(*cmp(S("ab"), S("b")), std::strong_ordering::less);
  // When one byte string is a prefix of the other, the shorter one sorts first.
  EXPECT_EQ(*cmp(Value::of_bytes(std::string_view("\x01", 1)), Value::of_bytes(std::string_view("\x01\x00", 2))),
            std::strong_ordering::less);
  EXPECT_EQ(*cmp(B(false), B(true)), std::strong_ordering::less);
  // 2^64 against 2^64 - 1 needs all 128 bits: the low halves alone are 0 and the maximum, which
  // would reverse the answer.
  EXPECT_EQ(*cmp(Value::of_uuid(core::Uuid{1} << 64), Value::of_uuid(~std::uint64_t{0})),
            std::strong_ordering::greater);
  EXPECT_EQ(cmp(S("a"), K(1)).error().message(),
            "type error: cannot compare Str(\"a\") with Keyword(1)");
  // A Ref of 2^63 does not fit a signed 64-bit integer, so it cannot be compared even with itself;
  // loose_eq turns that failure into false.
  EXPECT_FALSE(cmp(R(1ULL << 63), R(1ULL << 63)).has_value());
  EXPECT_FALSE(cmp(B(true), L(1)).has_value());
  EXPECT_FALSE(loose_eq(R(1ULL << 63), R(1ULL << 63)));
  EXPECT_TRUE(loose_eq(R(7), I(7)));
}

// Display texts are joined without a separator, and no arguments give an empty string. In the last
// row -5 is followed directly by 2^64 - 1, because Refs print unsigned.
TEST(BuiltinsTest, StrJoinsDisplayForms) {
  run_cases({
      {"str", {L(1), S("a"), D(2.0), K(3)}, V(S("1a2:kw3"))},
      {"str", {}, V(S(""))},
      {"str", {B(true), I(-5), R(~std::uint64_t{0})}, V(S("true-518446744073709551615"))},
  });
}

// Doubles are written without an exponent at any size: 1.5e-7 gets its leading zeros, and the
// largest double is 17 digits followed by 292 zeros. A whole number loses its fraction part. The
// sign is kept for zero and infinity but dropped for NaN.
TEST(BuiltinsTest, DisplayOfEveryVariant) {
  struct {
    Value v;
    std::string text;
  } cases[] = {
      {D(1.0), "1"},
      {D(1e21), "1000000000000000000000"},
      {D(0.5), "0.5"},
      {D(-2.25), "-2.25"},
      {D(1.5e-7), "0.00000015"},
      {D(123.456), "123.456"},
      {D(0.1), "0.1"},
      {D(-0.0), "-0"},
      {D(0.0), "0"},
      {D(std::nan("")), "NaN"},
      {D(-std::nan("")), "NaN"},
      {D(kInf), "inf"},
      {D(-kInf), "-inf"},
      {D(1.7976931348623157e308), "17976931348623157" + std::string(292, '0')},
      {Value::of_uuid(255), "000000000000000000000000000000ff"},
      {Value::of_bytes(std::string_view("\x00\xab", 2)), "[00, ab]"},
      {Value::of_bytes(std::string_view()), "[]"},
      {S("plain \"text\""), "plain \"text\""},
      {K(42), ":kw42"},
      {B(false), "false"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_to_display(c.v), c.text) << core::debug(c.v);
}

// Positions are in characters: the accented e takes two bytes, yet the word counts 5, and subs
// from 1 to 2 returns both bytes. The end of subs is exclusive and clamped to the length; a start
// past the end, or an end before the start, gives an empty string. Negative or non-Long positions
// are type errors. count looks at its first argument and ignores a second.
TEST(BuiltinsTest, TextFunctionsCountCharactersNotBytes) {
  run_cases({
      {"count", {S("h\xC3\xA9llo")}, V(L(5))},
      {"count", {S("")}, V(L(0))},
      {"count", {S("ab"), L(1)}, V(L(2))},
      {"count", {}, "type error: count cannot be applied to []"},
      {"count", {L(1)}, "type error: count cannot be applied to [Long(1)]"},
      {"subs", {S("hello"), L(1), L(3)}, V(S("el"))},
      {"subs", {S("hello"), L(4), L(2)}, V(S(""))},
      {"subs", {S("hello"), L(9)}, V(S(""))},
      {"subs", {S("hello"), L(5)}, V(S(""))},
      {"subs", {S("hello"), L(2)}, V(S("llo"))},
      {"subs", {S("hello"), L(3), L(99)}, V(S("lo"))},
      {"subs", {S("h\xC3\xA9llo"), L(1), L(2)}, V(S("\xC3\xA9"))},
      {"subs", {S("hello"), L(-1)}, "type error: subs cannot be applied to [Str(\"hello\"), Long(-1)]"},
      {"subs", {S("hello")}, "type error: subs cannot be applied to [Str(\"hello\")]"},
      {"subs", {S("hello"), L(1), L(-2)},
       "type error: subs cannot be applied to [Str(\"hello\"), Long(1), Long(-2)]"},
      {"subs", {S("hello"), L(1), D(2.0)},
       "type error: subs cannot be applied to [Str(\"hello\"), Long(1), Double(TotalF64(2.0))]"},
      {"includes?", {S("hello"), S("ll")}, T(true)},
      {"includes?", {S("hello"), S("")}, T(true)},
      {"starts-with?", {S("hello"), S("")}, T(true)},
      {"starts-with?", {S("hello"), S("he")}, T(true)},
      {"ends-with?", {S("hello"), S("he")}, T(false)},
      {"ends-with?", {S("hello")}, "type error: ends-with? cannot be applied to [Str(\"hello\")]"},
  });
}

// Case mapping can change the length of the text, so results cannot be written over the input in
// place. The sigma rows show that context matters too: the same capital maps differently at the
// end of the first word and at the start of the second. The literal is split before "e" because a
// hex escape would otherwise take that letter as another digit.
TEST(BuiltinsTest, CaseMappingIsFullAndAppliesFinalSigma) {
  run_cases({
      // sharp s upper-cases to two letters
      {"upper-case", {S("stra\xC3\x9F" "e")}, V(S("STRASSE"))},
      // capital sigma at the end of a word lower-cases to final sigma
      {"lower-case", {S("\xCE\x9F\xCE\xA3 \xCE\xA3\xCE\x91")},
       V(S("\xCE\xBF\xCF\x82 \xCF\x83\xCE\xB1"))},
      // dotted capital I: full mapping gives i and a combining dot (no Turkish rules)
      {"lower-case", {S("\xC4\xB0")}, V(S("i\xCC\x87"))},
      {"upper-case", {S("i")}, V(S("I"))},
      {"upper-case", {S("")}, V(S(""))},
      {"lower-case", {L(1)}, "type error: lower-case cannot be applied to [Long(1)]"},
  });
}

// A stray byte counts as one character, so a, 0xFF, b is 3, and a truncated three-byte sequence
// also counts as one.
TEST(BuiltinsTest, IllFormedTextIsCountedAndKept) {
  run_cases({
      {"count", {S("a\xFF" "b")}, V(L(3))},
      {"count", {S("\xE2\x82")}, V(L(1))},
      {"subs", {S("a\xFF" "b"), L(2)}, V(S("b"))},
  });
  auto up = call("upper-case", std::vector<Value>{S("a\xFF" "b")});
  ASSERT_TRUE(up.has_value());
  // Three bytes in and three out: replacing 0xFF with the three-byte U+FFFD would give 5.
  EXPECT_EQ(up->as_scalar().as_str().size(), 3u);
}

TEST(BuiltinsTest, RecognisesExactlyTheBuiltinNames) {
  const char* names[] = {"*", "+", "-", "/", "<", "=", ">", "<=", ">=", "==", "!=", "rem",
                         "mod", "inc", "dec", "abs", "min", "max", "str", "not=", "odd?",
                         "pos?", "neg?", "quot", "subs", "even?", "zero?", "true?", "count",
                         "false?", "identity", "includes?", "ends-with?", "upper-case",
                         "lower-case", "starts-with?"};
  EXPECT_EQ(std::size(names), 36u);
  for (const char* n : names) EXPECT_TRUE(is_native(n)) << n;
  // Each name finds its own built-in.
  std::set<Builtin> found;
  // is_native alone would not notice a name mapped to the wrong entry; collecting the results
  // shows at least that they are all distinct.
  for (const char* n : names) {
    std::optional<Builtin> b = find_builtin(n);
    ASSERT_TRUE(b.has_value()) << n;
    found.insert(*b);
  }
  EXPECT_EQ(found.size(), 36u);
  // These include near misses in case, length and spelling, which a lookup by length or by a few
  // characters would accept. ground, get-else and missing? are not native either.
  for (const char* n : {"", "++", "ground", "get-else", "missing?", "Str", "count?", "idenity",
                        "starts-with", "upper-casE", "not==", "%"}) {
    EXPECT_FALSE(is_native(n)) << n;
  }
  // Calling an unknown name returns an error that repeats the name.
  EXPECT_EQ(call("ground", std::vector<Value>{}).error().message(),
            "unsupported: unknown function or predicate ground");
}

// run_cases compares results through these texts, so each kind needs its own prefix; otherwise a
// test result and a scalar could look equal.
TEST(BuiltinsTest, CallResultDebugForms) {
  EXPECT_EQ(debug(CallResult::test(true)), "Test(true)");
  EXPECT_EQ(debug(CallResult::scalar(L(5))), "Scalar(Long(5))");
  EXPECT_EQ(debug(CallResult::coll({L(1), L(2)})), "Coll([Long(1), Long(2)])");
  EXPECT_EQ(debug(CallResult::rel({{L(1), L(2)}})), "Rel([[Long(1), Long(2)]])");
  EXPECT_EQ(debug(CallResult::rel({})), "Rel([])");
}

}  // namespace
}  // namespace velsar::query
