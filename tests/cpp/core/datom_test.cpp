/*
 * Pins the byte form of datom keys: the components in index order, then an eight-byte suffix that
 * packs the transaction with the added flag. Layout tests compare keys with pieces joined by hand,
 * and round-trip tests decode what was encoded. Order tests check that comparing keys as bytes
 * gives the same answer as comparing the components, which is what makes a sorted key store usable
 * as an index. The last tests feed damaged and cut keys to the decoder and expect an error.
 */
#include "core/datom.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "core/sortable.hpp"
#include "tests/cpp/support/bytes.hpp"

namespace velsar::core {
namespace {

using Bytes = std::vector<std::uint8_t>;

using velsar::test::hex;
using velsar::test::raw;

// An id takes eight bytes whatever its value, which is why the tests below can count and cut ids
// and suffixes by eight.
std::string be8(std::uint64_t n) {
  std::string out;
  encode_into(n, out);
  return out;
}

std::string enc(const Value& v) {
  std::string out;
  encode_into(v, out);
  return out;
}

// The stored tx is what tx_entity_id makes of t, not necessarily t itself. Tests that need exact
// suffix bytes build Datom directly with a literal tx.
Datom datom(EntityId e, EntityId a, Value v, std::uint64_t t, bool added = true) {
  return Datom{e, a, std::move(v), tx_entity_id(t), added};
}

TEST(DatomDebug, PrintsFieldsInOrder) {
  EXPECT_EQ(debug(Datom{1, 10, Value::of_long(5), 7, true}),
            "Datom { e: EntityId(1), a: EntityId(10), v: Long(5), tx: EntityId(7), added: true }");
  EXPECT_EQ(debug(Datom{2, 3, Value::of_ref(4), 5, false}),
            "Datom { e: EntityId(2), a: EntityId(3), v: Ref(EntityId(4)), tx: EntityId(5), added: "
            "false }");
}

TEST(IndexNames, MatchTheBoundaryNames) {
  const std::vector<std::tuple<Index, std::string_view, std::string_view>> cases = {
      {Index::Eavt, "eavt", "Eavt"},
      {Index::Aevt, "aevt", "Aevt"},
      {Index::Avet, "avet", "Avet"},
      {Index::Vaet, "vaet", "Vaet"},
  };
  for (const auto& [index, name, debug_form] : cases) {
    EXPECT_EQ(index_name(index), name);
    EXPECT_EQ(debug_name(index), debug_form);
    EXPECT_EQ(parse_index(name), index);
  }
  // Parsing is case-sensitive and has no default: a name in the wrong case and an empty name both
  // give nullopt.
  EXPECT_EQ(parse_index("EAVT"), std::nullopt);
  EXPECT_EQ(parse_index(""), std::nullopt);
}

TEST(DatomKey, LaysOutComponentsInIndexOrderThenTheTxSuffix) {
  const Datom d{0x11, 0x22, Value::of_long(0), 0x33, true};
  const std::string e = be8(0x11), a = be8(0x22), v = enc(Value::of_long(0));
  // The suffix is twice the tx, plus one for an assertion: 0x33 gives 0x67 here and 0x66 for the
  // retraction below. With the flag in the lowest bit, the two stay neighbours in key order.
  const std::string suffix = be8(0x33 * 2 + 1);
  EXPECT_EQ(hex(d.key(Index::Eavt)), hex(e + a + v + suffix));
  EXPECT_EQ(hex(d.key(Index::Aevt)), hex(a + e + v + suffix));
  EXPECT_EQ(hex(d.key(Index::Avet)), hex(a + v + e + suffix));
  EXPECT_EQ(hex(d.key(Index::Vaet)), hex(v + a + e + suffix));

  Datom retraction = d;
  retraction.added = false;
  EXPECT_EQ(hex(retraction.key(Index::Eavt)), hex(e + a + v + be8(0x33 * 2)));
}

TEST(DatomKey, ShortKeyIsTheFullKeyWithoutItsSuffix) {
  const Datom d = datom(9, 50, Value::of_str(std::string_view("x\0y", 3)), 4);
  for (Index index : kAllIndexes) {
    std::string full = d.key(index);
    // The buffer starts with other text to show that the key is appended and leaves earlier
    // content alone.
    std::string short_key = "keep";
    d.append_short_key(index, short_key);
    ASSERT_EQ(short_key.substr(0, 4), "keep");
    short_key.erase(0, 4);
    // The suffix has a fixed width, so cutting eight bytes off the end gives the short key however
    // wide the value is.
    EXPECT_EQ(hex(short_key), hex(full.substr(0, full.size() - 8))) << index_name(index);

    std::string free_form;
    append_short_key(index, d.e, d.a, d.v, free_form);
    EXPECT_EQ(free_form, short_key);

    std::string appended = "z";
    d.append_key(index, appended);
    EXPECT_EQ(appended, "z" + full);
  }
}

// Crosses four entities, two attributes and 17 values into 136 datoms, then adds two more for the
// suffix extremes. The sorting test compares each with each, 19,044 pairs per index, so the time
// it takes grows with the square of this list.
std::vector<Datom> sample_datoms() {
  const std::int64_t lmin = std::numeric_limits<std::int64_t>::min();
  std::vector<Datom> out;
  // Values that break a careless encoding: "a", "a" with a zero byte and "ab" differ only in how
  // they go on after the first letter, keywords 2 and 10 would swap if compared as text, and the
  // negative longs would sort last if compared as unsigned.
  const std::vector<Value> values = {
      Value::of_bool(false),
      Value::of_long(lmin),
      Value::of_long(-1),
      Value::of_double(-0.0),
      Value::of_double(std::numeric_limits<double>::quiet_NaN()),
      Value::of_instant(1700000000000),
      Value::of_uuid(~Uuid{0}),
      Value::of_keyword(2),
      Value::of_keyword(10),
      Value::of_str(""),
      Value::of_str("a"),
      Value::of_str(std::string_view("a\0", 2)),
      Value::of_str("ab"),
      Value::of_bytes(std::string_view("\0\xFF", 2)),
      Value::of_bytes("\xFF"),
      Value::of_ref(0),
      Value::of_ref(~std::uint64_t{0}),
  };
  const std::vector<EntityId> entities = {0, 1, 0x0100, ~std::uint64_t{0}};
  const std::vector<EntityId> attrs = {10, 50};
  std::size_t i = 0;
  for (EntityId e : entities) {
    for (EntityId a : attrs) {
      for (const Value& v : values) {
        ++i;
        // The transaction repeats every three datoms and the flag every two, so any six in a row
        // from these loops hold all six pairs of the two.
        out.push_back(datom(e, a, v, i % 3 + 1, i % 2 == 0));
      }
    }
  }
  // The extremes of the transaction suffix.
  out.push_back(Datom{5, 6, Value::of_long(7), 0, false});
  // Doubled plus one, this tx gives 2^64 - 1, a suffix with every bit set. A larger tx would lose
  // its top bit.
  out.push_back(Datom{5, 6, Value::of_long(7), (std::uint64_t{1} << 63) - 1, true});
  return out;
}

TEST(DatomKey, RoundTripsThroughEveryIndex) {
  for (Index index : kAllIndexes) {
    for (const Datom& d : sample_datoms()) {
      auto r = Datom::from_key(index, d.key(index));
      // The text after the assertion is only built when it fails, so error() is not read on a good
      // result.
      ASSERT_TRUE(r.has_value()) << index_name(index) << " " << debug(d) << ": "
                                 << r.error().message();
      // The samples include a NaN, so this needs Value equality to hold for a NaN against itself,
      // which plain double comparison does not give.
      EXPECT_EQ(*r, d) << index_name(index) << ": " << debug(*r) << " vs " << debug(d);
    }
  }
}

// The components of a datom in the index's order, for comparing key order with tuple order.
std::tuple<Value, Value, Value, EntityId, bool> components(const Datom& d, Index index) {
  // Wrapping both ids as refs lets all four orders share one tuple type. For a given index, a
  // position holds an id in both tuples or in neither, so the wrapping never decides the order.
  Value e = Value::of_ref(d.e), a = Value::of_ref(d.a);
  switch (index) {
    case Index::Eavt: return {e, a, d.v, d.tx, d.added};
    case Index::Aevt: return {a, e, d.v, d.tx, d.added};
    case Index::Avet: return {a, d.v, e, d.tx, d.added};
    case Index::Vaet: return {d.v, a, e, d.tx, d.added};
  }
  // Reached only when index is none of the four enumerators; it gives that path a return value.
  return {e, a, d.v, d.tx, d.added};
}

TEST(DatomKey, KeysSortAsComponentTuplesInIndexOrder) {
  const std::vector<Datom> datoms = sample_datoms();
  for (Index index : kAllIndexes) {
    for (const Datom& x : datoms) {
      const std::string kx = x.key(index);
      const auto tx = components(x, index);
      for (const Datom& y : datoms) {
        // Only the sign of compare() has meaning, so it is turned into an ordering before the
        // match. std::string compares chars as unsigned bytes, which the encoding relies on. Each
        // datom also meets itself, so equal tuples must give equal keys.
        ASSERT_EQ(tx <=> components(y, index), kx.compare(y.key(index)) <=> 0)
            << index_name(index) << ": " << debug(x) << " vs " << debug(y);
      }
    }
  }
}

TEST(DatomKey, RetractionSortsImmediatelyBeforeTheAssertionOfTheSameTransaction) {
  const Value v = Value::of_str("v");
  // Transactions 4 and 6 lie on either side of the pair under test. The text "va" extends "v", so
  // its key could slip in among the others if the encoding did not mark where a value ends.
  std::vector<Datom> datoms = {
      datom(1, 2, v, 4, true),  datom(1, 2, v, 5, true),  datom(1, 2, v, 5, false),
      datom(1, 2, v, 6, false), datom(1, 2, v, 3, false), datom(1, 2, Value::of_str("va"), 1, false),
  };
  for (Index index : kAllIndexes) {
    std::vector<std::string> keys;
    for (const Datom& d : datoms) keys.push_back(d.key(index));
    std::sort(keys.begin(), keys.end());
    auto at = [&](const Datom& d) {
      // A key that is not in the list would give the end position, so the datoms asked for below
      // must all appear above.
      return std::find(keys.begin(), keys.end(), d.key(index)) - keys.begin();
    };
    EXPECT_EQ(at(datom(1, 2, v, 5, false)) + 1, at(datom(1, 2, v, 5, true))) << index_name(index);
    EXPECT_LT(at(datom(1, 2, v, 4, true)), at(datom(1, 2, v, 5, false))) << index_name(index);
  }
}

TEST(DatomKey, SameEntityAndAttributeSortByValueWithKeywordsById) {
  // Interned later (id 7) sorts after interned earlier (id 3), whatever the texts.
  std::vector<Datom> datoms = {
      datom(1, 2, Value::of_keyword(7), 1), datom(1, 2, Value::of_str("a"), 1),
      datom(1, 2, Value::of_keyword(3), 1), datom(1, 2, Value::of_long(-5), 1),
      datom(1, 2, Value::of_ref(1), 1),     datom(1, 2, Value::of_double(1.0), 1),
  };
  std::vector<Datom> by_key = datoms;
  std::sort(by_key.begin(), by_key.end(), [](const Datom& x, const Datom& y) {
    return x.key(Index::Eavt) < y.key(Index::Eavt);
  });
  std::vector<Value> got;
  for (const Datom& d : by_key) got.push_back(d.v);
  // Entity, attribute and transaction are the same throughout, so the value alone decides. Type
  // comes before content: ref 1 goes last despite having the smallest id.
  const std::vector<Value> want = {Value::of_long(-5), Value::of_double(1.0), Value::of_keyword(3),
                                   Value::of_keyword(7), Value::of_str("a"), Value::of_ref(1)};
  EXPECT_EQ(got, want);
}

TEST(DatomKey, LeadingComponentsArePrefixesOfTheKey) {
  const Datom d = datom(3, 4, Value::of_bytes(std::string_view("\0", 1)), 2);
  const std::string e = be8(3), a = be8(4), v = enc(d.v);
  // Each component encodes to the same bytes whatever follows it. That is what lets a caller find
  // all keys sharing their leading components by searching for a prefix.
  const std::vector<std::pair<Index, std::vector<std::string>>> cases = {
      {Index::Eavt, {e, e + a, e + a + v}},
      {Index::Aevt, {a, a + e, a + e + v}},
      {Index::Avet, {a, a + v, a + v + e}},
      {Index::Vaet, {v, v + a, v + a + e}},
  };
  for (const auto& [index, prefixes] : cases) {
    const std::string key = d.key(index);
    for (const auto& p : prefixes) EXPECT_TRUE(key.starts_with(p)) << index_name(index);
  }
}

TEST(DatomFromKey, RejectsMalformedKeys) {
  const Datom d = datom(1, 10, Value::of_str("hi"), 7);
  const std::string eavt = d.key(Index::Eavt);
  struct Case {
    Index index;
    std::string key;
    DecodeError expected;
    const char* what;
  };
  // Sixteen zero bytes are two valid ids, so in those cases decoding gets as far as the value. The
  // bad escape and bad text cases also carry a full eight-byte suffix, so the error has to come
  // from the value and not from a lack of bytes.
  const std::vector<Case> cases = {
      {Index::Eavt, eavt + "x", DecodeError::trailing_bytes(), "one extra byte"},
      {Index::Eavt, eavt.substr(0, eavt.size() - 8), DecodeError::truncated(), "short key"},
      {Index::Eavt, eavt.substr(0, eavt.size() - 1), DecodeError::truncated(), "seven suffix bytes"},
      {Index::Eavt, "", DecodeError::truncated(), "empty"},
      {Index::Eavt, std::string(15, '\0'), DecodeError::truncated(), "15 bytes"},
      {Index::Aevt, std::string(16, '\0'), DecodeError::truncated(), "ids but no value"},
      {Index::Eavt, std::string(16, '\0') + raw({0xA0}) + std::string(8, '\0'),
       DecodeError::unknown_tag(0xA0), "unknown value tag"},
      {Index::Eavt, std::string(16, '\0') + raw({0x70, 0x61, 0x00, 0x01}) + std::string(8, '\0'),
       DecodeError::invalid_escape(), "bad escape"},
      {Index::Aevt, std::string(16, '\0') + raw({0x70, 0xFF, 0x00, 0x00}) + std::string(8, '\0'),
       DecodeError::invalid_utf8(), "bad text"},
      {Index::Avet, std::string(7, '\0'), DecodeError::truncated(), "seven attribute bytes"},
      {Index::Avet, be8(10) + enc(Value::of_long(1)) + std::string(7, '\0'),
       DecodeError::truncated(), "seven entity bytes"},
      {Index::Avet, be8(10) + enc(Value::of_long(1)) + be8(1), DecodeError::truncated(),
       "short key"},
      {Index::Avet, d.key(Index::Avet) + std::string(8, '\0'), DecodeError::trailing_bytes(),
       "two suffixes"},
      {Index::Vaet, "", DecodeError::truncated(), "empty"},
      {Index::Vaet, enc(Value::of_ref(2)) + std::string(15, '\0'), DecodeError::truncated(),
       "fifteen id bytes"},
      {Index::Vaet, enc(Value::of_ref(2)) + std::string(16, '\0'), DecodeError::truncated(),
       "short key"},
      {Index::Vaet, raw({0x21}) + std::string(24, '\0'), DecodeError::unknown_tag(0x21),
       "unknown value tag"},
  };
  for (const auto& c : cases) {
    std::vector<char> exact(c.key.begin(), c.key.end());  // exact size, for the address sanitizer
    auto r = Datom::from_key(c.index, std::string_view(exact.data(), exact.size()));
    ASSERT_FALSE(r.has_value()) << c.what << " " << index_name(c.index);
    EXPECT_EQ(r.error(), c.expected) << c.what << " " << index_name(c.index) << ": got "
                                     << r.error().message();
  }
}

TEST(DatomFromKey, EveryCutKeyFails) {
  for (Index index : kAllIndexes) {
    for (const Datom& d : sample_datoms()) {
      const std::string key = d.key(index);
      // Tries each length from 0 to one byte short of the key. A cut inside the value must not
      // pass as a shorter value, and a cut inside the suffix must not be filled up.
      for (std::size_t len = 0; len < key.size(); ++len) {
        // At length 0 the vector may hand out a null pointer, so an empty view without storage is
        // covered as well.
        std::vector<char> cut(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(len));
        auto r = Datom::from_key(index, std::string_view(cut.data(), cut.size()));
        ASSERT_FALSE(r.has_value()) << index_name(index) << " " << debug(d) << " cut to " << len;
      }
    }
  }
}

}  // namespace
}  // namespace velsar::core
