/*
 * Checks that the byte offsets worked out for an index key agree with what the encoder writes. The
 * layout test builds short and full keys from sample datoms, reads each component back and
 * compares it with that component encoded alone. The others cover key prefixes, overwriting an id
 * inside a key, and decoding a value straight from its bytes.
 */
#include "core/datom_key.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/datom.hpp"

namespace velsar::core {
namespace {

// Datoms whose values have every width: fixed, short and long texts, and the extremes of ids.
std::vector<Datom> layout_datoms() {
  // The zero bytes and the 80-character text vary where the value ends, so an offset based on one
  // fixed width would fail. The last tx, 2^63 - 1, is the largest that still fits in 64 bits once
  // doubled to make room for the added flag.
  return {
      Datom{1, 10, Value::of_long(-5), 7, true},
      Datom{UINT64_MAX, 0, Value::of_ref(42), 9, false},
      Datom{3, 4, Value::of_str(std::string_view("a\0b", 3)), 11, true},
      Datom{5, 6, Value::of_str(std::string(80, 'x')), 13, true},
      Datom{7, 8, Value::of_bool(true), 0, true},
      Datom{9, UINT64_MAX, Value::of_bytes(std::string("\0\0", 2)), (std::uint64_t{1} << 63) - 1,
            false},
  };
}

std::string encoding(const Value& v) {
  std::string out;
  encode_into(v, out);
  return out;
}

TEST(KeyLayout, ReadsEveryComponentOfShortAndFullKeys) {
  for (Index index : kAllIndexes) {
    for (bool full : {false, true}) {
      const KeyLayout layout = KeyLayout::of(index, full);
      for (const Datom& d : layout_datoms()) {
        std::string key;
        if (full) {
          d.append_key(index, key);
        } else {
          d.append_short_key(index, key);
        }
        SCOPED_TRACE(std::string(index_name(index)) + (full ? " full " : " short ") + debug(d));
        EXPECT_EQ(layout.entity(key), d.e);
        EXPECT_EQ(layout.attribute(key), d.a);
        EXPECT_EQ(layout.value(key), encoding(d.v));
        EXPECT_EQ(key.substr(layout.value_at()).substr(0, encoding(d.v).size()), encoding(d.v));
        std::string suffix;
        if (full) encode_into(tx_suffix(d.tx, d.added), suffix);
        EXPECT_EQ(layout.tx_suffix(key), suffix);
      }
    }
  }
}

TEST(KeyLayout, PrefixStopsAtTheFirstMissingComponent) {
  const Datom d{1, 10, Value::of_str("v"), 7, true};
  for (Index index : kAllIndexes) {
    const std::string key = d.key(index);
    // Every combination of given components: the prefix is the key's leading run of the given
    // ones, in the index's order.
    for (int mask = 0; mask < 8; ++mask) {
      // Mask 5 gives entity and value but no attribute: for Eavt the prefix is then the entity
      // alone, since the value cannot follow a gap, while for Vaet it is the value alone.
      const bool has_e = mask & 1, has_a = mask & 2, has_v = mask & 4;
      std::string prefix;
      append_key_prefix(index, has_e ? &d.e : nullptr, has_a ? &d.a : nullptr,
                        has_v ? &d.v : nullptr, prefix);
      std::size_t expected = 0;
      for (KeyPart part : key_parts(index)) {
        const bool given = part == KeyPart::Entity      ? has_e
                           : part == KeyPart::Attribute ? has_a
                                                        : has_v;
        if (!given) break;
        expected += part == KeyPart::Value ? encoding(d.v).size() : kKeyIdBytes;
      }
      EXPECT_EQ(prefix, key.substr(0, expected)) << index_name(index) << " mask " << mask;
    }
  }
}

TEST(KeyLayout, PutIdRewritesAnIdInPlace) {
  std::string prefix;
  encode_into(EntityId{10}, prefix);
  encode_into(EntityId{0}, prefix);
  // The eight bytes all differ, so a wrong byte order shows, and the first id is compared again to
  // prove that nothing before the target moved.
  put_id(prefix.data() + kKeyIdBytes, 0x0102030405060708);
  std::string expected;
  encode_into(EntityId{10}, expected);
  encode_into(EntityId{0x0102030405060708}, expected);
  EXPECT_EQ(prefix, expected);
}

TEST(KeyLayout, ReadsLongsAndRefsInLineAndNothingElse) {
  struct Case {
    Value value;
    bool read;
  };
  // The ten-letter text has bytes to spare, so it must be turned down by its type and not by its
  // length.
  const std::vector<Case> cases = {
      {Value::of_long(INT64_MIN), true}, {Value::of_long(-1), true},
      {Value::of_long(0), true},         {Value::of_long(INT64_MAX), true},
      {Value::of_ref(0), true},          {Value::of_ref(UINT64_MAX), true},
      {Value::of_instant(5), false},     {Value::of_bool(false), false},
      {Value::of_str("abcdefghij"), false},
  };
  for (const Case& c : cases) {
    const std::string enc = encoding(c.value);
    std::optional<Value> v = read_long_or_ref(enc);
    ASSERT_EQ(v.has_value(), c.read) << debug(c.value);
    if (v) {
      EXPECT_EQ(*v, c.value);
    }
    EXPECT_EQ(is_ref_encoding(enc), c.value.is(ValueType::Ref)) << debug(c.value);
    // Too few bytes: nothing read.
    EXPECT_FALSE(read_long_or_ref(std::string_view(enc).substr(0, 8)).has_value());
  }
  // An empty view has no first byte to test, so the length must be looked at first.
  EXPECT_FALSE(is_ref_encoding(""));
}

}  // namespace
}  // namespace velsar::core
