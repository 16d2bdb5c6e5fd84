// EDN payloads: exact bytes, interning across roles, normalisation of maps and sets on reading,
// keyword splitting, and the errors of malformed payloads.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/edn.hpp"
#include "protocol/codec.hpp"
#include "test_bytes.hpp"
#include "tests/cpp/support/edn_builders.hpp"

namespace {

using velsar::core::Edn;
using velsar::core::Keyword;
using velsar::protocol::CodecError;
using velsar::protocol::decode_edn;
using velsar::protocol::encode_edn;
using velsar::protocol::test::bytes;
using velsar::protocol::test::hex;

using velsar::test::kw;

Edn decoded(const std::string& payload) {
  // EXPECT is used because ASSERT cannot stand in a function that returns a value. The error is
  // streamed only when the check fails, so it is not read from a successful result. On failure a
  // default Edn is returned, and the caller's own comparison runs on it.
  auto v = decode_edn(payload);
  EXPECT_TRUE(v) << hex(payload) << ": " << v.error().message();
  return v ? std::move(*v) : Edn();
}

// Comparing doubles with == would call 0.0 and -0.0 equal and a NaN unequal to itself; the bit
// pattern tells all of them apart.
std::uint64_t bits(const Edn& e) { return std::bit_cast<std::uint64_t>(e.as_double()); }

TEST(EdnCodec, RepeatedTextsBecomeReferences) {
  Edn v = Edn::vector({kw("a", "b"), Edn::str("x"), kw("a", "b"), Edn::str("x")});
  // Every text slot starts with a varint: 0 means a new text follows as length and bytes, and any
  // other number refers to an earlier one, counted from 1. Here "a/b" becomes entry 1 and "x"
  // entry 2, so the last two elements shrink to 61 01 and 71 02.
  const std::string expected = bytes(
      {0xA1, 0x04, 0x61, 0x00, 0x03, 'a', '/', 'b', 0x71, 0x00, 0x01, 'x', 0x61, 0x01, 0x71, 0x02});
  EXPECT_EQ(hex(encode_edn(v)), hex(expected));
  EXPECT_EQ(decoded(expected), v);
}

TEST(EdnCodec, AStringSharesTheEntryOfAnEqualKeywordText) {
  Edn v = Edn::vector({kw("a", "b"), Edn::str("a/b")});
  // The table holds bare texts; whether an entry is read as a keyword or a string depends on the
  // tag in front of the reference. Thus 71 01 gives the string "a/b" from the entry that :a/b
  // created.
  const std::string expected = bytes({0xA1, 0x02, 0x61, 0x00, 0x03, 'a', '/', 'b', 0x71, 0x01});
  EXPECT_EQ(hex(encode_edn(v)), hex(expected));
  EXPECT_EQ(decoded(expected), v);
}

TEST(EdnCodec, SymbolsAndTagsShareTheTableWithStrings) {
  Edn v = Edn::list({Edn::symbol("t"), Edn::tagged("t", Edn::str("t"))});
  // The symbol writes "t" inline as entry 1. The tag name after A4 and the string after 71 both
  // refer to it, so the text occurs once for three different roles.
  const std::string expected =
      bytes({0xA0, 0x02, 0xA5, 0x00, 0x01, 't', 0xA4, 0x01, 0x71, 0x01});
  EXPECT_EQ(hex(encode_edn(v)), hex(expected));
  EXPECT_EQ(decoded(expected), v);
}

TEST(EdnCodec, ScalarsHaveTheirExactBytes) {
  // Longs are zigzag varints: -1 becomes 1, and 150 becomes 300, which is AC 02. Doubles are
  // big-endian with changed bits: a positive one has its sign bit flipped, so 1.0 goes from
  // 3FF0... to BFF0..., and a negative one has all its bits inverted, so -0.0 goes from 8000... to
  // 7FFF.... Compared as unsigned bytes, they then sort in numeric order. An empty string still
  // needs both its inline marker and its zero length.
  const std::vector<std::pair<Edn, std::string>> cases = {
      {Edn::nil(), bytes({0x00})},
      {Edn::bool_(false), bytes({0x10, 0x00})},
      {Edn::bool_(true), bytes({0x10, 0x01})},
      {Edn::long_(0), bytes({0x20, 0x00})},
      {Edn::long_(-1), bytes({0x20, 0x01})},
      {Edn::long_(150), bytes({0x20, 0xAC, 0x02})},
      {Edn::long_(std::numeric_limits<std::int64_t>::min()),
       bytes({0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {Edn::double_(1.0), bytes({0x30, 0xBF, 0xF0, 0, 0, 0, 0, 0, 0})},
      {Edn::double_(-0.0), bytes({0x30, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
      {Edn::str(""), bytes({0x71, 0x00, 0x00})},
      {kw("x"), bytes({0x61, 0x00, 0x01, 'x'})},
      {Edn::symbol("?e"), bytes({0xA5, 0x00, 0x02, '?', 'e'})},
      {Edn::vector({}), bytes({0xA1, 0x00})},
      {Edn::map({}), bytes({0xA2, 0x00})},
      {Edn::set({}), bytes({0xA3, 0x00})},
      {Edn::list({}), bytes({0xA0, 0x00})},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(velsar::core::to_string(value));
    EXPECT_EQ(hex(encode_edn(value)), hex(expected));
    EXPECT_EQ(decoded(expected), value);
  }
}

TEST(EdnCodec, LongMinimumDecodesFromTheLargestZigzag) {
  Edn v = decoded(bytes({0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
  ASSERT_TRUE(v.is_long());
  // The varint holds 2^64 - 1. Undoing zigzag shifts it right to 2^63 - 1 and, as the low bit is
  // set, inverts the result, which gives the minimum without any signed overflow.
  EXPECT_EQ(v.as_long(), std::numeric_limits<std::int64_t>::min());
}

TEST(EdnCodec, BoolReadsAnyNonzeroByteAsTrue) {
  EXPECT_EQ(decoded(bytes({0x10, 0x07})), Edn::bool_(true));
}

TEST(EdnCodec, EveryVariantRoundTrips) {
  // The map and the set are built with the sorted builders because the reader returns both in
  // sorted order; the nested list, the empty containers and the tag inside a tag exercise
  // recursion with one shared text table.
  Edn v = Edn::vector({
      Edn::nil(),
      Edn::bool_(true),
      Edn::long_(std::numeric_limits<std::int64_t>::max()),
      Edn::double_(-2.5),
      Edn::str("h\xC3\xA9llo\n"),
      kw("db", "ident"),
      Edn::symbol("$"),
      Edn::list({Edn::long_(1), Edn::list({})}),
      Edn::sorted_map({{kw("a"), Edn::long_(1)}, {Edn::str("k"), Edn::vector({})}}),
      Edn::sorted_set({Edn::long_(3), Edn::long_(1)}),
      Edn::tagged("inst", Edn::str("2020")),
      Edn::tagged("a", Edn::tagged("b", Edn::nil())),
  });
  EXPECT_EQ(decoded(encode_edn(v)), v);
}

TEST(EdnCodec, TaggedChainsAreWrittenTagAfterTag) {
  Edn v = Edn::tagged("a", Edn::tagged("a", Edn::long_(1)));
  // A4 carries no count, since exactly one value follows the tag name. The outer "a" is written
  // inline before the inner one, so the inner tag can already refer to entry 1.
  EXPECT_EQ(hex(encode_edn(v)), hex(bytes({0xA4, 0x00, 0x01, 'a', 0xA4, 0x01, 0x20, 0x02})));
}

TEST(EdnCodec, WriterKeepsTheStoredOrderOfMapsAndSets) {
  // Putting key 2 before key 1 shows that the writer does not sort, and the set with 2 twice shows
  // that it does not drop duplicates: both elements are counted and written. Normalising is left
  // to the reader.
  Edn map = Edn::map({{Edn::long_(2), Edn::nil()}, {Edn::long_(1), Edn::nil()}});
  EXPECT_EQ(hex(encode_edn(map)), hex(bytes({0xA2, 0x02, 0x20, 0x04, 0x00, 0x20, 0x02, 0x00})));
  Edn set = Edn::set({Edn::long_(2), Edn::long_(2)});
  EXPECT_EQ(hex(encode_edn(set)), hex(bytes({0xA3, 0x02, 0x20, 0x04, 0x20, 0x04})));
}

TEST(EdnCodec, MapsComeBackSortedByKeyKeepingEqualKeys) {
  // (2 -> "x"), (1 -> "y")
  Edn m = decoded(bytes({0xA2, 0x02, 0x20, 0x04, 0x71, 0x00, 0x01, 'x', 0x20, 0x02, 0x71, 0x00,
                         0x01, 'y'}));
  EXPECT_EQ(m, Edn::map({{Edn::long_(1), Edn::str("y")}, {Edn::long_(2), Edn::str("x")}}));

  // (1 -> "b"), (0 -> nil), (1 -> "a"): equal keys both kept, in payload order.
  Edn dup = decoded(bytes({0xA2, 0x03, 0x20, 0x02, 0x71, 0x00, 0x01, 'b', 0x20, 0x00, 0x00, 0x20,
                           0x02, 0x71, 0x00, 0x01, 'a'}));
  // The sort must be stable: "b" came before "a" in the payload and both have key 1, so they must
  // stay in that order. Unlike a set, a map loses no entries on reading.
  EXPECT_EQ(dup, Edn::map({{Edn::long_(0), Edn::nil()},
                           {Edn::long_(1), Edn::str("b")},
                           {Edn::long_(1), Edn::str("a")}}));
}

TEST(EdnCodec, SetsComeBackSortedWithoutDuplicates) {
  // The payload lists 2, 1, 2, and the count 3 describes what was written, not the size of the
  // resulting set.
  EXPECT_EQ(decoded(bytes({0xA3, 0x03, 0x20, 0x04, 0x20, 0x02, 0x20, 0x04})),
            Edn::set({Edn::long_(1), Edn::long_(2)}));
  // Sorting follows the variant order first: nil, then longs, then strings.
  EXPECT_EQ(decoded(bytes({0xA3, 0x03, 0x71, 0x00, 0x00, 0x20, 0x02, 0x00})),
            Edn::set({Edn::nil(), Edn::long_(1), Edn::str("")}));
}

TEST(EdnCodec, SignedZerosAndNaNsAreOrderedAndComparedByBits) {
  // The NaNs are built from bits so that they differ in a known way: the second only in its lowest
  // bit, the third only in its sign.
  const double nan = std::bit_cast<double>(std::uint64_t{0x7FF8000000000000});
  const double nan_payload = std::bit_cast<double>(std::uint64_t{0x7FF8000000000001});
  const double neg_nan = std::bit_cast<double>(std::uint64_t{0xFFF8000000000000});

  // Written unsorted; read back sorted by the total order, equal bit patterns dropped.
  Edn set = Edn::set({Edn::double_(0.0), Edn::double_(nan), Edn::double_(-0.0),
                      Edn::double_(nan_payload), Edn::double_(nan), Edn::double_(neg_nan),
                      Edn::double_(0.0)});
  Edn back = decoded(encode_edn(set));
  ASSERT_TRUE(back.is_set());
  std::vector<std::uint64_t> got;
  for (const Edn& d : back.as_set()) got.push_back(bits(d));
  // Seven elements shrink to five because 0.0 and the first NaN occur twice. The negative NaN
  // sorts before -0.0 and the positive NaNs after 0.0, ordered by their payload bits.
  EXPECT_EQ(got, (std::vector<std::uint64_t>{0xFFF8000000000000, 0x8000000000000000, 0,
                                             0x7FF8000000000000, 0x7FF8000000000001}));

  // 0.0 and -0.0 are distinct keys: both pairs kept, -0.0 first.
  Edn map = Edn::map({{Edn::double_(0.0), Edn::long_(1)}, {Edn::double_(-0.0), Edn::long_(2)},
                      {Edn::double_(nan), Edn::long_(3)}, {Edn::double_(nan), Edn::long_(4)}});
  Edn mback = decoded(encode_edn(map));
  ASSERT_TRUE(mback.is_map());
  ASSERT_EQ(mback.as_map().size(), 4u);
  EXPECT_EQ(bits(mback.as_map()[0].first), 0x8000000000000000u);
  EXPECT_EQ(mback.as_map()[0].second, Edn::long_(2));
  EXPECT_EQ(bits(mback.as_map()[1].first), 0u);
  EXPECT_EQ(mback.as_map()[2].second, Edn::long_(3));  // equal NaN keys keep payload order
  EXPECT_EQ(mback.as_map()[3].second, Edn::long_(4));
}

TEST(EdnCodec, KeywordTextsSplitAtTheFirstInnerSlash) {
  struct Case {
    Edn written;
    Edn read;
  };
  // A slash splits only when there is text on both sides of it. The first case therefore changes:
  // a keyword without namespace named "a/b" has the same text as a/b and comes back with namespace
  // "a". The text "a/b/c" splits at its first slash, so the name keeps "b/c". A slash at the start
  // or end leaves the keyword without a namespace.
  const std::vector<Case> cases = {
      {kw(std::nullopt, "a/b"), kw("a", "b")},
      {kw("a", "b/c"), kw("a", "b/c")},
      {kw(std::nullopt, "/a"), kw(std::nullopt, "/a")},
      {kw(std::nullopt, "a/"), kw(std::nullopt, "a/")},
      {kw(std::nullopt, "/"), kw(std::nullopt, "/")},
      {kw(std::nullopt, ""), kw(std::nullopt, "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(velsar::core::to_string(c.written));
    EXPECT_EQ(decoded(encode_edn(c.written)), c.read);
  }
}

TEST(EdnCodec, MalformedPayloadsFailWithTheirError) {
  struct Case {
    const char* name;
    std::string payload;
    CodecError error;
    const char* text;
  };
  // Tag numbers in messages are plain hex without padding, so tag 01 prints as 0x1. In the case of
  // a reference past the table, two texts have been read, so 3 is the first number that is out of
  // range. The varint case ends right after its tenth byte, yet it must be a range error: nine
  // bytes hold 63 bits, the tenth can add just one more, and its continuation bit is refused
  // before another byte is looked for.
  const std::vector<Case> cases = {
      {"empty", "", CodecError::truncated(), "truncated wire payload"},
      {"double with seven bytes", bytes({0x30, 0, 0, 0, 0, 0, 0, 0}), CodecError::truncated(),
       "truncated wire payload"},
      {"bool without its byte", bytes({0x10}), CodecError::truncated(), "truncated wire payload"},
      {"vector short of elements", bytes({0xA1, 0x02, 0x00}), CodecError::truncated(),
       "truncated wire payload"},
      {"map without the value of its pair", bytes({0xA2, 0x01, 0x00}), CodecError::truncated(),
       "truncated wire payload"},
      {"tagged without its value", bytes({0xA4, 0x00, 0x01, 't'}), CodecError::truncated(),
       "truncated wire payload"},
      {"uuid tag of the datom table", bytes({0x50}), CodecError::unknown_tag(0x50),
       "unknown wire tag 0x50"},
      {"bytes tag of the datom table", bytes({0x81, 0x00}), CodecError::unknown_tag(0x81),
       "unknown wire tag 0x81"},
      {"ref tag of the datom table", bytes({0x90, 0x00}), CodecError::unknown_tag(0x90),
       "unknown wire tag 0x90"},
      {"tag 7f", bytes({0x7F}), CodecError::unknown_tag(0x7F), "unknown wire tag 0x7f"},
      {"tag 01", bytes({0x01}), CodecError::unknown_tag(0x01), "unknown wire tag 0x1"},
      {"tag inside a vector", bytes({0xA1, 0x01, 0xA6}), CodecError::unknown_tag(0xA6),
       "unknown wire tag 0xa6"},
      {"reference past the table", bytes({0xA1, 0x03, 0x71, 0x00, 0x01, 'a', 0x71, 0x00, 0x01,
                                          'b', 0x71, 0x03}),
       CodecError::invalid_intern_ref(3), "invalid intern reference 3"},
      {"reference before any entry", bytes({0x61, 0x01}), CodecError::invalid_intern_ref(1),
       "invalid intern reference 1"},
      {"invalid UTF-8 in a symbol", bytes({0xA5, 0x00, 0x01, 0xFF}), CodecError::invalid_utf8(),
       "invalid UTF-8 string"},
      {"tenth varint byte with bit 7", bytes({0x20, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
                                              0x80, 0x80, 0x80}),
       CodecError::length_out_of_range(), "wire length out of range"},
      {"two values", bytes({0x00, 0x00}), CodecError::trailing_bytes(),
       "trailing bytes after wire payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = decode_edn(c.payload);
    ASSERT_FALSE(v);
    // The error value is compared as well as its text, so the kind of error and the tag or
    // reference it carries are fixed separately from the wording.
    EXPECT_EQ(v.error(), c.error);
    EXPECT_EQ(v.error().message(), c.text);
  }
}

}  // namespace
