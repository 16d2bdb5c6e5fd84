// The primitive encodings shared by every payload: varints, zigzag integers, double keys and
// interned texts, and the display texts of CodecError.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "protocol/codec_error.hpp"
#include "protocol/reader.hpp"
#include "protocol/writer.hpp"

namespace {

using velsar::protocol::CodecError;
using velsar::protocol::CodecErrorKind;
using velsar::protocol::Reader;
using velsar::protocol::Writer;

// Bytes are appended one at a time, so a zero in the list stays in the string and does not end it.
// Values above 0x7F go through the cast to char, which a braced list of char would reject as
// narrowing.
std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(Varint, WritesTheShortestForm) {
  // Each byte carries seven bits, lowest group first, with the top bit set while more follow. 300
  // has low bits 0x2C, written as 0xAC, and 300 >> 7 leaves 2. The pairs 127/128 and 2^63/kMax sit
  // where the length steps up or reaches its limit of ten bytes.
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, bytes({0x00})},
      {1, bytes({0x01})},
      {127, bytes({0x7F})},
      {128, bytes({0x80, 0x01})},
      {300, bytes({0xAC, 0x02})},
      {std::uint64_t{1} << 63, bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01})},
      {kMax, bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
  };
  for (const auto& [v, expected] : cases) {
    SCOPED_TRACE(v);
    Writer w;
    w.varint(v);
    EXPECT_EQ(w.bytes(), expected);
    Reader r(expected);
    EXPECT_EQ(r.varint(), v);
    // The value alone could be right with input left over, so the end position is checked too.
    EXPECT_EQ(r.remaining(), 0u);
  }
}

TEST(Varint, ReaderHandlesTheTenthByteAndLongForms) {
  // Nine continuation bytes with empty payloads use up bits 0 to 62, so the tenth byte decides bit
  // 63 alone. 0x7E has its lowest bit clear and gives 0, while 0x7F has it set and gives 2^63. A
  // tenth byte with its top bit set asks for an eleventh and is out of range, whether or not one
  // follows; running out of input before that is truncation.
  const std::string nine = bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80});
  struct Case {
    std::string input;
    std::expected<std::uint64_t, CodecError> result;
  };
  const std::vector<Case> cases = {
      {nine + bytes({0x01}), std::uint64_t{1} << 63},
      {nine + bytes({0x7E}), 0},  // only bit 0 of the tenth byte counts
      {nine + bytes({0x7F}), std::uint64_t{1} << 63},
      {nine + bytes({0x80}), std::unexpected(CodecError::length_out_of_range())},
      {nine + bytes({0xFF, 0x01}), std::unexpected(CodecError::length_out_of_range())},
      {bytes({0x80, 0x00}), 0},          // not the shortest form: accepted
      {bytes({0xFF, 0x80, 0x00}), 127},  // likewise
      {bytes({}), std::unexpected(CodecError::truncated())},
      {bytes({0x80}), std::unexpected(CodecError::truncated())},
      {nine, std::unexpected(CodecError::truncated())},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    Reader r(cases[i].input);
    // Comparing the whole expected lets one statement check both the accepted values and the
    // refusals.
    EXPECT_EQ(r.varint(), cases[i].result);
  }
}

TEST(SignedInt, TravelsAsZigzag) {
  // Zigzag maps n >= 0 to 2n and n < 0 to -2n - 1, which keeps small magnitudes short: -2 becomes
  // 3 and 2 becomes 4. The two limits fill the unsigned range exactly, the minimum -2^63 giving
  // 2^64 - 1.
  const std::vector<std::pair<std::int64_t, std::uint64_t>> cases = {
      {0, 0}, {-1, 1}, {1, 2}, {-2, 3}, {2, 4},
      {std::numeric_limits<std::int64_t>::max(), kMax - 1},
      {std::numeric_limits<std::int64_t>::min(), kMax},
  };
  for (const auto& [n, zigzag] : cases) {
    SCOPED_TRACE(n);
    Writer w;
    w.signed_int(n);
    Writer expected;
    // The expected bytes come from the plain varint writer, whose output is pinned by literal
    // bytes above, so what is tested here is the mapping.
    expected.varint(zigzag);
    EXPECT_EQ(w.bytes(), expected.bytes());
    std::string b(w.bytes());
    Reader r(b);
    EXPECT_EQ(r.signed_int(), n);
  }
}

