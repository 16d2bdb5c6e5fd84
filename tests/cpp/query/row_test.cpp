/*
 * Checks the rules that clause evaluation rests on: when values match across variants, how rows
 * and call keys are ordered, and how a context groups rules, stores answers and spends fuel. Most
 * row cases go through a fixture that turns names into ids with one VarTable, so expected texts
 * and row order both follow the order of names. Matching is looser than equality and the cases
 * keep them apart: Long 5 and Ref 5 match, yet they make two rows and two call keys.
 */
#include "query/eval/row.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "query/eval/exec_ctx.hpp"
#include "query/eval/var_table.hpp"

namespace velsar::query {
namespace {

using core::Value;

TEST(ValueMatchTest, Table) {
  // The same NaN stands on both sides and must match, although == on doubles would say false; 0.0
  // and -0.0 go the other way, equal as doubles but no match here.
  Value nan = Value::of_double(std::nan(""));
  struct Case {
    Value a, b;
    // Matching is not transitive: Long 5 matches Ref 5 and Long 7 matches Instant 7, but Instant 5
    // does not match Ref 5. Nor are raw bits enough, since Long -1 and the all-ones Ref share 64
    // bits and must differ.
    bool match;
  } cases[] = {
      {Value::of_long(5), Value::of_ref(5), true},
      {Value::of_long(-1), Value::of_ref(~std::uint64_t{0}), false},
      {Value::of_long(7), Value::of_instant(7), true},
      {Value::of_long(7), Value::of_instant(8), false},
      {Value::of_double(1.0), Value::of_long(1), false},
      {Value::of_instant(5), Value::of_ref(5), false},
      {Value::of_keyword(5), Value::of_long(5), false},
      {Value::of_double(0.0), Value::of_double(-0.0), false},
      {nan, nan, true},
      {Value::of_str("a"), Value::of_bytes("a"), false},
      {Value::of_str("ab"), Value::of_str("ab"), true},
      {Value::of_uuid(1), Value::of_uuid(1), true},
      {Value::of_bool(true), Value::of_long(1), false},
      {Value::of_ref(3), Value::of_ref(3), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_match(c.a, c.b), c.match) << core::debug(c.a) << " " << core::debug(c.b);
    // The relation must be symmetric, so each pair is tried again with its sides swapped.
    EXPECT_EQ(value_match(c.b, c.a), c.match) << core::debug(c.b) << " " << core::debug(c.a);
  }
}

class RowTest : public ::testing::Test {
 protected:
  // Each name must be one that vars_ holds, because the lookup is dereferenced unchecked. Entries
  // may come in any order.
  Row row(std::initializer_list<std::pair<const char*, Value>> entries) {
    Row r;
    for (const auto& [name, v] : entries) r.bind(*vars_.find(name), v);
    return r;
  }
  // Deliberately added out of byte order: ids must still follow names.
  VarTable vars_{{"?b", "?a", "?x", "?y", "?z", "?B"}};
};

TEST_F(RowTest, VarTableNumbersNamesInByteOrder) {
  EXPECT_EQ(vars_.size(), 6u);
  // Byte order puts 'B' (0x42) before 'a' (0x61), so the ids run ?B 0, ?a 1, ?b 2, ?x 3, ?y 4, ?z
  // 5.
  EXPECT_EQ(*vars_.find("?B"), 0u);
  EXPECT_EQ(*vars_.find("?a"), 1u);
  EXPECT_EQ(*vars_.find("?z"), 5u);
  EXPECT_FALSE(vars_.find("?q").has_value());
  EXPECT_EQ(vars_.name(2), "?b");
}

// Rows compare entry by entry, the variable id first, then the variant, then the content, and a
// prefix comes before its extensions. So {?a: 1, ?b: 0} is below {?a: 2}, and Long 2 is below
// Double 0.0, which is below Ref 0.
TEST_F(RowTest, OrderAndEquality) {
  // Each row is less than the next.
  std::vector<Row> ascending = {
      row({}),
      row({{"?B", Value::of_long(9)}}),
      row({{"?a", Value::of_long(1)}}),
      row({{"?a", Value::of_long(1)}, {"?b", Value::of_long(0)}}),
      row({{"?a", Value::of_long(2)}}),
      row({{"?a", Value::of_double(0.0)}}),
      row({{"?a", Value::of_ref(0)}}),
      row({{"?b", Value::of_long(0)}}),
  };
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_LT(ascending[i], ascending[i + 1])
        << debug(ascending[i], vars_) << " vs " << debug(ascending[i + 1], vars_);
  }
  // Long 5 and Ref 5 make two rows even though they match.
  EXPECT_NE(row({{"?x", Value::of_long(5)}}), row({{"?x", Value::of_ref(5)}}));
  // The same bindings made in a different order give equal rows.
  EXPECT_EQ(row({{"?x", Value::of_str("s")}, {"?a", Value::of_long(1)}}),
            row({{"?a", Value::of_long(1)}, {"?x", Value::of_str("s")}}));

