// Schema, naming and metadata payloads: attribute fields and their refusals, idents, interner
// ids, the metadata framing and the order in which its faults are reported.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/keyword.hpp"
#include "core/schema.hpp"
#include "protocol/codec.hpp"
#include "test_bytes.hpp"
#include "testing/wire_encoders.hpp"
#include "tests/cpp/support/attributes.hpp"

namespace {

using velsar::core::Attribute;
using velsar::core::Cardinality;
using velsar::core::Keyword;
using velsar::core::KeywordInterner;
using velsar::core::Unique;
using velsar::core::ValueType;
using velsar::protocol::CodecError;
using velsar::protocol::decode_metadata;
using velsar::protocol::decode_naming;
using velsar::protocol::decode_schema;
using velsar::protocol::test::bytes;
using velsar::protocol::test::hex;
using velsar::standin::encode_metadata;
using velsar::standin::encode_naming;
using velsar::standin::encode_schema;
using velsar::standin::IdentPair;

using velsar::test::attribute;

TEST(SchemaCodec, AttributesAndIdentsRoundTrip) {
  // The three records differ in uniqueness, cardinality and flags, so an option lost or moved to a
  // neighbouring attribute shows up in the comparison by id.
  const std::vector<Attribute> attrs = {
      attribute(10, ValueType::Str, {.unique = Unique::Identity, .indexed = true}),
      attribute(11, ValueType::Ref,
                {.cardinality = Cardinality::Many, .component = true, .no_history = true}),
      attribute(12, ValueType::Bytes, {.unique = Unique::Value}),
  };
  const std::vector<IdentPair> idents = {{Keyword::parse("person/name"), 10},
                                         {Keyword::parse("person/friends"), 11}};
  const std::string payload = encode_schema(attrs, idents);
  auto back = decode_schema(payload);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->schema.size(), 3u);
  for (const auto& a : attrs) EXPECT_EQ(back->schema.get(a.id), a);
  // Idents are looked up in both directions, keyword to id and id to keyword, since decoding has
  // to fill both.
  EXPECT_EQ(back->idents.entid(Keyword::parse("person/name")), 10u);
  EXPECT_EQ(back->idents.entid(Keyword::parse("person/friends")), 11u);
  EXPECT_EQ(*back->idents.ident(11), Keyword::parse("person/friends"));
}

TEST(SchemaCodec, AttributeRecordHasItsExactBytes) {
  const std::vector<Attribute> attrs = {
      attribute(300, ValueType::Keyword,
                {.cardinality = Cardinality::Many, .unique = Unique::Value, .component = true,
                 .indexed = true, .no_history = true})};
  // The bytes read: one attribute, id 300 as the varint AC 02, value type 5, cardinality 1, unique
  // 2, flags 7 with all three flags set, then zero idents. A round trip alone would not notice
  // writer and reader changing together.
  EXPECT_EQ(hex(encode_schema(attrs, {})),
            hex(bytes({0x01, 0xAC, 0x02, 0x05, 0x01, 0x02, 0x07, 0x00})));
}

TEST(SchemaCodec, FlagBitsAboveTwoAreIgnored) {
  // 0xFA is 11111010 in binary. Its low three bits are 010, which is the indexed flag alone, and
  // the five set bits above them must neither fail nor leak into the attribute.
  auto back = decode_schema(bytes({0x01, 0x05, 0x01, 0x00, 0x00, 0xFA, 0x00}));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->schema.get(5), attribute(5, ValueType::Long, {.indexed = true}));
}

TEST(SchemaCodec, ALaterAttributeWithTheSameIdReplacesTheEarlier) {
  // Id 9 comes three times, with other ids between and out of numeric order. The last record,
  // Uuid, has to win, so any sorting by id must keep equal ids in list order.
  const std::vector<Attribute> attrs = {attribute(9, ValueType::Long), attribute(3, ValueType::Str),
                                        attribute(9, ValueType::Bool), attribute(1, ValueType::Ref),
                                        attribute(9, ValueType::Uuid)};
  auto back = decode_schema(encode_schema(attrs, {}));
  ASSERT_TRUE(back);
  // Five records with three distinct ids leave three attributes.
  EXPECT_EQ(back->schema.size(), 3u);
  EXPECT_EQ(back->schema.get(9), attribute(9, ValueType::Uuid));
  EXPECT_EQ(back->schema.get(3), attribute(3, ValueType::Str));
  EXPECT_EQ(back->schema.get(1), attribute(1, ValueType::Ref));
}

TEST(SchemaCodec, IdentPairsReplaceEarlierOnesAsIdentsInsertDoes) {
  // One keyword is bound to two ids in turn; the later binding, 2, must hold in both directions.
  const std::vector<IdentPair> idents = {{Keyword::parse("a"), 1}, {Keyword::parse("a"), 2}};
  auto back = decode_schema(encode_schema({}, idents));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->idents.entid(Keyword::parse("a")), 2u);
  EXPECT_EQ(*back->idents.ident(2), Keyword::parse("a"));
}