TEST(Double, WritesTheOrderKeyBigEndian) {
  // The key flips the sign bit of a non-negative double and all bits of a negative one. 1.0 is
  // 0x3FF0... and becomes 0xBFF0..., while -1.0 is 0xBFF0... and becomes 0x400FFF....
  const std::vector<std::pair<double, std::string>> cases = {
      {1.0, bytes({0xBF, 0xF0, 0, 0, 0, 0, 0, 0})},
      {-1.0, bytes({0x40, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
      {0.0, bytes({0x80, 0, 0, 0, 0, 0, 0, 0})},
      {-0.0, bytes({0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
  };
  for (const auto& [d, expected] : cases) {
    SCOPED_TRACE(d);
    Writer w;
    w.f64(d);
    EXPECT_EQ(w.bytes(), expected);
    Reader r(expected);
    auto back = r.f64();
    ASSERT_TRUE(back);
    // Bits are compared because 0.0 == -0.0 holds for doubles and would hide a lost sign.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*back), std::bit_cast<std::uint64_t>(d));
  }
}

TEST(Double, KeepsEveryBitPatternAndOrdersNumerically) {
  // The list must stay in ascending key order, since the loop compares neighbours. NaNs land
  // outside the infinities: the negative one inverts to 0x0007FFFFFFFFFFFE, below the key
  // 0x000FFFFFFFFFFFFF of -inf.
  const std::vector<std::uint64_t> ordered_bits = {
      0xFFF8000000000001,  // negative NaN with payload
      0xFFF0000000000000,  // -inf
      std::bit_cast<std::uint64_t>(-1.5),
      0x8000000000000000,  // -0.0
      0x0000000000000000,  // +0.0
      0x0000000000000001,  // smallest subnormal
      std::bit_cast<std::uint64_t>(2.0),
      0x7FF0000000000000,  // +inf
      0x7FF8000000000001,  // positive NaN with payload
  };
  // An empty string sorts before any key, so the first comparison holds without a special case.
  std::string previous;
  for (std::uint64_t bits : ordered_bits) {
    SCOPED_TRACE(bits);
    Writer w;
    w.f64(std::bit_cast<double>(bits));
    std::string b(w.bytes());
    // std::string compares chars as unsigned bytes, which the order relies on: the key of -0.0
    // starts with 0x7F and that of +0.0 with 0x80.
    EXPECT_LT(previous, b);  // bytewise order of the keys is numeric order
    previous = b;
    Reader r(b);
    auto back = r.f64();
    ASSERT_TRUE(back);
    // A NaN is unequal to itself, so the payload can be checked through its bits alone.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*back), bits);
  }
}

TEST(Double, SevenBytesAreTruncated) {
  const std::string seven = bytes({0x80, 0, 0, 0, 0, 0, 0});
  Reader r(seven);
  EXPECT_EQ(r.f64().error(), CodecError::truncated());
}

TEST(Intern, WriterEmitsEachTextOnceThenReferences) {
  Writer w;
  w.intern("ab");
  w.intern("c");
  w.intern("ab");
  w.intern("");
  w.intern("c");
  w.intern("");
  // A zero byte introduces a new text, followed by its length and bytes; a nonzero varint refers
  // to an earlier text, counting from 1. Here "ab" is entry 1, "c" entry 2 and the empty text
  // entry 3, so even an empty text takes an entry.
  EXPECT_EQ(w.bytes(), bytes({0x00, 0x02, 'a', 'b', 0x00, 0x01, 'c', 0x01, 0x00, 0x00, 0x02, 0x03}));

  std::string b(w.bytes());
  Reader r(b);
  for (std::string_view expected : {"ab", "c", "ab", "", "c", ""}) {
    EXPECT_EQ(r.intern(), expected);
  }
  EXPECT_TRUE(r.finish());
}

TEST(Intern, ReferencesSurviveTheTableGrowing) {
  // Enough distinct texts to make the writer's table grow several times.
  Writer w;
  // The second round meets texts that are all in the table by then, so it must add references and
  // no new entries.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 5000; ++i) w.intern(std::to_string(i) + "t");
  }
  Writer expected;
  for (int i = 0; i < 5000; ++i) {
    std::string text = std::to_string(i) + "t";
    expected.byte(0);
    expected.varint(text.size());
    expected.raw(text);
  }
  // Text number 0 is entry 1, hence the range 1 to 5000. References go out as varints, so from 128
  // on they take two bytes.
  for (int i = 1; i <= 5000; ++i) expected.varint(static_cast<std::uint64_t>(i));
  EXPECT_EQ(w.bytes(), expected.bytes());
}

TEST(Intern, ReaderRefusesBadReferencesLengthsAndUtf8) {
  const std::string two_entries = bytes({0x00, 0x01, 'a', 0x00, 0x01, 'b'});
  struct Case {
    const char* name;
    std::string input;
    CodecError error;
  };
  // A length is checked against the input before the text is checked as UTF-8. The cut sequence
  // has both of its declared bytes, so it fails as UTF-8 and not as truncated. The length near
  // 2^64 would wrap around in a bound check that added it to the read position.
  const std::vector<Case> cases = {
      {"reference past the table", two_entries + bytes({0x03}),
       CodecError::invalid_intern_ref(3)},
      {"reference before any entry", bytes({0x01}), CodecError::invalid_intern_ref(1)},
      {"huge reference", bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
       CodecError::invalid_intern_ref(kMax)},
      {"length past the end", bytes({0x00, 0x03, 'a', 'b'}), CodecError::truncated()},
      {"length near 2^64", bytes({0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 'a'}),
       CodecError::truncated()},
      {"no length", bytes({0x00}), CodecError::truncated()},
      {"lone continuation byte", bytes({0x00, 0x01, 0x80}), CodecError::invalid_utf8()},
      {"overlong slash", bytes({0x00, 0x02, 0xC0, 0xAF}), CodecError::invalid_utf8()},
      {"overlong three-byte", bytes({0x00, 0x03, 0xE0, 0x80, 0xAF}), CodecError::invalid_utf8()},
      {"surrogate", bytes({0x00, 0x03, 0xED, 0xA0, 0x80}), CodecError::invalid_utf8()},
      {"above U+10FFFF", bytes({0x00, 0x04, 0xF4, 0x90, 0x80, 0x80}), CodecError::invalid_utf8()},
      {"cut sequence", bytes({0x00, 0x02, 0xE2, 0x82}), CodecError::invalid_utf8()},
      {"byte FF", bytes({0x00, 0x01, 0xFF}), CodecError::invalid_utf8()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r(c.input);
    // This case is picked by the start of its name, so renaming it would skip these reads. Its two
    // good entries must be consumed first, so that the table holds entries 1 and 2 when reference
    // 3 is tried.
    if (std::string_view(c.name).starts_with("reference past")) {
      ASSERT_TRUE(r.intern());
      ASSERT_TRUE(r.intern());
    }
    auto got = r.intern();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
  }
}

TEST(Intern, AcceptsWellFormedMultibyteText) {
  // The text holds U+00E9, U+20AC, U+1F600, U+FFFF and U+10FFFF, covering two-, three- and
  // four-byte sequences, a noncharacter and the highest code point.
  const std::string text = "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF";
  Writer w;
  w.intern(text);
  std::string b(w.bytes());
  Reader r(b);
  EXPECT_EQ(r.intern(), text);
}

TEST(Reader, TakeComparesLengthsWithTheBytesLeft) {
  const std::string input = "abc";
  Reader r(input);
  // A refused take must leave the position alone, or the later take(2) would not return "ab".
  // Likewise finish reports the leftover byte without consuming it.
  EXPECT_EQ(r.take(kMax).error(), CodecError::truncated());
  EXPECT_EQ(r.take(4).error(), CodecError::truncated());
  EXPECT_EQ(r.take(2), "ab");
  EXPECT_EQ(r.finish().error(), CodecError::trailing_bytes());
  EXPECT_EQ(r.take(1), "c");
  EXPECT_TRUE(r.finish());
}

TEST(Reader, PresizingNeverExceedsTheBytesLeft) {
  const std::string ten(10, 'x');
  Reader r(ten);
  // In these cases the result is the smallest of the count, the cap and the bytes left divided by
  // the last argument: ten bytes at two per item give 5. A huge count from the wire thus cannot
  // cause a huge reservation.
  EXPECT_EQ(r.presize(kMax, 4096, 1), 10u);
  EXPECT_EQ(r.presize(kMax, 4096, 2), 5u);
  EXPECT_EQ(r.presize(3, 4096, 1), 3u);
  EXPECT_EQ(r.presize(kMax, 4, 1), 4u);
}

TEST(CodecErrorText, EachKindHasItsFixedText) {
  // Tags print as lower-case hex without padding, so 0x01 shows as 0x1, while references and
  // keyword ids print in decimal.
  const std::vector<std::pair<CodecError, std::string>> cases = {
      {CodecError::truncated(), "truncated wire payload"},
      {CodecError::unknown_tag(0x7F), "unknown wire tag 0x7f"},
      {CodecError::unknown_tag(0x01), "unknown wire tag 0x1"},
      {CodecError::unknown_tag(0x00), "unknown wire tag 0x0"},
      {CodecError::unknown_tag(0xA6), "unknown wire tag 0xa6"},
      {CodecError::invalid_intern_ref(3), "invalid intern reference 3"},
      {CodecError::invalid_intern_ref(kMax), "invalid intern reference 18446744073709551615"},
      {CodecError::invalid_utf8(), "invalid UTF-8 string"},
      {CodecError::keyword_not_interned(42), "keyword id 42 is not interned"},
      {CodecError::length_out_of_range(), "wire length out of range"},
      {CodecError::trailing_bytes(), "trailing bytes after wire payload"},
      {CodecError::invalid_field(velsar::protocol::kFieldValueType), "invalid wire field: value type"},
      {CodecError::invalid_field(velsar::protocol::kFieldCardinality), "invalid wire field: cardinality"},
      {CodecError::invalid_field(velsar::protocol::kFieldUnique), "invalid wire field: unique"},
      {CodecError::invalid_field(velsar::protocol::kFieldIdentKeyword),
       "invalid wire field: ident keyword"},
      {CodecError::invalid_field(velsar::protocol::kFieldInternerKeyword),
       "invalid wire field: interner keyword"},
      {CodecError::invalid_field(velsar::protocol::kFieldNestingDepth),
       "invalid wire field: nesting depth"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
  EXPECT_EQ(CodecError::unknown_tag(0x50).kind(), CodecErrorKind::UnknownTag);
  EXPECT_EQ(CodecError::unknown_tag(0x50).argument(), 0x50u);
}

}  // namespace
