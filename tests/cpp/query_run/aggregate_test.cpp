/*
 * Checks the query aggregates through one table of named cases, then their helpers and the merge
 * sort singly. Each table row goes through apply; where AggregateFold::of accepts the name and
 * count, the same values also go one by one through the fold, which must reach an equal result or
 * the same error kind and text. Only then is the answer from apply held against the row's
 * expectation. The later tests pin what the table cannot show alone: a fold after its first
 * failure, the sign of zero, and sorting under comparators that give no consistent order.
 */
#include "query/results/aggregate.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "query/sort/merge_sort.hpp"
#include "query/values/compare.hpp"

namespace velsar::query {
namespace {

using core::Value;

Value L(std::int64_t n) { return Value::of_long(n); }
Value D(double d) { return Value::of_double(d); }
Value S(const char* s) { return Value::of_str(s); }
Value R(core::EntityId e) { return Value::of_ref(e); }

// Adding 1 to this overflows a long sum; it also serves as the largest count a counted aggregate
// can be given.
constexpr std::int64_t kMaxLong = std::numeric_limits<std::int64_t>::max();

// One row of the table. An empty n calls the plain form of the aggregate, a number the counted
// form. The two error fields are read only when want is empty.
struct Case {
  const char* label;
  const char* name;
  std::optional<std::int64_t> n;
  std::vector<Value> values;
  std::optional<AggregateResult> want;  // none: an error is expected
  QueryErrorKind error_kind = QueryErrorKind::Type;
  const char* error_text = "";
};

Case ok(const char* label, const char* name, std::optional<std::int64_t> n,
        std::vector<Value> values, AggregateResult want) {
  return Case{label, name, n, std::move(values), std::move(want)};
}

// The text is compared whole, not searched for, so a change of wording in an aggregate's error
// breaks its row here.
Case fails(const char* label, const char* name, std::optional<std::int64_t> n,
           std::vector<Value> values, QueryErrorKind kind, const char* text) {
  return Case{label, name, n, std::move(values), std::nullopt, kind, text};
}

using K = QueryErrorKind;
// A result carries its kind beside its values, and the table compares both: a list does not pass
// where a set with the same values is wanted.
AggregateResult one(Value v) { return AggregateResult::single(std::move(v)); }
AggregateResult list(std::vector<Value> v) { return AggregateResult::list(std::move(v)); }
AggregateResult set(std::vector<Value> v) { return AggregateResult::set(std::move(v)); }

TEST(Aggregate, EachAggregateGivesItsResultOrItsError) {
  // Value order within a row matters: of the equal values 2 and 2.0, max returns the one given
  // first. The variance row has mean 2.5 and squared distances 2.25, 0.25, 0.25 and 2.25, which
  // add up to 5; divided by 4 that is 1.25. Counted forms work on distinct values, so (max 2) of
  // 3, 1, 2, 1 takes 2 and 3. Error texts also pin the direction of a comparison: max names the
  // later value first, count-distinct the earlier one.
  const std::vector<Case> cases = {
      // sum
      ok("sum of longs", "sum", {}, {L(1), L(2), L(3)}, one(L(6))),
      ok("sum of a long and a double is a double", "sum", {}, {L(1), D(2.5)}, one(D(3.5))),
      ok("sum of nothing is long zero", "sum", {}, {}, one(L(0))),
      fails("sum overflow", "sum", {}, {L(kMaxLong), L(1)}, K::Type, "sum overflowed"),
      fails("sum overflow with a double present", "sum", {}, {D(1.0), L(kMaxLong), L(1)}, K::Type,
            "sum overflowed"),
      ok("longs that only overflow together with a double still add exactly", "sum", {},
         {L(kMaxLong), D(-1.0), L(-5)}, one(D(static_cast<double>(kMaxLong - 5) - 1.0))),
      fails("sum of a text", "sum", {}, {L(1), S("a")}, K::Type, "sum requires numbers"),
      fails("sum of an instant", "sum", {}, {Value::of_instant(1)}, K::Type,
            "sum requires numbers"),
      // avg
      ok("avg of longs", "avg", {}, {L(1), L(2)}, one(D(1.5))),
      ok("avg of one negative zero keeps the sign", "avg", {}, {D(-0.0)}, one(D(-0.0))),
      fails("avg of nothing", "avg", {}, {}, K::Type, "avg of no values"),
      fails("avg of a text", "avg", {}, {S("a")}, K::Type, "aggregate requires numbers"),
      // count, count-distinct, distinct
      ok("count keeps repeats and any kind", "count", {}, {L(3), L(3), S("a")}, one(L(3))),
      ok("count of nothing", "count", {}, {}, one(L(0))),
      ok("count-distinct", "count-distinct", {}, {L(3), L(3)}, one(L(1))),
      fails("count-distinct of unlike kinds", "count-distinct", {}, {L(3), S("a")}, K::Type,
            "cannot compare Long(3) with Str(\"a\")"),
      ok("distinct keeps a long and a ref of one number", "distinct", {}, {L(5), R(5)},
         set({L(5), R(5)})),
      ok("distinct sorts and drops repeats", "distinct", {}, {L(3), L(1), L(3), L(2)},
         set({L(1), L(2), L(3)})),
      ok("distinct of nothing", "distinct", {}, {}, set({})),
      // min, max
      ok("min across kinds", "min", {}, {L(2), D(1.5)}, one(D(1.5))),
      ok("max keeps the earliest of equals", "max", {}, {L(2), D(2.0)}, one(L(2))),
      ok("min keeps the earliest of equals", "min", {}, {D(1.0), L(1)}, one(D(1.0))),
      fails("min of nothing", "min", {}, {}, K::Type, "min of no values"),
      fails("max of nothing", "max", {}, {}, K::Type, "max of no values"),
      fails("max of unlike kinds names the later value first", "max", {}, {L(1), S("s")},
            K::Type, "cannot compare Str(\"s\") with Long(1)"),
      // median
      ok("median of an even count is the lower middle", "median", {}, {L(4), L(1), L(3), L(2)},
         one(L(2))),
      ok("median of one value", "median", {}, {L(5)}, one(L(5))),
      ok("median of texts", "median", {}, {S("b"), S("c"), S("a")}, one(S("b"))),
      fails("median of nothing", "median", {}, {}, K::Type, "median of no values"),
      fails("median of unlike kinds", "median", {}, {L(1), L(2), S("x")}, K::Type,
            "cannot compare Long(2) with Str(\"x\")"),
      // variance, stddev
      ok("variance is the population variance", "variance", {}, {L(1), L(2), L(3), L(4)},
         one(D(1.25))),
      ok("stddev", "stddev", {}, {L(1), L(2), L(3), L(4)}, one(D(std::sqrt(1.25)))),
      fails("variance of nothing", "variance", {}, {}, K::Type, "variance of no values"),
      fails("stddev of nothing", "stddev", {}, {}, K::Type, "stddev of no values"),
      fails("variance of a ref", "variance", {}, {L(1), R(2)}, K::Type,
            "aggregate requires numbers"),
      // counted min, max, sample
      ok("(min 2)", "min", 2, {L(3), L(1), L(2), L(1)}, list({L(1), L(2)})),
      ok("(max 2) stays ascending", "max", 2, {L(3), L(1), L(2), L(1)}, list({L(2), L(3)})),
      ok("(sample 10) is every distinct value", "sample", 10, {L(3), L(1), L(2), L(1)},
         list({L(1), L(2), L(3)})),
      ok("(min 0)", "min", 0, {L(3), L(1)}, list({})),
      ok("(max 0)", "max", 0, {L(3), L(1)}, list({})),
      ok("(sample 0)", "sample", 0, {L(3)}, list({})),
      ok("(max n) with the largest n", "max", kMaxLong, {L(2), L(1)}, list({L(1), L(2)})),
      fails("(min -1)", "min", -1, {L(1)}, K::Arity, "(min n ?x) requires a positive count"),
      fails("(max -1)", "max", -1, {L(1)}, K::Arity, "(max n ?x) requires a positive count"),
      fails("(sample -1)", "sample", -1, {L(1)}, K::Arity,
            "(sample n ?x) requires a positive count"),
      fails("(min 2) of unlike kinds", "min", 2, {L(1), S("a")}, K::Type,
            "cannot compare Long(1) with Str(\"a\")"),
      // unknown
      fails("sum with a count", "sum", 2, {L(1)}, K::Unsupported,
            "unknown aggregate (sum \u2026)"),
      fails("sample without a count", "sample", {}, {L(1)}, K::Unsupported,
            "unknown aggregate (sample \u2026)"),
      fails("an unknown name", "total", {}, {L(1)}, K::Unsupported,
            "unknown aggregate (total \u2026)"),
      fails("names are case-sensitive", "Count", {}, {L(1)}, K::Unsupported,
            "unknown aggregate (Count \u2026)"),
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = apply(c.name, c.n, c.values);
    // The running form of sum and avg, fed the values one by one, comes to the same answer.
    if (std::optional<AggregateFold> fold = AggregateFold::of(c.name, c.n)) {
      // Values are added without looking for a failure in between, so add must accept calls after
      // one that failed; the error shows up only in result.
      for (const Value& v : c.values) fold->add(v);
      auto folded = fold->result();
      // Must come before the branches below, which read the value or the error of both sides
      // according to got alone.
      ASSERT_EQ(folded.has_value(), got.has_value());
      if (got) {
        EXPECT_EQ(*folded, *got);
      } else {
        EXPECT_EQ(folded.error().kind(), got.error().kind());
        EXPECT_EQ(folded.error().text(), got.error().text());
      }
    }
    if (c.want) {
      // The error is read only if the assertion fails, when got does hold one. Stopping here also
      // protects the dereferences that follow.
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->kind(), c.want->kind());
      // Equal sizes are required before the loop, which indexes the expected values by positions
      // of the actual ones.
      ASSERT_EQ(got->values().size(), c.want->values().size());
      for (std::size_t i = 0; i < got->values().size(); ++i) {
        // Value equality compares doubles by their bits, so -0.0 and 0.0 differ here.
        EXPECT_EQ(got->values()[i], c.want->values()[i]) << core::debug(got->values()[i]);
      }
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), c.error_kind);
      EXPECT_EQ(got.error().text(), c.error_text);
    }
  }
}