TEST(SchemaCodec, MalformedSchemasFailWithTheirError) {
  struct Case {
    const char* name;
    std::string payload;
    CodecError error;
  };
  // Cases that stop right at the bad byte prove the order of checks: a field is validated as it is
  // read, before the next one is fetched, or the result would be truncation. An ident is first
  // decoded as a whole value and then required to be a keyword, so a vector cut short reports its
  // own truncation while a complete empty vector is an invalid field.
  const std::vector<Case> cases = {
      {"empty", "", CodecError::truncated()},
      {"value type 9 at the end", bytes({0x01, 0x05, 0x09}),
       CodecError::invalid_field("value type")},
      {"value type 255", bytes({0x01, 0x05, 0xFF, 0x00, 0x00, 0x00, 0x00}),
       CodecError::invalid_field("value type")},
      {"cardinality 2 at the end", bytes({0x01, 0x05, 0x08, 0x02}),
       CodecError::invalid_field("cardinality")},
      {"unique 3 at the end", bytes({0x01, 0x05, 0x08, 0x01, 0x03}),
       CodecError::invalid_field("unique")},
      {"flags missing", bytes({0x01, 0x05, 0x08, 0x01, 0x02}), CodecError::truncated()},
      {"ident count missing", bytes({0x00}), CodecError::truncated()},
      {"ident that is a string", bytes({0x00, 0x01, 0x71, 0x00, 0x01, 'a', 0x05}),
       CodecError::invalid_field("ident keyword")},
      {"ident that is an empty vector", bytes({0x00, 0x01, 0xA1, 0x00, 0x05}),
       CodecError::invalid_field("ident keyword")},
      {"ident value cut short", bytes({0x00, 0x01, 0xA1, 0x01}), CodecError::truncated()},
      {"ident without its id", bytes({0x00, 0x01, 0x61, 0x00, 0x01, 'a'}),
       CodecError::truncated()},
      {"bytes after the idents", bytes({0x00, 0x00, 0x00}), CodecError::trailing_bytes()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto back = decode_schema(c.payload);
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error(), c.error);
  }
  // Beyond equality of the errors, the text a user would see is checked from the decoder itself.
  EXPECT_EQ(decode_schema(bytes({0x01, 0x05, 0x09})).error().message(),
            "invalid wire field: value type");
}

TEST(NamingCodec, KeywordsGetIdsInListOrderAndRepeatsKeepTheirFirstId) {
  // The second "a/x" takes no id, so "c" gets 2 and not 3, and the next free id is 3.
  const std::vector<Keyword> list = {Keyword::parse("a/x"), Keyword::parse("b"),
                                     Keyword::parse("a/x"), Keyword::parse("c")};
  auto interner = decode_naming(encode_naming(list));
  ASSERT_TRUE(interner) << interner.error().message();
  EXPECT_EQ(interner->next(), 3u);
  EXPECT_EQ(interner->get(Keyword::parse("a/x")), 0u);
  EXPECT_EQ(interner->get(Keyword::parse("b")), 1u);
  EXPECT_EQ(interner->get(Keyword::parse("c")), 2u);
}

TEST(NamingCodec, AnInternerRoundTripsWithItsIds) {
  KeywordInterner source;
  // The names are interned out of alphabetical order, so an encoder that sorted them would change
  // the ids 0, 1 and 2 and fail below.
  for (const char* text : {"z", "db/ident", "a"}) source.intern(Keyword::parse(text));
  auto back = decode_naming(encode_naming(source));
  ASSERT_TRUE(back);
  for (std::uint64_t id = 0; id < 3; ++id) EXPECT_EQ(*back->resolve(id), *source.resolve(id));
}

TEST(NamingCodec, MalformedListsFailWithTheirError) {
  struct Case {
    const char* name;
    std::string payload;
    CodecError error;
  };
  // A symbol and nil are well-formed values, so they are refused for not being keywords and not as
  // unknown tags. The last payload holds a complete one-item list, which leaves its final zero as
  // a trailing byte.
  const std::vector<Case> cases = {
      {"empty", "", CodecError::truncated()},
      {"count without items", bytes({0x01}), CodecError::truncated()},
      {"item that is a symbol", bytes({0x01, 0xA5, 0x00, 0x01, 'a'}),
       CodecError::invalid_field("interner keyword")},
      {"item that is nil", bytes({0x01, 0x00}), CodecError::invalid_field("interner keyword")},
      {"trailing byte", bytes({0x01, 0x61, 0x00, 0x01, 'a', 0x00}), CodecError::trailing_bytes()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto back = decode_naming(c.payload);
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error(), c.error);
  }
}

