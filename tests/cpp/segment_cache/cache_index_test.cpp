// The index file's text format: what reads as entries, what makes the whole file malformed, and
// the written form.
#include "store/cache_index.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velsar::store {
namespace {

// Each text has the 64 hex characters an id needs, so a case built from one of them turns on the
// field it alters and not on the id.
const std::string A(64, 'a');
const std::string B(64, 'b');
const std::string UPPER(64, 'C');

// Dereferences the parsed id without a check, so the text must be one that from_hex accepts.
BlobId id(const std::string& text) { return *BlobId::from_hex(text); }

TEST(CacheIndexParse, AcceptedTexts) {
  struct Case {
    const char* name;
    std::string text;
    // Compared as a whole map, so an extra entry fails as well as a missing one; a line ending in
    // 5 7 gives size 5 and generation 7.
    std::map<BlobId, CacheEntry> want;
  };
  // A line feed ends a line rather than separating two, so the empty text has no lines and is
  // valid, while a lone line feed is one blank line and is malformed.
  const Case cases[] = {
      {"empty file", "", {}},
      {"one line", A + " 5 7\n", {{id(A), {5, 7}}}},
      {"last line without line feed", A + " 5 7", {{id(A), {5, 7}}}},
      {"carriage return before line feed", A + " 5 7\r\n" + B + " 1 2\r\n",
       {{id(A), {5, 7}}, {id(B), {1, 2}}}},
      {"plus sign on size and generation", A + " +5 +7\n", {{id(A), {5, 7}}}},
      {"runs of white space, leading and trailing", "  " + A + "\t\t5   7 \t\n", {{id(A), {5, 7}}}},
      {"unicode white space separates fields", A + "\u2003" "5\u00a0" "7\n", {{id(A), {5, 7}}}},
      {"largest numbers", A + " 18446744073709551615 18446744073709551615\n",
       {{id(A), {UINT64_MAX, UINT64_MAX}}}},
      {"a later line replaces an earlier one", A + " 5 7\n" + A + " 6 9\n", {{id(A), {6, 9}}}},
      {"upper-case id kept as written", UPPER + " 1 1\n", {{id(UPPER), {1, 1}}}},
  };
  for (const Case& c : cases) {
    auto got = parse_cache_index(c.text);
    // Must be an ASSERT, because the next line dereferences the result.
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(CacheIndexParse, MalformedTexts) {
  struct Case {
    const char* name;
    std::string text;
  };
  // Cases sit just past a limit where there is one: 2^64 is one more than the largest number
  // accepted above, and 63 letters plus a g have the right length but a wrong character.
  const Case cases[] = {
      {"only a line feed", "\n"},
      {"blank line between entries", A + " 5 7\n   \n" + B + " 1 2\n"},
      {"empty line at the end", A + " 5 7\n\n"},
      {"four fields", A + " 5 7 9\n"},
      {"two fields", A + " 5\n"},
      {"63-character id", std::string(63, 'a') + " 5 7\n"},
      {"65-character id", std::string(65, 'a') + " 5 7\n"},
      {"id with a non-hex character", std::string(63, 'a') + "g 5 7\n"},
      {"size with a minus sign", A + " -5 7\n"},
      {"generation of 2^64", A + " 5 18446744073709551616\n"},
      {"plus sign alone", A + " + 7\n"},
      {"two plus signs", A + " ++5 7\n"},
      {"size with a fraction", A + " 5.0 7\n"},
      {"size in hexadecimal", A + " 0x5 7\n"},
      {"one bad line among good ones", A + " 5 7\n" + B + " x 2\n"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(parse_cache_index(c.text).has_value()) << c.name;
  }
}

TEST(CacheIndexWrite, LineFormatReadsBack) {
  std::string text;
  // Appends without clearing the text, so the two calls build up one file.
  append_cache_index_line(text, id(A), {0, 1});
  append_cache_index_line(text, id(B), {UINT64_MAX, 42});
  EXPECT_EQ(text, A + " 0 1\n" + B + " 18446744073709551615 42\n");
  auto back = parse_cache_index(text);
  ASSERT_TRUE(back.has_value());
  // The outer parentheses keep the macro from splitting its argument at the commas inside the map
  // type and braces.
  EXPECT_EQ(*back, (std::map<BlobId, CacheEntry>{{id(A), {0, 1}}, {id(B), {UINT64_MAX, 42}}}));
}

}  // namespace
}  // namespace velsar::store