// A refused name yields an empty optional, and the table test then skips its fold comparison for
// that row. The capitalised name shows that matching is case-sensitive here as well.
TEST(Aggregate, OnlySumAndAvgWithoutACountRunAsAFold) {
  for (const char* name : {"sum", "avg"}) {
    EXPECT_TRUE(AggregateFold::of(name, std::nullopt).has_value()) << name;
    EXPECT_FALSE(AggregateFold::of(name, 2).has_value()) << name;
  }
  for (const char* name : {"count", "count-distinct", "distinct", "min", "max", "median",
                           "variance", "stddev", "sample", "Sum", "total"}) {
    EXPECT_FALSE(AggregateFold::of(name, std::nullopt).has_value()) << name;
  }
}

TEST(Aggregate, AFoldKeepsItsFirstFailureWhateverFollows) {
  AggregateFold fold = *AggregateFold::of("sum", std::nullopt);
  // The second value already overflows the sum. The text would give a different error by itself,
  // and -5 would bring the total back into range, yet neither may replace the first failure.
  for (const Value& v : {L(kMaxLong), L(1), S("a"), L(-5)}) fold.add(v);
  EXPECT_TRUE(fold.failed());
  ASSERT_FALSE(fold.result().has_value());
  EXPECT_EQ(fold.result().error().text(), "sum overflowed");
}