  std::vector<Row> rows = {row({{"?x", Value::of_ref(5)}}), row({{"?x", Value::of_long(5)}}),
                           row({{"?x", Value::of_long(5)}})};
  std::sort(rows.begin(), rows.end());
  // std::unique drops only adjacent repeats, so the sort must come first: three rows become two,
  // the Long ahead of the Ref.
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(debug(rows[0], vars_), "{?x: Long(5)}");
  EXPECT_EQ(debug(rows[1], vars_), "{?x: Ref(EntityId(5))}");
}

TEST_F(RowTest, BindReplacesAndRestrictSkipsAndCollapses) {
  Row r = row({{"?x", Value::of_long(1)}, {"?y", Value::of_long(2)}});
  r.bind(*vars_.find("?x"), Value::of_long(3));
  EXPECT_EQ(debug(r, vars_), "{?x: Long(3), ?y: Long(2)}");
  std::vector<std::string> names = {"?y", "?z", "?y", "?q"};
  auto ids = vars_.ids(names);
  // Four names give three ids: the unknown ?q is dropped, while the repeated ?y is kept twice and
  // left for restrict to collapse.
  EXPECT_EQ(ids.size(), 3u);
  // ?z has an id but no binding in r, so it is skipped instead of appearing as an empty entry.
  EXPECT_EQ(debug(restrict(r, ids), vars_), "{?y: Long(2)}");
  EXPECT_TRUE(restrict(r, {}).empty());
}

TEST_F(RowTest, BoundVarsArePresentInEveryRow) {
  std::vector<Row> rows = {row({{"?a", Value::of_long(1)}, {"?x", Value::of_long(1)}}),
                           row({{"?x", Value::of_long(2)}, {"?y", Value::of_long(1)}})};
  // The result is an intersection: ?a is missing from the second row and ?y from the first, which
  // leaves ?x. With no rows at all the answer is no variables, not all of them.
  EXPECT_EQ(bound_vars(rows), (std::vector<VarId>{*vars_.find("?x")}));
  EXPECT_TRUE(bound_vars({}).empty());
}

// sort_unique_rows orders rows by small integer keys of their first two entries and falls back to
// the full comparison on ties and for texts, bytes and UUIDs; the result must be exactly that of
// sorting and de-duplicating with the row order itself. Rows differ in length, vars and variants,
// and values sit at the edges of their variants.
TEST(SortUniqueRowsTest, AgreesWithSortAndUniqueOverMixedRows) {
  using std::string_literals::operator""s;
  // Several values are near twins: Str and Bytes "a" differ only in variant, the s suffix keeps
  // the NUL that a plain C string would lose, and the two UUIDs have their single set bit in
  // different 64-bit halves.
  const std::vector<Value> values = {
      Value::of_long(-1), Value::of_long(0), Value::of_long(std::numeric_limits<std::int64_t>::min()),
      Value::of_long(std::numeric_limits<std::int64_t>::max()), Value::of_instant(-1),
      Value::of_ref(0), Value::of_ref(~std::uint64_t{0}), Value::of_double(-0.0),
      Value::of_double(0.0), Value::of_double(std::nan("")), Value::of_double(-1.5),
      Value::of_bool(false), Value::of_bool(true), Value::of_keyword(3), Value::of_str(""),
      Value::of_str("a"), Value::of_str("a\0"s), Value::of_bytes("a"),
      Value::of_uuid(core::Uuid{1} << 64), Value::of_uuid(1)};
  // A fixed seed gives the same rows on every run, so a failing round can be repeated.
  std::mt19937_64 rng(11);
  for (int round = 0; round < 200; ++round) {
    RowList rows;
    // n runs from 0 to 59, so empty and one-row lists can occur.
    const std::size_t n = rng() % 60;
    for (std::size_t i = 0; i < n; ++i) {
      Row r;
      const std::size_t width = rng() % 6;  // beyond the inline room too
      for (std::size_t k = 0; k < width; ++k) {
        // Ids stay within 0 to 4, so rows often share their first variables and tie. A repeated id
        // replaces the earlier binding, so a row may hold fewer than width entries.
        r.bind(static_cast<VarId>(rng() % 4 + k % 2), values[rng() % values.size()]);
      }
      rows.push_back(r);
      if (rng() % 4 == 0) rows.push_back(r);  // duplicates
    }
    // The reference: entry by entry, a prefix first.
    auto order = [](const Row& a, const Row& b) {
      auto x = a.entries();
      auto y = b.entries();
      return std::lexicographical_compare_three_way(x.begin(), x.end(), y.begin(), y.end());
    };
    RowList want = rows;
    // The expected list uses this comparison for both sorting and de-duplicating, so it does not
    // depend on the row's own operators.
    std::sort(want.begin(), want.end(), [&](const Row& a, const Row& b) { return order(a, b) < 0; });
    want.erase(std::unique(want.begin(), want.end(),
                           [&](const Row& a, const Row& b) { return order(a, b) == 0; }),
               want.end());
    sort_unique_rows(rows);
    ASSERT_EQ(rows.size(), want.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      ASSERT_TRUE(order(rows[i], want[i]) == 0) << "row " << i;
      // The row's own equality must agree with the entry-by-entry comparison above.
      ASSERT_TRUE(rows[i] == want[i]) << "row " << i;
    }
  }
}

TEST(CallKeyTest, OrderedByNameThenArgumentsWithAbsentFirst) {
  using Args = std::vector<std::optional<Value>>;
  // The name decides first, so "ab" without arguments comes after every "a" call. Then arguments
  // compare left to right: an absent one sorts below any value, and a shorter list below its
  // extensions.
  std::vector<CallKey> ascending = {
      {"a", {}},
      {"a", Args{std::nullopt}},
      {"a", Args{Value::of_bool(false)}},
      {"a", Args{Value::of_long(1)}},
      {"a", Args{Value::of_long(1), std::nullopt}},
      {"a", Args{Value::of_long(2)}},
      {"ab", {}},
      {"b", Args{std::nullopt}},
  };
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_LT(ascending[i], ascending[i + 1]) << i;
  }
  EXPECT_EQ((CallKey{"r", Args{Value::of_long(5), std::nullopt}}),
            (CallKey{"r", Args{Value::of_long(5), std::nullopt}}));
  // Keys compare by variant and not by value_match, so calls with Long 5 and Ref 5 are kept apart.
  EXPECT_NE((CallKey{"r", Args{Value::of_long(5)}}), (CallKey{"r", Args{Value::of_ref(5)}}));
}

