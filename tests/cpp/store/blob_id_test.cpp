/*
 * Checks how blob ids are parsed from hex text and how digests of content are computed. Parsing
 * keeps the text as given while digest produces lower case, so the two meet only when the case
 * agrees. Digests are compared with fixed values and with the BLAKE3 library called directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "blake3.h"
#include "store/blob_id.hpp"
#include "store/digest.hpp"

namespace velsar::store {
namespace {

const std::string kLower64(64, 'a');

TEST(BlobIdFromHex, AcceptsExactly64HexCharactersAndKeepsTheirCase) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The mixed row has 22 + 42 = 64 characters. The row ending in a zero byte also has length 64,
  // so it must fail on the character and not on the length.
  const Case cases[] = {
      {std::string(63, 'a'), false},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {std::string(64, 'A'), true},
      {"0123456789abcdefABCDEF" + std::string(42, '0'), true},
      {std::string(63, 'a') + "g", false},
      {std::string(63, 'a') + "G", false},
      {std::string(63, 'a') + " ", false},
      {std::string(63, 'a') + std::string(1, '\0'), false},
      {" " + std::string(63, 'a'), false},
      {"", false},
      {std::string(64, '-'), false},
  };
  for (const auto& c : cases) {
    auto id = BlobId::from_hex(c.text);
    EXPECT_EQ(id.has_value(), c.valid) << c.text;
    if (id) {
      EXPECT_EQ(to_string(*id), c.text);
    }
  }
}

// Ids compare by their exact text, so two spellings of one hash are different keys, also in a hash
// set.
TEST(BlobIdFromHex, UpperCaseIdIsValidButNeverEqualsTheComputedDigest) {
  const BlobId computed = digest("hello");
  std::string upper(computed.text());
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto parsed = BlobId::from_hex(upper);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->text(), upper);
  EXPECT_NE(*parsed, computed);
  EXPECT_FALSE(digest_matches(*parsed, "hello"));
  EXPECT_TRUE(digest_matches(computed, "hello"));
  std::unordered_set<BlobId> set{computed, *parsed};
  EXPECT_EQ(set.size(), 2u);
}

TEST(Digest, MatchesTheBlake3ReferenceValues) {
  struct Case {
    std::string input;
    const char* hex;
  };
  const Case cases[] = {
      // The BLAKE3 hash of zero bytes.
      {"", "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
      {"abc", "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(digest(c.input).text(), c.hex) << c.input;
  }
}

TEST(Digest, EqualsTheLibraryOutputInLowerCaseHexAcrossChunkBoundaries) {
  // Sizes around BLAKE3's 64-byte blocks and 1024-byte chunks, and a size that takes the SIMD
  // paths over many chunks.
  for (std::size_t size : {1u, 63u, 64u, 65u, 1023u, 1024u, 1025u, 2048u, 100000u}) {
    std::string input(size, '\0');
    // The pattern repeats every 251 bytes, which does not line up with blocks or chunks, so mixing
    // up two of them would change the input.
    for (std::size_t i = 0; i < size; ++i) input[i] = static_cast<char>(i % 251);
    blake3_hasher h;
    blake3_hasher_init(&h);
    blake3_hasher_update(&h, input.data(), input.size());
    unsigned char out[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&h, out, sizeof(out));
    std::string expected;
    // Two hex digits and the terminating zero.
    char buf[3];
    for (unsigned char b : out) {
      std::snprintf(buf, sizeof(buf), "%02x", b);
      expected += buf;
    }
    EXPECT_EQ(digest(input).text(), expected) << size;
  }
}

}  // namespace
}  // namespace velsar::store