TEST(Aggregate, SumAddsDoublesFromPositiveZero) {
  auto got = numeric_sum(std::vector<Value>{D(-0.0)});
  ASSERT_TRUE(got.has_value());
  // The bits are compared because 0.0 == -0.0 holds for doubles. Starting from positive zero, 0.0
  // + -0.0 gives 0.0; a sum that started with the first value would keep the minus sign, as the
  // avg row in the table does.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(got->as_double()), std::bit_cast<std::uint64_t>(0.0));
}

TEST(Aggregate, DistinctSortedKeepsTheEarliestOfValuesThatCompareEqual) {
  // Long 1 and Double 1.0 are distinct values that compare equal: the stable sort keeps their
  // input order.
  auto got = distinct_sorted(std::vector<Value>{D(1.0), L(2), L(1), D(1.0)});
  ASSERT_TRUE(got.has_value());
  // Stably sorted, the input reads 1.0, 1, 1.0, 2. The repeated double is separated from its twin
  // by the long, so dropping only equal neighbours would leave it in.
  EXPECT_EQ(*got, (std::vector<Value>{D(1.0), L(1), L(2)}));
}

TEST(Aggregate, DistinctSortedOfManyRepeatsIsFast) {
  // 200,000 values with 1,000 distinct ones: a quadratic de-duplication would take minutes.
  std::vector<Value> values;
  // 7919 and 1000 share no factor, so every run of 1,000 steps meets each remainder once and each
  // value occurs 200 times. The largest product, 199,999 * 7919, still fits a 32-bit int.
  for (int i = 0; i < 200'000; ++i) values.push_back(L((i * 7919) % 1000));
  auto got = distinct_sorted(values);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1000u);
  for (std::size_t i = 0; i < got->size(); ++i) EXPECT_EQ((*got)[i], L(static_cast<int>(i)));
}

