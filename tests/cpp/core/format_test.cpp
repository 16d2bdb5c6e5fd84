/*
 * Pins the exact text that the formatting helpers give for doubles, quoted strings and prefixed
 * hex numbers. Most tests walk a table of inputs with expected texts; the double formatter is also
 * run on random bit patterns, whose text is read back with std::from_chars and compared bit for
 * bit. The append forms are checked to keep what the output string already holds.
 */
#include "core/format.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>

namespace velsar::core {
namespace {

using namespace std::string_view_literals;

// Gives the table NaNs with chosen payloads, and lets the random test reach every exponent,
// subnormals included, which arithmetic on ordinary numbers would seldom produce.
double from_bits(std::uint64_t bits) { return std::bit_cast<double>(bits); }

struct DoubleCase {
  double value;
  std::string_view printed;
};

TEST(FormatDouble, PrintsShortestDigitsInPlainOrExponentNotation) {
  const double inf = std::numeric_limits<double>::infinity();
  // The digits are the fewest that read back as the same double: 0.1 needs one, while
  // 1.0000000000000002 needs seventeen because it is the next double after 1.0.
  const DoubleCase cases[] = {
      // The plain range [1e-4, 1e16) and its edges.
      {1e16, "1e16"},
      {9999999999999998.0, "9999999999999998.0"},  // the largest double below 1e16
      {1e15, "1000000000000000.0"},
      {1e-4, "0.0001"},
      {9.999999999999999e-5, "9.999999999999999e-5"},
      {1e-5, "1e-5"},
      {0.00012345, "0.00012345"},
      // Shapes of the plain notation.
      {3.0, "3.0"},
      {1.0, "1.0"},
      {0.5, "0.5"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {1234567.0, "1234567.0"},
      {123456789.125, "123456789.125"},
      {1.0000000000000002, "1.0000000000000002"},
      // Exponent notation: a point only after a first digit that has followers, no plus sign,
      // no leading zeros in the exponent.
      {1.5e16, "1.5e16"},
      {-2.5e-7, "-2.5e-7"},
      {1.23e22, "1.23e22"},
      {1e100, "1e100"},
      {-1e-300, "-1e-300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      // Zeros, infinities and NaNs of either sign and any payload.
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {inf, "inf"},
      {-inf, "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {from_bits(0x7ff0000000000001), "NaN"},
      {from_bits(0xfff8000000000123), "NaN"},
  };
  for (const auto& c : cases) {
    // The bits go into the message because a stream prints six significant digits by default and
    // does not show NaN payloads.
    EXPECT_EQ(format_double(c.value), c.printed) << "bits " << std::bit_cast<std::uint64_t>(c.value);
  }
}

TEST(FormatDouble, AppendsToWhatIsAlreadyThere) {
  std::string out = "x=";
  append_double(out, 2.5);
  EXPECT_EQ(out, "x=2.5");
}

TEST(FormatDouble, ReadsBackAsTheSameDoubleForRandomBitPatterns) {
  // The fixed seed makes a failure repeatable: the standard defines the output of this engine
  // exactly.
  std::mt19937_64 rng(12345);
  for (int n = 0; n < 200000; ++n) {
    double d = from_bits(rng());
    // Every NaN prints as the same text, so its payload cannot come back and the bit comparison
    // below would fail. Infinities are left to the table above.
    if (!std::isfinite(d)) continue;
    std::string text = format_double(d);
    double back = 0;
    auto res = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(res.ec, std::errc()) << text;
    // from_chars reports success even when it stops early, so the end pointer must show that the
    // whole text was read as one number.
    ASSERT_EQ(res.ptr, text.data() + text.size()) << text;
    // Compares bits because -0.0 == 0.0 holds, which would hide a lost sign.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(d)) << text;
    const double magnitude = std::fabs(d);
    // Zero lies below 1e-4 and still prints plainly, so it needs its own condition. The range is
    // half open: 1e-4 gives 0.0001, but 1e16 gives 1e16.
    const bool plain = magnitude == 0.0 || (magnitude >= 1e-4 && magnitude < 1e16);
    ASSERT_EQ(text.find('e') == std::string::npos, plain) << text;
    if (plain) {
      ASSERT_NE(text.find('.'), std::string::npos) << text;
    }
  }
}

// The name serves only the failure message, as many of the texts hold invisible or control
// characters.
struct QuoteCase {
  std::string_view name;
  std::string_view text;
  std::string_view quoted;
};

TEST(Quoted, EscapesQuotesBackslashesAndNamedControls) {
  // The raw literals show the output as it stands: the tab, one byte, becomes four characters, a
  // quote, a backslash, a t and a quote. The NUL case needs the sv suffix, since a view made from
  // a plain literal ends at the first zero byte and would see only the a.
  const QuoteCase cases[] = {
      {"empty", "", R"("")"},
      {"plain ASCII", "hello world", R"("hello world")"},
      {"double quote", "a\"b", R"("a\"b")"},
      {"backslash", "a\\b", R"("a\\b")"},
      {"single quote is kept", "it's", R"("it's")"},
      {"tab", "\t", R"("\t")"},
      {"carriage return", "\r", R"("\r")"},
      {"line feed and quote", "\n\"", R"("\n\"")"},
      {"NUL", "a\0b"sv, R"("a\0b")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted(c.text), c.quoted) << c.name;
}

TEST(Quoted, EscapesCharactersThatAreNotPrintableOrExtendAGrapheme) {
  // The escape holds the code point in lower-case hex without padding, so U+001B gives 1b between
  // the braces. The input with ASCII runs is split into two literals because a hex escape takes in
  // all hex digits that follow it, and c and d are such digits.
  const QuoteCase cases[] = {
      {"U+0001 control", "\x01", R"("\u{1}")"},
      {"U+001B control", "\x1b", R"("\u{1b}")"},
      {"U+007F control", "\x7f", R"("\u{7f}")"},
      {"U+0085 control", "\u0085", R"("\u{85}")"},
      {"U+200B zero width space (format)", "\u200b", R"("\u{200b}")"},
      {"U+FEFF byte order mark (format)", "\ufeff", R"("\u{feff}")"},
      {"U+00AD soft hyphen (format)", "\u00ad", R"("\u{ad}")"},
      {"U+200D zero width joiner (format)", "\u200d", R"("\u{200d}")"},
      {"U+2028 line separator", "\u2028", R"("\u{2028}")"},
      {"U+2029 paragraph separator", "\u2029", R"("\u{2029}")"},
      {"U+00A0 no-break space", "\u00a0", R"("\u{a0}")"},
      {"U+3000 ideographic space", "\u3000", R"("\u{3000}")"},
      {"U+E000 private use", "\ue000", R"("\u{e000}")"},
      {"U+F0000 private use plane 15", "\U000F0000", R"("\u{f0000}")"},
      {"U+0378 unassigned", "\xcd\xb8", R"("\u{378}")"},
      {"U+10FFFF noncharacter", "\U0010FFFF", R"("\u{10ffff}")"},
      {"U+0301 combining acute alone", "\u0301", R"("\u{301}")"},
      {"U+0301 after a letter", "e\u0301", R"("e\u{301}")"},
      {"U+FE0F variation selector after a heart", "\u2764\ufe0f", "\"\u2764\\u{fe0f}\""},
      {"escape between ASCII runs", "ab\x01" "cd", R"("ab\u{1}cd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted(c.text), c.quoted) << c.name;
}

TEST(Quoted, WritesPrintableNonAsciiAsIs) {
  // The expected texts repeat the input bytes between quotes. The ASCII space is kept, unlike the
  // no-break and ideographic spaces in the test above.
  const QuoteCase cases[] = {
      {"Latin", "caf\u00e9", "\"caf\u00e9\""},
      {"CJK", "\u65e5\u672c", "\"\u65e5\u672c\""},
      {"emoji", "\U0001F600", "\"\U0001F600\""},
      {"precomposed e acute", "\u00e9", "\"\u00e9\""},
      {"ASCII space", " ", "\" \""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted(c.text), c.quoted) << c.name;
}

// Bytes that could have begun a well-formed character are replaced together: E6 97 is a proper
// start of three bytes and gives one U+FFFD. A0 cannot follow ED, so ED A0 80 gives three.
TEST(Quoted, ReplacesEachMaximalInvalidSubsequenceWithOneReplacementCharacter) {
  const std::string r = "\xef\xbf\xbd";  // U+FFFD
  // The expected text is an owning string here, because it is built by concatenation and a view
  // would refer to a destroyed temporary.
  const struct {
    std::string_view name;
    std::string_view text;
    std::string quoted;
  } cases[] = {
      {"lone 0xFF", "\xff", "\"" + r + "\""},
      {"lone continuation byte", "\x80", "\"" + r + "\""},
      {"truncated two-byte sequence at the end", "a\xc3", "\"a" + r + "\""},
      {"truncated three-byte sequence before ASCII", "\xe6\x97" "a", "\"" + r + "a\""},
      {"truncated four-byte sequence", "\xf0\x9f\x98", "\"" + r + "\""},
      // No well-formed character starts with these: each byte is its own subpart.
      {"encoded surrogate", "\xed\xa0\x80", "\"" + r + r + r + "\""},
      {"overlong NUL", "\xc0\x80", "\"" + r + r + "\""},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\"" + r + r + r + r + "\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted(c.text), c.quoted) << c.name;
}

TEST(Quoted, AppendsToWhatIsAlreadyThere) {
  std::string out = "name: ";
  append_quoted(out, "x");
  EXPECT_EQ(out, "name: \"x\"");
}

TEST(HexPrefixed, WritesLowerCaseDigitsWithoutLeadingZeros) {
  // Zero still prints one digit, and 0x0123456789abcdef loses its leading zero and prints fifteen.
  // The largest value fills all sixteen.
  const struct {
    std::uint64_t value;
    std::string_view text;
  } cases[] = {
      {0, "0x0"},
      {1, "0x1"},
      {0x10, "0x10"},
      {255, "0xff"},
      {0xdeadbeef, "0xdeadbeef"},
      {0x0123456789abcdef, "0x123456789abcdef"},
      {std::numeric_limits<std::uint64_t>::max(), "0xffffffffffffffff"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex_prefixed(c.value), c.text) << c.value;
}

}  // namespace
}  // namespace velsar::core
