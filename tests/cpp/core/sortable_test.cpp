/*
 * Checks a byte encoding of values whose plain byte order must equal the order of the values
 * themselves. Tables pin the exact bytes, the decoder's results and its errors. A shared set of
 * corner values, joined by seeded random ones in some tests, is then sorted, compared in pairs,
 * concatenated, cut short and decoded again. The tests encode through enc and read back with
 * decode_value, which gives the value and the number of bytes used, or an error. The last test
 * checks the UTF-8 validator by itself.
 */
#include "core/sortable.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/utf8.hpp"
#include "tests/cpp/support/bytes.hpp"

namespace velsar::core {
namespace {

using Bytes = std::vector<std::uint8_t>;

using velsar::test::hex;
using velsar::test::raw;

// encode_into appends to its buffer, so starting from an empty string yields the encoding of this
// value alone.
std::string enc(const Value& v) {
  std::string out;
  encode_into(v, out);
  return out;
}

Value dbl(double d) { return Value::of_double(d); }
// Takes the bit pattern so that NaN payloads and signs can be chosen exactly.
Value dbl_bits(std::uint64_t bits) { return Value::of_double(std::bit_cast<double>(bits)); }
Value str(std::string_view s) { return Value::of_str(s); }
Value bytes(const Bytes& b) { return Value::of_bytes(raw(b)); }

constexpr std::int64_t kLongMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kLongMax = std::numeric_limits<std::int64_t>::max();

// The first byte is a tag that differs per variant and so decides the order between variants.
// Longs and instants follow with the high byte first and the sign bit flipped: -1 is all ones and
// becomes 7F FF to FF, just below 0, which becomes 80 00 to 00. Uuids, keywords and refs are
// unsigned and need no flip.
TEST(SortableEncoding, WritesTheExactBytesOfEachVariant) {
  struct Case {
    Value value;
    Bytes expected;
  };
  // Doubles flip the sign bit when it is clear and all bits when it is set: 1.0 is 3F F0 and
  // becomes BF F0, -1.0 is BF F0 and becomes 40 0F FF, so greater negative magnitudes sort lower.
  // Texts and byte strings write each 00 as 00 FF and end with 00 00, so "a\0" becomes 61 00 FF 00
  // 00 after its tag.
  const std::vector<Case> cases = {
      {Value::of_bool(false), {0x10, 0x00}},
      {Value::of_bool(true), {0x10, 0x01}},
      {Value::of_long(-1), {0x20, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {Value::of_long(0), {0x20, 0x80, 0, 0, 0, 0, 0, 0, 0}},
      {Value::of_long(kLongMin), {0x20, 0, 0, 0, 0, 0, 0, 0, 0}},
      {Value::of_long(kLongMax), {0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {Value::of_long(0x0102030405060708), {0x20, 0x81, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}},
      {dbl(0.0), {0x30, 0x80, 0, 0, 0, 0, 0, 0, 0}},
      {dbl(-0.0), {0x30, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {dbl(1.0), {0x30, 0xBF, 0xF0, 0, 0, 0, 0, 0, 0}},
      {dbl(-1.0), {0x30, 0x40, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {Value::of_instant(1), {0x40, 0x80, 0, 0, 0, 0, 0, 0, 0x01}},
      {Value::of_uuid((Uuid{0x0102030405060708} << 64) | 0x090A0B0C0D0E0F10),
       {0x50, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
      {Value::of_keyword(3), {0x60, 0, 0, 0, 0, 0, 0, 0, 3}},
      {str(""), {0x70, 0x00, 0x00}},
      {str("ab"), {0x70, 0x61, 0x62, 0x00, 0x00}},
      {str(std::string_view("a\0", 2)), {0x70, 0x61, 0x00, 0xFF, 0x00, 0x00}},
      {bytes({0x00, 0x01}), {0x80, 0x00, 0xFF, 0x01, 0x00, 0x00}},
      {bytes({0x00, 0x00}), {0x80, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0x00}},
      {bytes({0xFF}), {0x80, 0xFF, 0x00, 0x00}},
      {Value::of_ref(0x2A), {0x90, 0, 0, 0, 0, 0, 0, 0, 0x2A}},
  };
  for (const auto& c : cases) {
    // Both sides are turned into hex so that a mismatch prints as readable bytes.
    EXPECT_EQ(hex(enc(c.value)), hex(raw(c.expected))) << debug(c.value);
  }
}

TEST(SortableEncoding, AppendsToTheBufferWithoutTouchingItsContents) {
  std::string buf = "prefix";
  encode_into(Value::of_bool(true), buf);
  // The overload for a plain integer writes eight bytes, high byte first, without a tag.
  // encode_escaped also leaves out the tag but does write the 00 00 terminator.
  encode_into(std::uint64_t{0x0102030405060708}, buf);
  encode_escaped(std::string_view("\0x", 2), buf);
  EXPECT_EQ(hex(buf), hex("prefix" + raw({0x10, 0x01, 1, 2, 3, 4, 5, 6, 7, 8, 0x00, 0xFF, 'x',
                                           0x00, 0x00})));
}

TEST(DecodeError, PrintsTheFixedMessageOfEachKind) {
  EXPECT_EQ(DecodeError::truncated().message(), "truncated sortable value");
  EXPECT_EQ(DecodeError::unknown_tag(0xA0).message(), "unknown value tag 0xa0");
  // The tag is printed without padding, so 0x05 appears as 0x5.
  EXPECT_EQ(DecodeError::unknown_tag(0x05).message(), "unknown value tag 0x5");
  EXPECT_EQ(DecodeError::unknown_tag(0x00).message(), "unknown value tag 0x0");
  EXPECT_EQ(DecodeError::invalid_escape().message(), "invalid escaped bytes");
  EXPECT_EQ(DecodeError::invalid_utf8().message(), "invalid UTF-8 string");
  EXPECT_EQ(to_string(DecodeError::trailing_bytes()), "trailing bytes after sortable value");
}

TEST(DecodeValue, ReadsValuesAndReportsTheBytesUsed) {
  struct Case {
    Bytes input;
    Value expected;
    std::size_t used;
  };
  // The used count tells where a following value would start, so extra bytes are no error here: 10
  // 00 AA is false with 2 bytes used. Decoding accepts more than encoding writes, as 10 07 shows.
  const std::vector<Case> cases = {
      {{0x10, 0x07}, Value::of_bool(true), 2},  // any non-zero byte is true
      {{0x10, 0x00, 0xAA}, Value::of_bool(false), 2},
      {{0x20, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, Value::of_long(-1), 9},
      {{0x40, 0x80, 0, 0, 0, 0, 0, 0, 5, 0x99}, Value::of_instant(5), 9},
      {{0x30, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, dbl(-0.0), 9},
      {{0x80, 0x00, 0xFF, 0x01, 0x00, 0x00}, bytes({0x00, 0x01}), 6},
      {{0x80, 0x00, 0xFF, 0x01, 0x00, 0x00, 0x10, 0x01}, bytes({0x00, 0x01}), 6},
      {{0x70, 0x00, 0x00}, str(""), 3},
      {{0x80, 0xFF, 0x00, 0x00}, bytes({0xFF}), 4},  // bytes need not be UTF-8
      {{0x70, 0xF0, 0x9F, 0x98, 0x80, 0x00, 0x00}, str("\xF0\x9F\x98\x80"), 7},
      {{0x60, 0, 0, 0, 0, 0, 0, 1, 0}, Value::of_keyword(256), 9},
      {{0x90, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, Value::of_ref(~std::uint64_t{0}), 9},
  };
  for (const auto& c : cases) {
    auto r = decode_value(raw(c.input));
    // Reading the value needs a successful result, so the test stops here on failure. The streamed
    // message may call error() because it is evaluated only when the assertion fails.
    ASSERT_TRUE(r.has_value()) << hex(raw(c.input)) << ": " << r.error().message();
    EXPECT_EQ(r->value, c.expected) << hex(raw(c.input));
    EXPECT_EQ(r->used, c.used) << hex(raw(c.input));
  }
}

TEST(DecodeValue, ReportsTheFirstFault) {
  struct Case {
    Bytes input;
    DecodeError expected;
  };
  // The error depends on where the input ends. 70 61 runs out within the content and is truncated;
  // 70 61 00 ends on a zero without its partner byte and is an invalid escape; 70 00 FF has a
  // whole pair but no terminator, so it is truncated again. The byte FF is refused under tag 70,
  // though tag 80 accepts it.
  const std::vector<Case> cases = {
      {{}, DecodeError::truncated()},
      {{0x70, 0x61, 0x00}, DecodeError::invalid_escape()},  // 0x00 as the last byte
      {{0x70, 0x61}, DecodeError::truncated()},              // content runs to the end
      {{0x70, 0x00, 0x01}, DecodeError::invalid_escape()},
      {{0x70, 0x00, 0xFF}, DecodeError::truncated()},  // an escape pair ends the input
      {{0x70, 0xFF, 0x00, 0x00}, DecodeError::invalid_utf8()},
      {{0x70}, DecodeError::truncated()},
      {{0x80}, DecodeError::truncated()},
      {{0x80, 0x00}, DecodeError::invalid_escape()},
      {{0xA0}, DecodeError::unknown_tag(0xA0)},
      {{0x21}, DecodeError::unknown_tag(0x21)},
      {{0x00, 0x00}, DecodeError::unknown_tag(0x00)},
      {{0x20, 1, 2, 3, 4, 5, 6, 7}, DecodeError::truncated()},  // seven payload bytes
      {{0x10}, DecodeError::truncated()},
      {{0x50, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, DecodeError::truncated()},
      // UTF-8 faults: overlong, surrogate, above U+10FFFF, cut sequence, stray continuation.
      {{0x70, 0xC0, 0x80, 0x00, 0x00}, DecodeError::invalid_utf8()},
      {{0x70, 0xED, 0xA0, 0x80, 0x00, 0x00}, DecodeError::invalid_utf8()},
      {{0x70, 0xF4, 0x90, 0x80, 0x80, 0x00, 0x00}, DecodeError::invalid_utf8()},
      {{0x70, 0xE2, 0x82, 0x00, 0x00}, DecodeError::invalid_utf8()},
      {{0x70, 0x80, 0x00, 0x00}, DecodeError::invalid_utf8()},
  };
  for (const auto& c : cases) {
    auto r = decode_value(raw(c.input));
    ASSERT_FALSE(r.has_value()) << hex(raw(c.input)) << " decoded as " << debug(r->value);
    EXPECT_EQ(r.error(), c.expected)
        << hex(raw(c.input)) << ": got " << r.error().message() << ", want " << c.expected.message();
  }
}

TEST(DecodeValue, RejectsEveryTagOutsideTheNineVariants) {
  const std::vector<std::uint8_t> known = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90};
  // The counter is an int because an 8-bit one would wrap from 255 to 0 and the loop would not
  // end.
  for (int t = 0; t < 256; ++t) {
    auto tag = static_cast<std::uint8_t>(t);
    if (std::find(known.begin(), known.end(), tag) != known.end()) continue;
    // Twenty bytes are more than the longest fixed-size encoding, 17 for a uuid, so a short input
    // cannot be the reason for a failure.
    std::string input(20, '\0');
    input[0] = static_cast<char>(tag);
    auto r = decode_value(input);
    ASSERT_FALSE(r.has_value()) << t;
    EXPECT_EQ(r.error(), DecodeError::unknown_tag(tag));
  }
}

// Values covering the corners of every variant, in no particular order.
std::vector<Value> corner_values() {
  // NaNs belong to the order too: by their encoding, positive ones sort above infinity and
  // negative ones below minus infinity.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The texts around "a" test the escape scheme. After 61, the terminator 00 00 sorts below an
  // escaped zero 00 FF, which sorts below the content byte 01, so "a", "a\0" and "a\x01" keep
  // their order. The same tests rely on values with equal leading bytes in several variants, where
  // only the tag tells them apart.
  return {
      Value::of_bool(true),
      Value::of_bool(false),
      Value::of_long(kLongMax),
      Value::of_long(0),
      Value::of_long(kLongMin),
      Value::of_long(-1),
      Value::of_long(1),
      dbl(std::copysign(nan, -1.0)),
      dbl(nan),
      dbl_bits(0x7FF0000000000001),  // signalling NaN, positive
      dbl_bits(0xFFFFFFFFFFFFFFFF),  // the largest negative NaN
      dbl(inf),
      dbl(-inf),
      dbl(0.0),
      dbl(-0.0),
      dbl(std::numeric_limits<double>::denorm_min()),
      dbl(-std::numeric_limits<double>::denorm_min()),
      dbl(1.5),
      dbl(-1e300),
      Value::of_instant(0),
      Value::of_instant(-1),
      Value::of_instant(1700000000000),
      Value::of_instant(kLongMin),
      Value::of_instant(kLongMax),
      Value::of_uuid(0),
      Value::of_uuid(~std::uint64_t{0}),
      Value::of_uuid(Uuid{1} << 64),
      Value::of_uuid(~Uuid{0}),
      Value::of_keyword(0),
      Value::of_keyword(1),
      Value::of_keyword(~std::uint64_t{0}),
      str(""),
      str("a"),
      str(std::string_view("a\0", 2)),
      str(std::string_view("a\0\0", 3)),
      str(std::string_view("a\0b", 3)),
      str("a\x01"),
      str("ab"),
      str("b"),
      str("\xC3\xA9"),
      str("\xF4\x8F\xBF\xBF"),
      bytes({}),
      bytes({0x00}),
      bytes({0x00, 0x00}),
      bytes({0x00, 0xFF}),
      bytes({0x01}),
      bytes({0xFE, 0xFF}),
      bytes({0xFF}),
      bytes({0xFF, 0x00}),
      bytes({0xFF, 0xFF}),
      Value::of_ref(0),
      Value::of_ref(1),
      Value::of_ref(~std::uint64_t{0}),
  };
}

// Random values mixing every variant, with short strings over a tiny alphabet that includes
// 0x00 and 0xFF so that prefixes and escapes collide often.
std::vector<Value> random_values(std::size_t n, std::uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<Value> out;
  const char alphabet[] = {'\0', '\x01', 'a', 'b', '\xFF'};
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t r = rng();
    // Choices 6 and 7 share one branch, in which the parity of the index picks bytes for even
    // positions and text for odd ones.
    switch (rng() % 9) {
      case 0: out.push_back(Value::of_bool(r & 1)); break;
      case 1: out.push_back(Value::of_long(static_cast<std::int64_t>(r))); break;
      case 2: out.push_back(dbl_bits(r)); break;
      // The narrow ranges here and below make equal and neighbouring values likely; instants fall
      // between -1000 and 1000.
      case 3: out.push_back(Value::of_instant(static_cast<std::int64_t>(r % 2001) - 1000)); break;
      case 4: out.push_back(Value::of_uuid((Uuid{r % 3} << 64) | rng())); break;
      case 5: out.push_back(Value::of_keyword(r % 50)); break;
      case 6:
      case 7: {
        std::string s;
        // Lengths run from 0 to 4, short enough for many texts to be equal or prefixes of each
        // other.
        for (std::size_t len = rng() % 5; len > 0; --len) s += alphabet[rng() % 5];
        if ((i & 1) == 0) {
          out.push_back(Value::of_bytes(s));
        } else {
          // The other four characters are ASCII, so dropping this one is enough. Otherwise
          // decode_value would refuse the text in the round trip test.
          std::erase(s, '\xFF');  // keep it valid UTF-8
          out.push_back(Value::of_str(s));
        }
        break;
      }
      default: out.push_back(Value::of_ref(r % 1000)); break;
    }
  }
  return out;
}

TEST(SortableOrder, SortingByEncodingEqualsSortingByValue) {
  std::vector<Value> values = corner_values();
  auto more = random_values(2000, 7);
  values.insert(values.end(), more.begin(), more.end());

  std::vector<Value> by_value = values;
  // The values include NaNs, so std::sort is valid here only because the order of Value is total,
  // unlike < on plain doubles.
  std::sort(by_value.begin(), by_value.end(), [](const Value& a, const Value& b) { return a < b; });

  std::vector<std::pair<std::string, Value>> encoded;
  for (const auto& v : values) encoded.emplace_back(enc(v), v);
  // Compares the encoded bytes alone; the default order of pairs would turn to the values when the
  // bytes tie.
  std::sort(encoded.begin(), encoded.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });

  ASSERT_EQ(by_value.size(), encoded.size());
  // std::sort may reorder ties, but tied values are equal, so comparing position by position still
  // holds.
  for (std::size_t i = 0; i < by_value.size(); ++i) {
    EXPECT_EQ(encoded[i].second, by_value[i])
        << "position " << i << ": " << debug(encoded[i].second) << " vs " << debug(by_value[i]);
  }
}

TEST(SortableOrder, EveryPairComparesAsItsEncodings) {
  const std::vector<Value> values = corner_values();
  // Takes each value with itself and each pair in both directions. compare returns an int of
  // unspecified size, and <=> 0 turns it into an ordering that can be checked against the one from
  // Value.
  for (const auto& a : values) {
    for (const auto& b : values) {
      // std::string compares bytes as unsigned, a proper prefix first.
      EXPECT_EQ(a <=> b, enc(a).compare(enc(b)) <=> 0) << debug(a) << " vs " << debug(b);
    }
  }
}

// Self-delimiting: a concatenation of two encodings compares as the pair, even when the first
// components are "a" and "a\0" or one text is a prefix of the other.
TEST(SortableOrder, ConcatenatedEncodingsCompareAsTuples) {
  const std::vector<Value> values = corner_values();
  std::vector<std::pair<Value, Value>> pairs;
  // The strides keep the cost down: 53 values give 27 times 18, or 486 pairs, and about 236,000
  // comparisons below, where the full set of pairs would need nearly eight million.
  for (std::size_t i = 0; i < values.size(); i += 2) {
    for (std::size_t j = 0; j < values.size(); j += 3) pairs.emplace_back(values[i], values[j]);
  }
  for (const auto& p : pairs) {
    for (const auto& q : pairs) {
      // The second components count only when the first ones are equal.
      auto tuple = (p.first <=> q.first) != 0 ? p.first <=> q.first : p.second <=> q.second;
      // With "a" and "a\0" in front, the bytes 61 00 00 and 61 00 FF differ within the first
      // component, so whatever follows cannot change the result.
      std::string ep = enc(p.first) + enc(p.second);
      std::string eq = enc(q.first) + enc(q.second);
      ASSERT_EQ(tuple, ep.compare(eq) <=> 0)
          << debug(p.first) << "," << debug(p.second) << " vs " << debug(q.first) << ","
          << debug(q.second);
    }
  }
}

TEST(SortableRoundTrip, DecodeGivesBackEveryValueAndItsLength) {
  std::vector<Value> values = corner_values();
  auto more = random_values(500, 11);
  values.insert(values.end(), more.begin(), more.end());
  for (const auto& v : values) {
    const std::string e = enc(v);
    // The added bytes begin with 00, the byte that also starts escapes and terminators, so a
    // decoder that reads on after 00 00 would report the wrong length.
    for (const std::string& input : {e, e + raw({0x00, 0x10, 0xFF})}) {
      auto r = decode_value(input);
      ASSERT_TRUE(r.has_value()) << debug(v) << ": " << r.error().message();
      EXPECT_EQ(r->value, v) << debug(v) << " came back as " << debug(r->value);
      EXPECT_EQ(r->used, e.size()) << debug(v);
    }
  }
}

TEST(SortableRoundTrip, DoubleKeepsEveryBitPattern) {
  // Covers quiet and signalling NaNs, both zeros and the smallest subnormal of each sign.
  for (std::uint64_t bits : {0x7FF8000000000000ull, 0xFFF8000000000000ull, 0x7FF0000000000001ull,
                             0xFFF0000000000001ull, 0x7FF4000000000123ull, 0x8000000000000000ull,
                             0x0000000000000000ull, 0x0000000000000001ull, 0x8000000000000001ull}) {
    auto r = decode_value(enc(dbl_bits(bits)));
    ASSERT_TRUE(r.has_value());
    // Bits are compared because == on doubles calls a NaN unequal to itself and treats both zeros
    // as equal.
    EXPECT_EQ(r->value.as_total_f64().bits(), bits);
  }
}

// A cut encoding never decodes: the decoder stops at the end of the input instead of reading on.
TEST(SortableRoundTrip, EveryProperPrefixOfAnEncodingFails) {
  for (const auto& v : corner_values()) {
    const std::string e = enc(v);
    // Starts with the empty input and stops one byte short of the whole encoding.
    for (std::size_t len = 0; len < e.size(); ++len) {
      // A copy of exactly `len` bytes, so a read past the end is caught by the address sanitizer.
      std::vector<char> cut(e.begin(), e.begin() + static_cast<std::ptrdiff_t>(len));
      auto r = decode_value(std::string_view(cut.data(), cut.size()));
      ASSERT_FALSE(r.has_value()) << debug(v) << " cut to " << len;
      // The empty text, 70 00 00, shows both outcomes: cut to one byte it is truncated, cut to two
      // it ends on a lone zero and is an invalid escape. A cut inside a character, such as 70 C3,
      // must not be reported as bad UTF-8, since the terminator is missing first.
      EXPECT_TRUE(r.error().kind == DecodeError::Kind::Truncated ||
                  r.error().kind == DecodeError::Kind::InvalidEscape)
          << debug(v) << " cut to " << len << ": " << r.error().message();
    }
  }
}

TEST(DecodeValue, DecodedTextDoesNotReferToTheInput) {
  std::string input = raw({0x70, 'h', 'i', 0x00, 0x00});
  auto r = decode_value(input);
  ASSERT_TRUE(r.has_value());
  // Overwrites the input with as many bytes as before, so a decoded text that still pointed into
  // it would read xx.
  input.assign(input.size(), 'x');
  EXPECT_EQ(r->value.as_str(), "hi");
}

TEST(Utf8Validation, AcceptsWellFormedTextAndRejectsTheRest) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("plain ascii text longer than eight bytes"));
  // These are the edges of the valid ranges: the first and last two-byte characters, the first
  // three-byte one, the neighbours of the surrogates on both sides, and the first and last
  // four-byte ones.
  EXPECT_TRUE(is_valid_utf8("\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80"
                            "\xF4\x8F\xBF\xBF"));
  // The first inputs lie just outside those ranges: C1 BF, E0 9F BF and F0 8F BF BF are overlong,
  // ED A0 80 is a surrogate, F4 90 80 80 is above U+10FFFF, and F5 and FF cannot start a
  // character. The last two put the fault after eight ASCII bytes, where a check that takes eight
  // bytes at a time must still look at the rest.
  for (std::string_view bad : {"\xC1\xBF", "\xE0\x9F\xBF", "\xED\xA0\x80", "\xF0\x8F\xBF\xBF",
                               "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xFF", "abcdefgh\x80",
                               "abcdefgh\xE2\x82"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << hex(bad);
  }
}

}  // namespace
}  // namespace velsar::core
