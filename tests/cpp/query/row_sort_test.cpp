// sort_unique_rows against the plain definition: std::sort by the row order, then std::unique by
// row equality. The sort keys rows by their leading entries and radix-sorts the keys when the rows
// share a shape, so the lists here are built to hit every way that can go wrong: many ties and
// duplicates, rows that agree on the keyed entries and differ (or end) after them, values at the
// edges of their variants, texts whose first eight bytes agree, shapes that break part-way
// through the list, and lists long enough for the radix passes.
#include "query/eval/row.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "query/eval/var_table.hpp"

namespace velsar::query {
namespace {

using core::Value;
using core::ValueType;
using std::string_literals::operator""s;

RowList reference_sort_unique(RowList rows) {
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  return rows;
}

// Runs sort_unique_rows on a copy of `rows` and checks it against the reference.
void expect_matches_reference(const RowList& rows, const std::string& what) {
  const RowList want = reference_sort_unique(rows);
  RowList got = rows;
  sort_unique_rows(got);
  ASSERT_EQ(got.size(), want.size()) << what << ", " << rows.size() << " rows";
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_TRUE(got[i] == want[i]) << what << ", row " << i << " of " << got.size();
  }
}

// Small pools of values per variant, edges included, so that random rows tie and repeat often.
std::vector<Value> pool(ValueType t) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  switch (t) {
    case ValueType::Bool:
      return {Value::of_bool(false), Value::of_bool(true)};
    case ValueType::Long:
      return {Value::of_long(kMin), Value::of_long(-1), Value::of_long(0), Value::of_long(1),
              Value::of_long(2), Value::of_long(256), Value::of_long(kMax)};
    case ValueType::Double:
      return {Value::of_double(-0.0), Value::of_double(0.0), Value::of_double(std::nan("")),
              Value::of_double(-std::nan("")), Value::of_double(std::bit_cast<double>(
                                                   std::uint64_t{0x7FF0000000000001})),
              Value::of_double(kInf), Value::of_double(-kInf), Value::of_double(1.5),
              Value::of_double(-1.5), Value::of_double(std::numeric_limits<double>::denorm_min())};
    case ValueType::Instant:
      return {Value::of_instant(kMin), Value::of_instant(-1), Value::of_instant(0),
              Value::of_instant(1'700'000'000'000)};
    case ValueType::Uuid:
      return {Value::of_uuid(0), Value::of_uuid(1), Value::of_uuid(core::Uuid{1} << 64),
              Value::of_uuid(core::Uuid{1} << 64 | 7), Value::of_uuid(~core::Uuid{0})};
    case ValueType::Keyword:
      return {Value::of_keyword(0), Value::of_keyword(1), Value::of_keyword(7),
              Value::of_keyword(1000)};
    case ValueType::Str:
      return {Value::of_str(""),          Value::of_str("a"),         Value::of_str("a\0"s),
              Value::of_str("abcdefgh"),  Value::of_str("abcdefgh\0"s), Value::of_str("abcdefghA"),
              Value::of_str("abcdefghB"), Value::of_str("\xff"),        Value::of_str("b")};
    case ValueType::Bytes:
      return {Value::of_bytes(""), Value::of_bytes("\x00"s), Value::of_bytes("\x80"),
              Value::of_bytes("12345678x"), Value::of_bytes("12345678y")};
    case ValueType::Ref:
      return {Value::of_ref(0), Value::of_ref(1), Value::of_ref(2), Value::of_ref(300),
              Value::of_ref(core::tx_entity_id(5)), Value::of_ref(~std::uint64_t{0})};
  }
  return {};
}

// A value of variant `t` spread over the whole 64 bits, so that every radix byte varies.
Value wide(ValueType t, std::mt19937_64& rng) {
  const std::uint64_t x = rng();
  switch (t) {
    case ValueType::Long:
      return Value::of_long(static_cast<std::int64_t>(x));
    case ValueType::Double:
      return Value::of_double(std::bit_cast<double>(x));
    case ValueType::Instant:
      return Value::of_instant(static_cast<std::int64_t>(x));
    case ValueType::Keyword:
      return Value::of_keyword(x);
    case ValueType::Ref:
      return Value::of_ref(x);
    case ValueType::Uuid:
      return Value::of_uuid(core::Uuid{x} << 64 | (x & 3));
    case ValueType::Str:
      return Value::of_str(std::string(x % 12, static_cast<char>('a' + x % 3)));
    default:
      return Value::of_bool((x & 1) != 0);
  }
}