TEST(MetadataCodec, SchemaIdentsAndInternerRoundTrip) {
  const std::vector<Attribute> attrs = {attribute(10, ValueType::Keyword)};
  const std::vector<IdentPair> idents = {{Keyword::parse("e/kind"), 10}};
  const std::vector<Keyword> names = {Keyword::parse("kind/a"), Keyword::parse("kind/b")};
  // The two parts are encoded on their own first, and encode_metadata then joins the finished
  // payloads.
  auto back = decode_metadata(encode_metadata(encode_schema(attrs, idents), encode_naming(names)));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->schema.get(10), attrs[0]);
  EXPECT_EQ(back->idents.entid(Keyword::parse("e/kind")), 10u);
  // The id counts from the start of the naming list: the schema's own keyword "e/kind" takes no
  // place in the interner.
  EXPECT_EQ(back->interner.get(Keyword::parse("kind/b")), 1u);
}

TEST(MetadataCodec, EachPartHasItsOwnInternTable) {
  // The naming part refers to entry 1 without defining it: the schema's table is not shared.
  const std::string schema = bytes({0x00, 0x01, 0x61, 0x00, 0x01, 'a', 0x05});
  const std::string naming = bytes({0x01, 0x61, 0x01});
  auto back = decode_metadata(encode_metadata(schema, naming));
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error(), CodecError::invalid_intern_ref(1));
}

TEST(MetadataCodec, FramingFaultsComeFirstInTheirOrder) {
  // The good parts are the smallest valid ones, made of zero counts. The bad schema ends in value
  // type 9 and the bad naming list holds a nil, so each fault has an error of its own and shows
  // which check came first.
  const std::string good_schema = bytes({0x00, 0x00});
  const std::string good_naming = bytes({0x00});
  const std::string bad_schema = bytes({0x01, 0x05, 0x09});
  const std::string bad_naming = bytes({0x01, 0x00});
  struct Case {
    const char* name;
    std::string payload;
    CodecError error;
  };
  // The frame is a four-byte big-endian length L1, the schema, a second such length L2 and the
  // naming part. In the bytes 0 0 0 2, 0 0, 0 0 0, L1 takes two schema bytes and three remain, too
  // few for L2. The substr case keeps 4 + 3 + 4 = 11 bytes, ending right after an L2 of 1. Empty
  // parts pass the framing and fail as truncated in their own decoder.
  const std::vector<Case> cases = {
      {"empty", "", CodecError::truncated()},
      {"three bytes", bytes({0, 0, 0}), CodecError::truncated()},
      {"L1 zero and nothing after", bytes({0, 0, 0, 0}), CodecError::truncated()},
      {"L1 past the end", bytes({0, 0, 0, 5, 0, 0}), CodecError::truncated()},
      {"L1 of 2^32 - 1", bytes({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}), CodecError::truncated()},
      {"L2 cut short", bytes({0, 0, 0, 2, 0, 0, 0, 0, 0}), CodecError::truncated()},
      {"L2 past the end", bytes({0, 0, 0, 2, 0, 0, 0, 0, 0, 2, 0}), CodecError::truncated()},
      // Framing is checked before either part is decoded.
      {"extra byte and a bad schema", encode_metadata(bad_schema, good_naming) + "x",
       CodecError::trailing_bytes()},
      {"L2 past the end and a bad schema",
       encode_metadata(bad_schema, good_naming).substr(0, 4 + bad_schema.size() + 4),
       CodecError::truncated()},
      // The schema is decoded before the naming list.
      {"bad schema and bad naming", encode_metadata(bad_schema, bad_naming),
       CodecError::invalid_field("value type")},
      {"bad naming", encode_metadata(good_schema, bad_naming),
       CodecError::invalid_field("interner keyword")},
      {"schema with trailing bytes", encode_metadata(good_schema + "x", good_naming),
       CodecError::trailing_bytes()},
      {"empty naming part", encode_metadata(good_schema, ""), CodecError::truncated()},
      {"empty schema part", encode_metadata("", good_naming), CodecError::truncated()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto back = decode_metadata(c.payload);
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error(), c.error);
  }
}

TEST(Decoders, AnEmptyPayloadIsTruncatedForEveryDecoder) {
  // An empty interner is enough for decode_datoms, since an empty payload holds no keyword id to
  // look up.
  KeywordInterner interner;
  EXPECT_EQ(velsar::protocol::decode_edn("").error().message(), "truncated wire payload");
  EXPECT_EQ(velsar::protocol::decode_datoms("", interner).error().message(),
            "truncated wire payload");
  EXPECT_EQ(decode_naming("").error().message(), "truncated wire payload");
  EXPECT_EQ(decode_schema("").error().message(), "truncated wire payload");
  EXPECT_EQ(decode_metadata("").error().message(), "truncated wire payload");
}

}  // namespace