TEST(ExecCtxTest, GroupsRulesAndKeepsFuelAndMemo) {
  // Two definitions share the name "r"; they must end up in one group, in the order given here.
  std::vector<RuleDef> rules = {{"r", {}, {"?a"}, {}}, {"s", {}, {}, {}}, {"r", {}, {"?b"}, {}}};
  ExecCtx ctx(Sources{}, rules, VarTable{});
  ASSERT_NE(ctx.rule("r"), nullptr);
  ASSERT_EQ(ctx.rule("r")->size(), 2u);
  EXPECT_EQ((*ctx.rule("r"))[1].vars, (std::vector<std::string>{"?b"}));
  EXPECT_EQ(ctx.rule("t"), nullptr);
  EXPECT_EQ(ctx.fuel, kUnlimitedFuel);
  EXPECT_EQ(ctx.datoms_scanned, 0u);
  EXPECT_EQ(ctx.default_db(), nullptr);
  EXPECT_FALSE(ctx.changed);

  CallKey key{"r", {Value::of_long(1)}};
  // A new answer returns true and raises changed; a repeated one returns false and leaves the flag
  // alone. The flag is lowered by hand in between, or the second check would see the first
  // answer's mark.
  EXPECT_TRUE(ctx.add_answer(key, {Value::of_long(1)}));
  EXPECT_TRUE(ctx.changed);
  ctx.changed = false;
  EXPECT_FALSE(ctx.add_answer(key, {Value::of_long(1)}));
  EXPECT_FALSE(ctx.changed);
  ASSERT_NE(ctx.memo.find(key), nullptr);
  EXPECT_EQ(ctx.memo.find(key)->own().size(), 1u);

  // With one unit left, the first spend succeeds and uses it up; the second finds none and reports
  // FuelExhausted.
  ctx.fuel = 1;
  EXPECT_TRUE(ctx.spend_fuel().has_value());
  auto out = ctx.spend_fuel();
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), QueryErrorKind::FuelExhausted);
}

}  // namespace
}  // namespace velsar::query
