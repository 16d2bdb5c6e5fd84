/*
 * Checks how Value orders, compares, copies and prints itself, and how a transaction number maps
 * to an entity id. The order tests list values in ascending order and compare positions, so a
 * value's index is its expected rank. Equality has to agree with that order, which is why the same
 * loop checks both. The remaining tests pin shared text storage, the exact debug strings and the
 * bit range of transaction ids.
 */
#include "core/value.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace velsar::core {
namespace {

Value dbl(double d) { return Value::of_double(d); }
// copysign sets only the sign bit, so the two NaNs differ in that one bit and can be told apart by
// a bitwise comparison.
Value nan_with_sign(bool negative) {
  return dbl(std::copysign(std::numeric_limits<double>::quiet_NaN(), negative ? -1.0 : 1.0));
}

// Each row lists values in strictly increasing order.
TEST(ValueOrder, FollowsVariantRankThenPayload) {
  // The first chain shows that the variant decides before the payload: Long 5 sorts below Double
  // 1.0. Text and bytes compare as unsigned, so "\xc3\xa9" follows "b" and "\x80" follows "\x7f".
  // The zero byte needs an explicit length of 1, because a plain literal would end at it and give
  // an empty view.
  const std::vector<std::vector<Value>> chains = {
      {Value::of_bool(false), Value::of_bool(true), Value::of_long(-1), Value::of_long(5),
       dbl(1.0), Value::of_instant(0), Value::of_uuid(0), Value::of_keyword(0),
       Value::of_str(""), Value::of_bytes(""), Value::of_ref(0)},
      {nan_with_sign(true), dbl(-INFINITY), dbl(-1.0), dbl(-0.0), dbl(0.0), dbl(1e-300),
       dbl(INFINITY), nan_with_sign(false)},
      {Value::of_long(std::numeric_limits<std::int64_t>::min()), Value::of_long(0),
       Value::of_long(std::numeric_limits<std::int64_t>::max())},
      {Value::of_str(""), Value::of_str("a"), Value::of_str("ab"), Value::of_str("b"),
       Value::of_str("\xc3\xa9")},
      {Value::of_bytes(std::string_view("\x00", 1)), Value::of_bytes("\x01"),
       Value::of_bytes("\x7f"), Value::of_bytes("\x80"), Value::of_bytes("\xff")},
      {Value::of_uuid(~std::uint64_t{0}), Value::of_uuid(Uuid{1} << 64)},
      {Value::of_keyword(1), Value::of_keyword(2)},
      {Value::of_str("zzz"), Value::of_bytes(""), Value::of_ref(1)},
      {Value::of_ref(1), Value::of_ref(~std::uint64_t{0})},
  };
  for (const auto& chain : chains) {
    for (std::size_t i = 0; i < chain.size(); ++i) {
      for (std::size_t j = 0; j < chain.size(); ++j) {
        // Runs over both directions and the diagonal: i = 2, j = 5 expects less, the swap greater,
        // i = j equal.
        EXPECT_EQ(chain[i] <=> chain[j], i <=> j) << debug(chain[i]) << " vs " << debug(chain[j]);
        EXPECT_EQ(chain[i] == chain[j], i == j) << debug(chain[i]) << " vs " << debug(chain[j]);
      }
    }
  }
}

TEST(ValueEquality, DoublesCompareByBits) {
  EXPECT_NE(dbl(0.0), dbl(-0.0));
  EXPECT_EQ(nan_with_sign(false), nan_with_sign(false));
  EXPECT_NE(nan_with_sign(false), nan_with_sign(true));
  EXPECT_NE(Value::of_long(1), dbl(1.0));
  EXPECT_LT(Value::of_long(5), dbl(1.0));
}

TEST(ValueCopy, SharesTextWithoutCopyingBytes) {
  std::string big(1000, 'x');
  Value a = Value::of_str(big);
  Value b = a;
  EXPECT_EQ(a.as_str().data(), b.as_str().data());
  // Checks the owning block as well as the data pointer, so the copy shares ownership and does not
  // merely point at the same bytes.
  EXPECT_TRUE(a.shared().same_block(b.shared()));
  Value c = std::move(b);
  EXPECT_EQ(c.as_str().data(), a.as_str().data());
  // Overwriting c drops its share of the text; a must still read all 1000 characters.
  c = Value::of_long(3);
  EXPECT_EQ(a.as_str(), big);
  a = a;  // self-assignment keeps the payload
  EXPECT_EQ(a.as_str(), big);
}

TEST(ValueDebug, NamesVariantAndPayload) {
  // The Uuid row is 2^128 - 1, so the decimal printing has to cover all 128 bits. Byte 0xff must
  // print as 255, not -1.
  const std::vector<std::pair<Value, std::string>> cases = {
      {Value::of_bool(true), "Bool(true)"},
      {Value::of_long(-5), "Long(-5)"},
      {dbl(1.5), "Double(TotalF64(1.5))"},
      {Value::of_instant(-1), "Instant(-1)"},
      {Value::of_uuid(~Uuid{0}), "Uuid(340282366920938463463374607431768211455)"},
      {Value::of_keyword(3), "Keyword(3)"},
      {Value::of_str("a\"\n"), "Str(\"a\\\"\\n\")"},
      {Value::of_bytes("\x01\x02\xff"), "Bytes([1, 2, 255])"},
      {Value::of_bytes(""), "Bytes([])"},
      {Value::of_ref(7), "Ref(EntityId(7))"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(debug(v), text);
}

TEST(TxEntityId, MasksTheTransactionNumber) {
  constexpr std::uint64_t two42 = 4398046511104ull;
  EXPECT_EQ(tx_entity_id(0), two42);
  EXPECT_EQ(tx_entity_id(5), two42 + 5);
  EXPECT_EQ(t_of(tx_entity_id(5)), 5u);
  // Only the low 42 bits of the input survive, then bit 42 is set: 2^42 + 5 masks to 5 and comes
  // back as 2^42 + 5. All ones therefore gives 2^43 - 1.
  EXPECT_EQ(tx_entity_id(two42 + 5), two42 + 5);
  EXPECT_EQ(tx_entity_id(~std::uint64_t{0}), (two42 - 1) | two42);
  // Transaction ids fill the half-open range from 2^42 to 2^43; both edges are tested from each
  // side.
  EXPECT_TRUE(is_tx_entity_id(two42));
  EXPECT_TRUE(is_tx_entity_id(2 * two42 - 1));
  EXPECT_FALSE(is_tx_entity_id(two42 - 1));
  EXPECT_FALSE(is_tx_entity_id(2 * two42));
}

TEST(ValueOrder, SortsRowsElementByElementThenShorterFirst) {
  using Row = std::vector<Value>;
  // The expected order is {0, "z"}, {1}, {1, 2}: the first element decides before length, and a
  // row that is a prefix of another comes first. The sizes checked below tell the two rows
  // starting with 1 apart.
  std::vector<Row> rows = {{Value::of_long(1), Value::of_long(2)}, {Value::of_long(1)},
                           {Value::of_long(0), Value::of_str("z")}};
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows[0][0], Value::of_long(0));
  EXPECT_EQ(rows[1].size(), 1u);
  EXPECT_EQ(rows[2].size(), 2u);
}

}  // namespace
}  // namespace velsar::core
