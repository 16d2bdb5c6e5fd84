// Datom list payloads: every value variant, interning into the caller's interner, and the errors
// of malformed lists.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/datom.hpp"
#include "core/keyword.hpp"
#include "core/value.hpp"
#include "protocol/codec.hpp"
#include "test_bytes.hpp"
#include "testing/wire_encoders.hpp"

namespace {

using velsar::core::Datom;
using velsar::core::Keyword;
using velsar::core::KeywordInterner;
using velsar::core::Value;
using velsar::protocol::CodecError;
using velsar::protocol::decode_datoms;
using velsar::protocol::test::bytes;
using velsar::protocol::test::hex;
using velsar::protocol::test::kMaxVarint;
using velsar::standin::encode_datoms;

// The default tx of 7 is what puts the byte 07 after entity and attribute in the expected payloads
// below; changing it breaks those byte strings.
Datom datom(std::uint64_t e, std::uint64_t a, Value v, std::uint64_t tx = 7, bool added = true) {
  return Datom{e, a, std::move(v), tx, added};
}

TEST(DatomCodec, OneDatomHasItsExactBytes) {
  KeywordInterner interner;
  auto payload = encode_datoms(std::vector{datom(1, 10, Value::of_long(5))}, interner);
  ASSERT_TRUE(payload);
  // Read in order: one datom, entity 1, attribute 10, tx 7, added 1, then the long tag 20 and its
  // value. Longs are zigzag varints, so 5 is stored as 10, which is 0A.
  EXPECT_EQ(hex(*payload), hex(bytes({0x01, 0x01, 0x0A, 0x07, 0x01, 0x20, 0x0A})));
}

TEST(DatomCodec, EveryValueVariantRoundTrips) {
  KeywordInterner source;
  std::uint64_t k = source.intern(Keyword::parse("db/ident"));
  // The two halves hold different bytes, so swapping them or reversing a half on either side would
  // show up as an unequal value.
  const velsar::core::Uuid uuid =
      (velsar::core::Uuid{0x0123456789ABCDEF} << 64) | velsar::core::Uuid{0xFEDCBA9876543210};
  const std::vector<Datom> datoms = {
      datom(1, 10, Value::of_bool(true)),
      datom(1, 11, Value::of_long(-42), 8, false),
      datom(2, 12, Value::of_double(-0.0)),
      datom(2, 13, Value::of_instant(-1)),
      datom(3, 14, Value::of_uuid(uuid)),
      datom(3, 15, Value::of_keyword(k)),
      datom(4, 16, Value::of_str("h\xC3\xA9")),
      datom(4, 17, Value::of_bytes(std::string_view("\x00\xFF", 2))),
      datom(UINT64_MAX, UINT64_MAX, Value::of_ref(UINT64_MAX), UINT64_MAX),
  };
  auto payload = encode_datoms(datoms, source);
  ASSERT_TRUE(payload);

  // Decoding into an interner that already holds other keywords gives the keyword a new id
  // there; every other field comes back unchanged.
  KeywordInterner target;
  target.intern(Keyword::parse("x"));
  auto back = decode_datoms(*payload, target);
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->size(), datoms.size());
  // Keyword ids belong to one interner, so only keyword datoms need an adjusted expectation. The
  // other variants, including the string, the raw bytes with an embedded zero and the fields at
  // UINT64_MAX, must compare equal as they are.
  for (std::size_t i = 0; i < datoms.size(); ++i) {
    SCOPED_TRACE(i);
    if (datoms[i].v.is(velsar::core::ValueType::Keyword)) {
      Datom expected = datoms[i];
      // In target "x" already took id 0, so db/ident becomes id 1, while in source, where it was
      // interned first, it has id 0. A decoder that passed the sender's id through would fail
      // here.
      expected.v = Value::of_keyword(1);
      EXPECT_EQ((*back)[i], expected);
      EXPECT_EQ(*target.resolve(1), Keyword::parse("db/ident"));
    } else {
      EXPECT_EQ((*back)[i], datoms[i]);
    }
  }
}