constexpr ValueType kTypes[] = {ValueType::Bool,    ValueType::Long,  ValueType::Double,
                                ValueType::Instant, ValueType::Uuid,  ValueType::Keyword,
                                ValueType::Str,     ValueType::Bytes, ValueType::Ref};
constexpr ValueType kKeyedTypes[] = {ValueType::Bool,    ValueType::Long,    ValueType::Double,
                                     ValueType::Instant, ValueType::Keyword, ValueType::Ref};

std::size_t list_length(std::mt19937_64& rng) {
  switch (rng() % 4) {
    case 0:
      if (rng() % 8 == 0) return 8192 + rng() % 2000;  // enough rows for wider radix digits
      return rng() % 4;  // empty, one row, a few
    case 1:
    case 2:
      return rng() % 80;
    default:
      return 256 + rng() % 1500;  // long enough for the radix passes
  }
}

// Rows of one shape: the same vars and variants, `width` entries each; a column is narrow (a
// small pool) or wide (random over 64 bits).
struct Shape {
  std::vector<VarId> vars;
  std::vector<ValueType> types;
  std::vector<bool> wide;
};

Shape random_shape(std::mt19937_64& rng, bool keyed_only) {
  static constexpr std::size_t kWidths[] = {1, 2, 3, 5};
  const std::size_t width = kWidths[rng() % 4];
  Shape s;
  VarId v = static_cast<VarId>(rng() % 3);
  for (std::size_t i = 0; i < width; ++i) {
    s.vars.push_back(v);
    v += 1 + static_cast<VarId>(rng() % 2);
    s.types.push_back(keyed_only || rng() % 4 != 0 ? kKeyedTypes[rng() % std::size(kKeyedTypes)]
                                                   : kTypes[rng() % std::size(kTypes)]);
    s.wide.push_back(rng() % 5 == 0);
  }
  return s;
}

Row random_row(const Shape& s, std::mt19937_64& rng) {
  Row r;
  for (std::size_t i = 0; i < s.vars.size(); ++i) {
    const std::vector<Value> values = pool(s.types[i]);
    r.bind(s.vars[i], s.wide[i] ? wide(s.types[i], rng) : values[rng() % values.size()]);
  }
  return r;
}

// Breaks the shape of one row: drops trailing entries, moves entry 0 or 1 to another var, or
// gives it another variant.
void perturb(Row& row, std::mt19937_64& rng) {
  const auto entries = row.entries();
  if (entries.empty()) return;
  std::vector<Row::Entry> e(entries.begin(), entries.end());
  const std::size_t at = e.size() > 1 ? rng() % 2 : 0;
  switch (rng() % 3) {
    case 0:
      e.resize(rng() % e.size());
      break;
    case 1:
      e[at].var += 7;  // beyond the shape's vars (the row is rebuilt in var order below)
      break;
    default: {
      const std::vector<Value> values = pool(kTypes[rng() % std::size(kTypes)]);
      e[at].value = values[rng() % values.size()];
    }
  }
  Row out;
  for (const auto& x : e) out.bind(x.var, x.value);
  row = std::move(out);
}

// Rows of any shape: random widths, vars and variants.
Row mixed_row(std::mt19937_64& rng) {
  Row r;
  const std::size_t width = rng() % 6;
  for (std::size_t k = 0; k < width; ++k) {
    const std::vector<Value> values = pool(kTypes[rng() % std::size(kTypes)]);
    r.bind(static_cast<VarId>(rng() % 5), values[rng() % values.size()]);
  }
  return r;
}

// Each generated list is also tried sorted with its duplicates, sorted and unique, and reversed.
void check_with_orderings(const RowList& rows, const std::string& what) {
  expect_matches_reference(rows, what + " as built");
  RowList sorted = rows;
  std::sort(sorted.begin(), sorted.end());
  expect_matches_reference(sorted, what + " sorted with duplicates");
  RowList reversed(sorted.rbegin(), sorted.rend());
  expect_matches_reference(reversed, what + " reverse-sorted");
  expect_matches_reference(reference_sort_unique(rows), what + " strictly ascending");
}

