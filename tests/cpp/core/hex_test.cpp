/*
 * Checks the conversion between bytes and hex text, the fixed-width text of a 128-bit id, and the
 * two decoding errors with their messages. Encoding writes lower case while decoding takes either
 * case, so decoding undoes encoding, but encoding a decoded text can change its case.
 */
#include "core/hex.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace velsar::core {
namespace {

using namespace std::string_view_literals;

TEST(Hex, DigitValues) {
  // The refused characters include the neighbours of each digit range: '/' and ':', '@' and 'G',
  // '`' and 'g'. The byte 0xC3 is negative where char is signed, which would matter to a table
  // lookup.
  const struct {
    char c;
    std::optional<std::uint8_t> value;
  } cases[] = {{'0', 0},  {'9', 9},  {'a', 10},           {'f', 15},           {'A', 10},
               {'F', 15}, {'g', {}}, {'G', {}},           {'/', {}},           {':', {}},
               {'@', {}}, {'`', {}}, {'+', {}},           {' ', {}},           {'\0', {}},
               {'\xc3', {}}};
  for (const auto& c : cases) EXPECT_EQ(hex_digit_value(c.c), c.value) << int(c.c);
}

TEST(Hex, EncodesLowerCaseTwoDigitsPerByte) {
  // The sv suffix keeps zero bytes, without which "\x00\xff\x10" would be an empty view.
  const struct {
    std::string_view bytes;
    std::string_view text;
  } cases[] = {{""sv, ""sv},
               {"\x00"sv, "00"sv},
               {"\x00\xff\x10"sv, "00ff10"sv},
               {"\x0a\xa0\x7f\x80"sv, "0aa07f80"sv}};
  for (const auto& c : cases) {
    EXPECT_EQ(hex_encode(c.bytes), c.text);
    EXPECT_EQ(hex_decode(c.text), std::string(c.bytes)) << c.text;
  }
  std::string out = "x";
  append_hex_byte(out, 0xab);
  append_hex_byte(out, 0x05);
  EXPECT_EQ(out, "xab05");
}

TEST(Hex, UuidIsThirtyTwoDigitsZeroPadded) {
  EXPECT_EQ(uuid_hex(0), std::string(32, '0'));
  EXPECT_EQ(uuid_hex(0xabc), "00000000000000000000000000000abc");
  EXPECT_EQ(uuid_hex(~Uuid{0}), std::string(32, 'f'));
  // The upper 64 bits give the first sixteen digits. The shift binds tighter than the bitwise or.
  EXPECT_EQ(uuid_hex(Uuid{0x0123456789abcdef} << 64 | 0xfedcba9876543210),
            "0123456789abcdeffedcba9876543210");
}

TEST(Hex, DecodesEitherCaseAndRefusesOddLengthAndNonDigits) {
  EXPECT_EQ(hex_decode("00FF"), "\x00\xff"sv);
  EXPECT_EQ(hex_decode("aBcD"), "\xab\xcd"sv);
  // Length is judged before digits: zz0 has both faults and reports OddLength.
  const struct {
    std::string_view text;
    HexError error;
  } cases[] = {{"0", HexError::OddLength},       {"abc", HexError::OddLength},
               {"zz0", HexError::OddLength},     {"zz", HexError::InvalidDigit},
               {"0z", HexError::InvalidDigit},   {"+f", HexError::InvalidDigit},
               {" 0", HexError::InvalidDigit},   {"00\xc3\xa9", HexError::InvalidDigit},
               {"0\0"sv, HexError::InvalidDigit}};
  for (const auto& c : cases) EXPECT_EQ(hex_decode(c.text), std::unexpected(c.error)) << c.text;
}

TEST(Hex, ErrorTexts) {
  EXPECT_EQ(hex_error_text(HexError::OddLength), "byte value has odd-length hex");
  EXPECT_EQ(hex_error_text(HexError::InvalidDigit), "byte value contains invalid hex");
}

}  // namespace
}  // namespace velsar::core