TEST(DatomCodec, UuidTravelsBigEndianHighHalfFirst) {
  std::string payload = bytes({0x01, 0x01, 0x01, 0x01, 0x01, 0x50});
  // The sixteen bytes after tag 50 count from 00 to 0F, so each byte's position can be read off
  // the result: the first eight form the high half and the last eight the low half.
  for (int i = 0; i < 16; ++i) payload.push_back(static_cast<char>(i));
  KeywordInterner interner;
  auto back = decode_datoms(payload, interner);
  ASSERT_TRUE(back);
  const velsar::core::Uuid expected =
      (velsar::core::Uuid{0x0001020304050607} << 64) | velsar::core::Uuid{0x08090A0B0C0D0E0F};
  EXPECT_EQ((*back)[0].v.as_uuid(), expected);
}

TEST(DatomCodec, KeywordValuesUseTheCallersInternerAndShareTextsWithStrings) {
  // :a/b, the string "a/b" by reference, :a/b again by reference.
  const std::string payload =
      bytes({0x03, 0x01, 0x01, 0x01, 0x01, 0x61, 0x00, 0x03, 'a', '/', 'b',  //
             0x02, 0x01, 0x01, 0x00, 0x71, 0x01,                             //
             0x03, 0x01, 0x01, 0x01, 0x61, 0x01});
  KeywordInterner interner;
  interner.intern(Keyword::parse("z"));
  auto back = decode_datoms(payload, interner);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ((*back)[0].v, Value::of_keyword(1));
  EXPECT_EQ((*back)[1].v, Value::of_str("a/b"));
  EXPECT_FALSE((*back)[1].added);
  EXPECT_EQ((*back)[2].v, Value::of_keyword(1));
  // The next free id is 2: the second :a/b reused its id, and the string "a/b" added nothing to
  // the interner although it shares the payload's text entry.
  EXPECT_EQ(interner.next(), 2u);
}

TEST(DatomCodec, InternerKeepsKeywordsOfDatomsReadBeforeAFailure) {
  // The first datom is complete and carries the keyword "k" inline; the second has its four
  // leading fields and then tag 00, which no value uses. The decoder interns while it reads and
  // does not roll back, so a caller can find new keywords in its interner even after an error.
  const std::string payload = bytes({0x02, 0x01, 0x01, 0x01, 0x01, 0x61, 0x00, 0x01, 'k',  //
                                     0x01, 0x01, 0x01, 0x01, 0x00});
  KeywordInterner interner;
  auto back = decode_datoms(payload, interner);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error(), CodecError::unknown_tag(0));
  EXPECT_EQ(interner.get(Keyword::parse("k")), 0u);
}

TEST(DatomCodec, BytesAreWrittenInFullAndNeverInterned) {
  KeywordInterner interner;
  auto payload = encode_datoms(std::vector{datom(1, 1, Value::of_bytes("ab")),
                                           datom(1, 1, Value::of_bytes("ab"))},
                               interner);
  ASSERT_TRUE(payload);
  // After tag 81 comes the length directly, with no inline marker, and the second "ab" is spelled
  // out again. A string with the same text would have been a one-byte reference the second time.
  EXPECT_EQ(hex(*payload), hex(bytes({0x02, 0x01, 0x01, 0x07, 0x01, 0x81, 0x02, 'a', 'b',  //
                                      0x01, 0x01, 0x07, 0x01, 0x81, 0x02, 'a', 'b'})));

  // The table is still empty after two Bytes values: a reference 1 is refused.
  const std::string probe = bytes({0x03, 0x01, 0x01, 0x01, 0x01, 0x81, 0x01, 'a',  //
                                   0x01, 0x01, 0x01, 0x01, 0x81, 0x01, 'a',        //
                                   0x01, 0x01, 0x01, 0x01, 0x71, 0x01});
  auto back = decode_datoms(probe, interner);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error(), CodecError::invalid_intern_ref(1));
}