// With unlike kinds the answer is false both ways round, so a sort takes such a pair for equal,
// even though comparing them is an error.
TEST(Aggregate, SortValuesTreatsAFailedComparisonAsNotLess) {
  EXPECT_TRUE(sort_values(L(1), D(1.5)));
  EXPECT_FALSE(sort_values(D(1.5), L(1)));
  EXPECT_FALSE(sort_values(L(1), S("a")));
  EXPECT_FALSE(sort_values(S("a"), L(1)));
}

TEST(Aggregate, AsF64ConvertsLongsAndDoublesOnly) {
  EXPECT_EQ(as_f64(L(3)).value(), 3.0);
  EXPECT_EQ(as_f64(D(2.5)).value(), 2.5);
  EXPECT_EQ(as_f64(Value::of_instant(3)).error().text(), "aggregate requires numbers");
}

TEST(MergeSort, IsStableAndMatchesStableSortForAStrictWeakOrder) {
  std::mt19937 rng(7);
  for (int round = 0; round < 50; ++round) {
    std::vector<std::pair<int, int>> items;
    const int n = static_cast<int>(rng() % 300);
    // The second member records the input position, which the comparator ignores. Matching the
    // stable sort on whole pairs therefore proves that ties keep their order; with only 20 keys
    // ties are frequent, and n may also be 0.
    for (int i = 0; i < n; ++i) items.emplace_back(static_cast<int>(rng() % 20), i);
    auto by_first = [](const auto& a, const auto& b) { return a.first < b.first; };
    auto want = items;
    std::stable_sort(want.begin(), want.end(), by_first);
    merge_sort(items, by_first);
    EXPECT_EQ(items, want);
  }
}

TEST(MergeSort, SurvivesAComparatorThatAnswersAtRandom) {
  // Whatever the comparator says, the result is a permutation of the input.
  std::mt19937 rng(11);
  for (int round = 0; round < 50; ++round) {
    std::vector<int> items(static_cast<std::size_t>(rng() % 500));
    for (std::size_t i = 0; i < items.size(); ++i) items[i] = static_cast<int>(i);
    // Such a comparator would be undefined behaviour for std::sort, so merge_sort must keep its
    // bounds without relying on the answers.
    merge_sort(items, [&rng](int, int) { return (rng() & 1) != 0; });
    std::sort(items.begin(), items.end());
    // The input was the numbers from 0 up, each once, so after an ordinary sort a lost or doubled
    // item shows as a mismatch at some position.
    for (std::size_t i = 0; i < items.size(); ++i) ASSERT_EQ(items[i], static_cast<int>(i));
  }
}

TEST(MergeSort, SortsMixedNumbersByCompareWithoutLosingValues) {
  // Longs near 2^53 that round to the same double each compare equal to that double but not to
  // each other: compare is no strict weak order here.
  const std::int64_t big = std::int64_t{1} << 53;
  // 2^53 + 1 has no double of its own and rounds to 2^53, while 2^53 - 1 is exact.
  std::vector<Value> values = {L(big + 1), D(static_cast<double>(big)), L(big), L(big + 1),
                               D(1.0), L(big - 1)};
  auto before = values;
  merge_sort(values, sort_values);
  ASSERT_EQ(values.size(), before.size());
  // Both sides are put in the order of Value itself, so only the contents are compared, not the
  // order merge_sort chose among the large numbers.
  std::sort(before.begin(), before.end());
  auto after = values;
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, before);
  // 1.0 is less than each of the other values, so it must come first however the ambiguous ones
  // are arranged.
  EXPECT_EQ(values.front(), D(1.0));
}

}  // namespace
}  // namespace velsar::query
