/*
 * Pins the two blob layouts that make up a snapshot's indexes. An index manifest is a magic line
 * followed by one 64-digit child id a line; a segment is a run of keys, each preceded by its
 * length. Hand-built bytes drive both decoders through accepted and refused input, with the error
 * texts compared in full. The last test then checks that the test writer's encoders produce what
 * these decoders read.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/snapshot.hpp"
#include "testing/store_writer.hpp"
#include "tests/cpp/support/bytes.hpp"

namespace velsar::store::snapshot {
namespace {

const std::string kMagic(kIndexManifestMagic);
const std::string kA(64, 'a');
// Digits and both letter cases, 16 plus 48 characters, to show that ids are accepted in mixed case
// and come back as written.
const std::string kB = "0123456789ABCDEF" + std::string(48, 'f');

// Encodes a length as the segments hold it, eight bytes with the highest first: be64(3) is seven
// zero bytes and then 3. The cast keeps the low eight bits of each shifted value.
std::string be64(std::uint64_t n) {
  std::string out;
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(n >> shift));
  return out;
}

TEST(IsIndexManifest, LooksOnlyAtTheFirst24Bytes) {
  EXPECT_TRUE(is_index_manifest(kMagic));
  // Passing this test does not mean the blob decodes: the same text is refused by
  // decode_index_manifest, which wants the magic alone on its line.
  EXPECT_TRUE(is_index_manifest(kMagic + "x\n"));
  EXPECT_TRUE(is_index_manifest(kMagic + "\xff"));
  EXPECT_FALSE(is_index_manifest(kMagic.substr(0, 23)));
  EXPECT_FALSE(is_index_manifest(""));
  EXPECT_FALSE(is_index_manifest("V" + kMagic.substr(1)));
}

TEST(DecodeIndexManifest, AcceptedManifests) {
  struct Case {
    std::string text;
    std::vector<std::string> children;
  };
  // The line feed after the last line is optional and CR LF works as well. A manifest without
  // children is valid and gives an empty list.
  const std::vector<Case> cases = {
      {kMagic, {}},
      {kMagic + "\n", {}},
      {kMagic + "\r\n", {}},
      {kMagic + "\n" + kA, {kA}},
      {kMagic + "\n" + kA + "\n", {kA}},
      {kMagic + "\r\n" + kA + "\r\n" + kB + "\r\n", {kA, kB}},
      {kMagic + "\n" + kB + "\n" + kA + "\n" + kB + "\n", {kB, kA, kB}},  // order and repeats
  };
  for (const auto& c : cases) {
    auto children = decode_index_manifest(c.text);
    ASSERT_TRUE(children) << ::testing::PrintToString(c.text) << children.error().message();
    std::vector<std::string> texts;
    for (const auto& id : *children) texts.emplace_back(id.text());
    EXPECT_EQ(texts, c.children) << ::testing::PrintToString(c.text);
  }
}

TEST(DecodeIndexManifest, MalformedManifestsGiveTheirExactTexts) {
  const std::string not_utf8 = "store I/O failed: malformed index manifest: not UTF-8";
  const std::string no_magic = "store I/O failed: malformed index manifest: missing magic";
  const std::string bad_child = "store I/O failed: malformed index manifest: invalid child id";
  struct Case {
    std::string text;
    std::string message;
  };
  // The UTF-8 check covers the whole text and comes first: bad bytes after a good child, or in
  // front of the magic, both give the UTF-8 message. One final line feed ends the last child, but
  // a second one adds an empty line, which is an invalid id.
  const std::vector<Case> cases = {
      {"", no_magic},
      {"\n", no_magic},
      {kMagic + "x\n", no_magic},
      {kMagic + " \n", no_magic},
      {kMagic.substr(0, 23) + "\n", no_magic},
      {kMagic + "\r", no_magic},  // a lone final CR belongs to the line
      {kMagic + "\n" + kA + "\n\n", bad_child},
      {kMagic + "\n\n" + kA + "\n", bad_child},
      {kMagic + "\n" + kA.substr(1) + "\n", bad_child},
      {kMagic + "\n" + kA + "a\n", bad_child},
      {kMagic + "\n" + kA + " \n", bad_child},
      {kMagic + "\n" + kA + "\r", bad_child},
      {kMagic + "\n" + kA.substr(1) + "g\n", bad_child},
      {kMagic + "\n" + kA + "\n" + "\xc3\x28", not_utf8},
      {"\xff" + kMagic, not_utf8},
  };
  for (const auto& c : cases) {
    auto result = decode_index_manifest(c.text);
    ASSERT_FALSE(result) << ::testing::PrintToString(c.text);
    EXPECT_EQ(result.error().kind(), StoreError::Kind::Io);
    EXPECT_EQ(result.error().message(), c.message) << ::testing::PrintToString(c.text);
  }
}

TEST(DecodeSegmentKeys, WellFormedSegments) {
  struct Case {
    std::string bytes;
    std::vector<std::string> keys;
  };
  // No bytes at all means no keys, whereas a zero length alone means one empty key. Keys may hold
  // zero bytes, since only the length decides where they end.
  const std::vector<Case> cases = {
      {"", {}},
      {be64(0), {""}},
      {be64(3) + "abc", {"abc"}},
      {be64(3) + "abc" + be64(0) + be64(1) + std::string(1, '\0'),
       {"abc", "", std::string(1, '\0')}},
  };
  for (const auto& c : cases) {
    auto keys = decode_segment_keys(c.bytes);
    ASSERT_TRUE(keys) << test::hex(c.bytes);
    EXPECT_EQ(*keys, c.keys) << test::hex(c.bytes);
  }
}

TEST(DecodeSegmentKeys, TruncatedSegmentsFailWithoutPartialKeys) {
  // The second length near the top is 18446744073709551608. Added to position 8 it would wrap to 0
  // and look in range; compared with the 8 bytes that remain it is plainly too long.
  const std::vector<std::string> cases = {
      std::string(1, '\0'),
      std::string(7, '\0'),
      be64(3) + "abc" + std::string(1, '\0'),
      be64(3) + "abc" + std::string(7, '\x01'),
      be64(10) + std::string(9, 'x'),
      be64(1),
      // Lengths near the top of the range: compared with what remains, never added to the
      // position, and never allocated.
      be64(~std::uint64_t{0}) + "x",
      be64(~std::uint64_t{0} - 7) + "xxxxxxxx",
      be64(std::uint64_t{1} << 63),
  };
  for (const auto& bytes : cases) {
    auto keys = decode_segment_keys(bytes);
    // Some inputs start with the complete key "abc", but the result is still an error and that key
    // is not handed out.
    ASSERT_FALSE(keys) << test::hex(bytes);
    EXPECT_EQ(keys.error().message(), "store I/O failed: truncated segment");
  }
}

TEST(SegmentWriter, RoundTripsThroughTheDecoder) {
  // The length 300 needs two bytes (1 and 44), so a mistake in byte order on one side only would
  // be noticed.
  const std::vector<std::string> keys = {"", "a", std::string(300, 'k'), std::string(1, '\0')};
  EXPECT_EQ(decode_segment_keys(velsar::standin::encode_segment(keys)), keys);
  std::vector<BlobId> ids = {*BlobId::from_hex(kA), *BlobId::from_hex(kB)};
  EXPECT_EQ(decode_index_manifest(velsar::standin::encode_index_manifest(ids)), ids);
}

}  // namespace
}  // namespace velsar::store::snapshot