TEST(DatomCodec, EncodingAKeywordIdTheInternerLacksFails) {
  KeywordInterner interner;
  // Keyword values hold just an id, and the encoder needs the interner to turn it into text. The
  // interner is empty here, so the encoder must report the id instead of writing a payload.
  auto payload = encode_datoms(std::vector{datom(1, 1, Value::of_keyword(42))}, interner);
  ASSERT_FALSE(payload);
  EXPECT_EQ(payload.error().message(), "keyword id 42 is not interned");
}

TEST(DatomCodec, MalformedListsFailWithTheirError) {
  struct Case {
    const char* name;
    std::string payload;
    CodecError error;
  };
  const std::string head = bytes({0x01, 0x01, 0x01, 0x01, 0x01});  // count 1, e, a, tx, added
  // The near-2^64 lengths matter because adding such a length to the read position could wrap
  // round and pass a bounds check. The entity varint has ten continuation bytes, while ten bytes
  // in total are enough for 64 bits. In the last case the ref value 1 is complete, so the extra 00
  // is reported as trailing and not as a bad value.
  const std::vector<Case> cases = {
      {"empty", "", CodecError::truncated()},
      {"count without datoms", bytes({0x02}), CodecError::truncated()},
      {"no added byte", bytes({0x01, 0x01, 0x01, 0x01}), CodecError::truncated()},
      {"no value", head, CodecError::truncated()},
      {"value tag 00", head + bytes({0x00}), CodecError::unknown_tag(0x00)},
      {"EDN vector tag", head + bytes({0xA1, 0x00}), CodecError::unknown_tag(0xA1)},
      {"sortable keyword tag", head + bytes({0x60}), CodecError::unknown_tag(0x60)},
      {"symbol tag", head + bytes({0xA5, 0x00, 0x00}), CodecError::unknown_tag(0xA5)},
      {"uuid with 15 bytes", head + bytes({0x50}) + std::string(15, '\0'),
       CodecError::truncated()},
      {"bytes longer than the payload", head + bytes({0x81, 0x05, 'a'}), CodecError::truncated()},
      {"bytes length near 2^64", head + bytes({0x81}) + kMaxVarint + "abc",
       CodecError::truncated()},
      {"string length near 2^64", head + bytes({0x71, 0x00}) + kMaxVarint + "abc",
       CodecError::truncated()},
      {"invalid UTF-8 string", head + bytes({0x71, 0x00, 0x01, 0xC0}), CodecError::invalid_utf8()},
      {"entity varint too long",
       bytes({0x01, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}),
       CodecError::length_out_of_range()},
      {"trailing byte", head + bytes({0x90, 0x01, 0x00}), CodecError::trailing_bytes()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeywordInterner interner;
    auto back = decode_datoms(c.payload, interner);
    // ASSERT leaves the whole test, so a case that decodes by mistake also stops the cases after
    // it; error() is then never called on a successful result.
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error(), c.error);
  }
}

TEST(DatomCodec, AddedAndBoolReadAnyNonzeroByteAsTrue) {
  KeywordInterner interner;
  // The added byte is 02 and the bool after tag 10 is 09. Both must collapse to plain true, so
  // that they compare equal to values built from true.
  auto back = decode_datoms(bytes({0x01, 0x01, 0x01, 0x01, 0x02, 0x10, 0x09}), interner);
  ASSERT_TRUE(back);
  EXPECT_TRUE((*back)[0].added);
  EXPECT_EQ((*back)[0].v, Value::of_bool(true));
}

TEST(DatomCodec, EmptyListDecodesToNoDatoms) {
  KeywordInterner interner;
  // A list with no datoms still has its count byte 00. A payload without any bytes is a different
  // thing and fails as truncated.
  auto back = decode_datoms(bytes({0x00}), interner);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->empty());
}

}  // namespace