TEST(SortUniqueRowsTest, AgreesWithSortAndUniqueOnRowsOfOneShape) {
  std::mt19937_64 rng(20240611);
  for (int round = 0; round < 300; ++round) {
    const Shape shape = random_shape(rng, /*keyed_only=*/round % 2 == 0);
    RowList rows;
    const std::size_t n = list_length(rng);
    for (std::size_t i = 0; i < n; ++i) {
      rows.push_back(random_row(shape, rng));
      if (rng() % 5 == 0) rows.push_back(rows[rng() % rows.size()]);  // a duplicate
    }
    check_with_orderings(rows, "round " + std::to_string(round));
    if (HasFatalFailure()) return;
  }
}

TEST(SortUniqueRowsTest, AgreesWithSortAndUniqueWhenTheShapeBreaksPartWay) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 200; ++round) {
    const Shape shape = random_shape(rng, /*keyed_only=*/true);
    RowList rows;
    const std::size_t n = list_length(rng);
    for (std::size_t i = 0; i < n; ++i) rows.push_back(random_row(shape, rng));
    // A few odd rows anywhere, the last row included, so the break shows late in the list.
    const std::size_t odd = rng() % 3 + 1;
    for (std::size_t k = 0; k < odd && !rows.empty(); ++k) {
      perturb(rows[k == 0 ? rows.size() - 1 : rng() % rows.size()], rng);
    }
    check_with_orderings(rows, "round " + std::to_string(round));
    if (HasFatalFailure()) return;
  }
}

TEST(SortUniqueRowsTest, AgreesWithSortAndUniqueOnMixedShapes) {
  std::mt19937_64 rng(99);
  for (int round = 0; round < 150; ++round) {
    RowList rows;
    const std::size_t n = list_length(rng);
    for (std::size_t i = 0; i < n; ++i) rows.push_back(mixed_row(rng));
    check_with_orderings(rows, "round " + std::to_string(round));
    if (HasFatalFailure()) return;
  }
}

// Rows that agree on their first two entries are told apart by the rest: a row ending there, a
// longer one, one with another third var. Enough copies for the radix path, in an order that
// puts the longer rows first.
TEST(SortUniqueRowsTest, RowsAgreeingOnKeyedEntriesAreOrderedAndKeptByTheRest) {
  VarTable vars({"?a", "?b", "?c", "?d"});
  const VarId a = *vars.find("?a"), b = *vars.find("?b"), c = *vars.find("?c"),
              d = *vars.find("?d");
  auto row = [](std::initializer_list<std::pair<VarId, Value>> entries) {
    Row r;
    for (const auto& [v, x] : entries) r.bind(v, x);
    return r;
  };
  const RowList distinct = {
      row({{a, Value::of_long(1)}, {b, Value::of_ref(2)}}),
      row({{a, Value::of_long(1)}, {b, Value::of_ref(2)}, {c, Value::of_str("abcdefgh")}}),
      row({{a, Value::of_long(1)}, {b, Value::of_ref(2)}, {c, Value::of_str("abcdefgh\0"s)}}),
      row({{a, Value::of_long(1)}, {b, Value::of_ref(2)}, {c, Value::of_str("abcdefghA")}}),
      row({{a, Value::of_long(1)}, {b, Value::of_ref(2)}, {d, Value::of_bool(false)}}),
  };
  RowList rows;
  for (int copy = 0; copy < 60; ++copy) {
    for (std::size_t i = distinct.size(); i-- > 0;) rows.push_back(distinct[i]);
    rows.push_back(row({{a, Value::of_long(copy)}, {b, Value::of_ref(0)}}));
  }
  ASSERT_GE(rows.size(), 256u);
  sort_unique_rows(rows);
  ASSERT_EQ(rows.size(), 60u + distinct.size());
  const auto at = std::find(rows.begin(), rows.end(), distinct[0]);
  ASSERT_NE(at, rows.end());
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    EXPECT_TRUE(at[static_cast<std::ptrdiff_t>(i)] == distinct[i])
        << debug(at[static_cast<std::ptrdiff_t>(i)], vars);
  }
}

}  // namespace
}  // namespace velsar::query
