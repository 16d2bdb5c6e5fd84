/*
 * Pins how DbRoot::decode reads a root record, and how the two root names are built. A record is
 * an optional header line, two required numbers, four root lines holding either four dashes or
 * four ids, then up to six optional lines. The required part is strict and one bad line refuses
 * the whole record, while a bad or absent optional line only gives that field its default. The
 * early tests feed hand-written texts; the last one feeds the test writer's output, so that writer
 * and decoder have to agree on the layout.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "store/root_record.hpp"
#include "testing/store_writer.hpp"

namespace velsar::store {
namespace {

// This is the default of extra_signed_2, so a record that really holds -9223372036854775808 in
// that line reads the same as one that lacks the line.
constexpr std::int64_t kMinI64 = std::numeric_limits<std::int64_t>::min();
const std::string kId(64, 'a');
// Upper-case hex digits, so that a decoder which changed the letter case of ids would be noticed.
const std::string kUpperId(64, 'B');
// The four root lines of a record without snapshot. Each ends in a line feed, so optional lines
// can be appended directly.
const std::string kDashes = "-\n-\n-\n-\n";

TEST(RootNames, AreThePrefixFollowedByTheNameUnchanged) {
  EXPECT_EQ(db_root_name("x"), "db:x");
  EXPECT_EQ(meta_root_name("x"), "meta:x");
  // The builders do not check the name: an empty one leaves the bare prefix, and slashes or colons
  // pass through.
  EXPECT_EQ(db_root_name(""), "db:");
  EXPECT_EQ(meta_root_name("a/b:c"), "meta:a/b:c");
}

TEST(ParseField, EmptyAndDashGiveTheEmptyText) {
  EXPECT_EQ(parse_field(""), "");
  EXPECT_EQ(parse_field("-"), "");
  // Only a text that is exactly one dash counts as empty; there is no trimming and no special
  // meaning for longer runs of dashes.
  EXPECT_EQ(parse_field("--"), "--");
  EXPECT_EQ(parse_field(" - "), " - ");
}

TEST(DbRootDecode, RecordsWithoutSnapshot) {
  auto with_header = DbRoot::decode("velsar-root-v2\n7\n42\n" + kDashes);
  ASSERT_TRUE(with_header);
  EXPECT_EQ(with_header->format, 2u);
  EXPECT_EQ(with_header->lead_number, 7u);
  EXPECT_EQ(with_header->basis_t, 42u);
  EXPECT_FALSE(with_header->roots);
  EXPECT_EQ(with_header->extra_text_1, "");
  EXPECT_EQ(with_header->extra_signed_1, 0);
  EXPECT_EQ(with_header->extra_text_2, "");
  EXPECT_EQ(with_header->extra_unsigned_1, 0u);
  EXPECT_EQ(with_header->extra_signed_2, kMinI64);
  EXPECT_EQ(with_header->extra_unsigned_2, 0u);

  auto without = DbRoot::decode("7\n42\n" + kDashes);
  ASSERT_TRUE(without);
  // A record without header decodes as format 1. Copying the first record and changing only the
  // format checks that the header influences nothing else.
  DbRoot expected = *with_header;
  expected.format = 1;
  EXPECT_EQ(*without, expected);
}

// Cases where only acceptance and, when accepted, the format matter.
TEST(DbRootDecode, HeadersLinesAndRequiredFields) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> format;  // none: malformed
  };
  // The numbers show the limits: the format must fit 32 bits, so 4294967295 passes and 4294967296
  // fails, and the lead number must fit 64 bits. A leading plus is allowed, a minus or a blank is
  // not. CR is dropped only in front of a line feed. Four equal ids are fine, but ids and dashes
  // cannot be mixed. Lines after the sixth optional one are ignored, yet a byte that is not UTF-8
  // refuses the record even there.
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"7\n42\n-\n-\n-\n", std::nullopt},  // three dashes
      {"7\n42\n-\n-\n-\n-", 1},            // no final line feed
      {"7\r\n42\r\n-\r\n-\r\n-\r\n-\r\n", 1},
      {"velsar-root-v\n7\n42\n" + kDashes, std::nullopt},
      {"velsar-root-v+\n7\n42\n" + kDashes, std::nullopt},
      {"velsar-root-v-1\n7\n42\n" + kDashes, std::nullopt},
      {"velsar-root-vx\n7\n42\n" + kDashes, std::nullopt},
      {"velsar-root-v4294967296\n7\n42\n" + kDashes, std::nullopt},
      {"velsar-root-v4294967295\n7\n42\n" + kDashes, 4294967295u},
      {"velsar-root-v+3\n7\n42\n" + kDashes, 3},
      {"velsar-root-v0\n7\n42\n" + kDashes, 0},
      {"velsar-root-v5\n7\n42\n" + kDashes, 5},  // decodes; the snapshot load refuses it
      {"velsar-root-v 2\n7\n42\n" + kDashes, std::nullopt},
      {"velsar-root-v2\n" + std::string(kDashes), std::nullopt},
      {"velsar-root-v2", std::nullopt},
      {"velsar-root-v2\n\n42\n" + kDashes, std::nullopt},
      {"+7\n+42\n" + kDashes, 1},
      {"-7\n42\n" + kDashes, std::nullopt},
      {"7\n-42\n" + kDashes, std::nullopt},
      {"+\n42\n" + kDashes, std::nullopt},
      {" 7\n42\n" + kDashes, std::nullopt},
      {"7\n42 \n" + kDashes, std::nullopt},
      {"18446744073709551615\n42\n" + kDashes, 1},
      {"18446744073709551616\n42\n" + kDashes, std::nullopt},
      {"7\n\n" + kDashes, std::nullopt},
      {"7\n42\n-\n-\n-\n-\r", std::nullopt},  // the last required line keeps its CR
      {"7\n42\n-\n-\n-\n" + kId + "\n", std::nullopt},
      {"7\n42\n" + kId + "\n" + kId + "\n" + kId + "\n" + kId.substr(1) + "\n", std::nullopt},
      {"7\n42\n" + kId + "\n" + kId + "\n" + kId + "\n" + kId + "\n", 1},
      {"7\n42\n" + kId + "\n" + kUpperId + "\n" + kId + "\n" + kId + "\n", 1},
      {std::string("7\n42\n") + kDashes + "\xff\n", std::nullopt},  // not UTF-8 anywhere
      {"1\n2\n" + kDashes + "a\n1\nb\n2\n3\n4\nwhatever\nand more\n", 1},
  };
  for (const auto& c : cases) {
    auto root = DbRoot::decode(c.text);
    EXPECT_EQ(root.has_value(), c.format.has_value()) << ::testing::PrintToString(c.text);
    // The format is compared only when both sides have one, so an unexpected result is reported
    // above without reading an empty optional here.
    if (root && c.format) {
      EXPECT_EQ(root->format, *c.format) << ::testing::PrintToString(c.text);
    }
  }
}

TEST(DbRootDecode, RootIdsAreKeptAsWritten) {
  auto root =
      DbRoot::decode("7\n42\n" + kUpperId + "\n" + kId + "\n" + kId + "\n" + kId + "\n");
  // Both layers are checked before the ids are read: the decoded record, and its roots, which are
  // absent when the four lines are dashes.
  ASSERT_TRUE(root && root->roots);
  EXPECT_EQ((*root->roots)[0].text(), kUpperId);
  EXPECT_EQ((*root->roots)[1].text(), kId);
}

TEST(DbRootDecode, TrailingFieldsFallBackToDefaultsAndNeverFail) {
  // The expected values stand in the order of the lines they come from: text, signed, text,
  // unsigned, signed, unsigned.
  struct Case {
    std::string trailing;  // the lines after the four root lines
    std::string text_1;
    std::int64_t signed_1;
    std::string text_2;
    std::uint64_t unsigned_1;
    std::int64_t signed_2;
    std::uint64_t unsigned_2;
  };
  // Each line falls back on its own. In the fifth case 9223372036854775808 is one above the signed
  // maximum and gives 0, but the next line is still read as "y"; -1 is no unsigned number and
  // gives 0, and -9223372036854775809 gives the minimum.
  const std::vector<Case> cases = {
      {"", "", 0, "", 0, kMinI64, 0},
      {"a\nabc\n", "a", 0, "", 0, kMinI64, 0},
      {"-\n-5\n-\n+6\n-9223372036854775808\n18446744073709551615\n", "", -5, "", 6, kMinI64,
       18446744073709551615u},
      {"x\n+9223372036854775807\ny\n1\n9223372036854775807\n2\n", "x", 9223372036854775807, "y",
       1, 9223372036854775807, 2},
      {"x\n9223372036854775808\ny\n-1\n-9223372036854775809\n18446744073709551616\n", "x", 0, "y",
       0, kMinI64, 0},
      {"x\n-\ny\n+\n \n\n", "x", 0, "y", 0, kMinI64, 0},
      {"x\r", "x\r", 0, "", 0, kMinI64, 0},   // a final CR without LF stays in a text field
      {"x\n5\r", "x", 0, "", 0, kMinI64, 0},  // and spoils a number field, which falls back
      {"x\r\n5\r\n", "x", 5, "", 0, kMinI64, 0},
  };
  for (const auto& c : cases) {
    // A header moves all later lines down by one, so both forms must give the same fields.
    for (bool header : {false, true}) {
      std::string text = std::string(header ? "velsar-root-v4\n" : "") + "7\n42\n" + kDashes +
                         c.trailing;
      auto root = DbRoot::decode(text);
      ASSERT_TRUE(root) << ::testing::PrintToString(text);
      EXPECT_EQ(root->extra_text_1, c.text_1) << ::testing::PrintToString(text);
      EXPECT_EQ(root->extra_signed_1, c.signed_1) << ::testing::PrintToString(text);
      EXPECT_EQ(root->extra_text_2, c.text_2) << ::testing::PrintToString(text);
      EXPECT_EQ(root->extra_unsigned_1, c.unsigned_1) << ::testing::PrintToString(text);
      EXPECT_EQ(root->extra_signed_2, c.signed_2) << ::testing::PrintToString(text);
      EXPECT_EQ(root->extra_unsigned_2, c.unsigned_2) << ::testing::PrintToString(text);
    }
  }
}

TEST(DbRootDecode, HeaderRecordWithBadLineNineKeepsDefault) {
  // Counted with the header, 7 and 42 are lines two and three, the dashes four to seven, "t" eight
  // and "abc" nine, which is the first signed field.
  auto root = DbRoot::decode("velsar-root-v4\n7\n42\n" + kDashes + "t\nabc\n");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->extra_signed_1, 0);
  EXPECT_EQ(root->extra_text_1, "t");
}

TEST(DbRootDecode, WriterOutputDecodesToTheSameRecord) {
  // extra_text_2 stays unset, so the writer has to produce a line that reads back as the empty
  // text without shifting the fields after it.
  DbRoot root;
  root.format = 4;
  root.lead_number = 3;
  root.basis_t = 1000;
  root.roots = std::array<BlobId, 4>{*BlobId::from_hex(kId), *BlobId::from_hex(kUpperId),
                                     *BlobId::from_hex(kId), *BlobId::from_hex(kId)};
  root.extra_text_1 = "t1";
  root.extra_signed_1 = -3;
  root.extra_unsigned_1 = 9;
  root.extra_signed_2 = 12;
  root.extra_unsigned_2 = 13;
  EXPECT_EQ(DbRoot::decode(velsar::standin::encode_root_record(root)), root);
  // Text without a header decodes as format 1, so the record must carry 1 before the comparison;
  // with 4 it could not match.
  root.format = 1;
  EXPECT_EQ(DbRoot::decode(velsar::standin::encode_root_record(root, false)), root);
  // Optional fields may be present without a snapshot: the roots must come back absent and the
  // other fields unchanged.
  root.roots.reset();
  EXPECT_EQ(DbRoot::decode(velsar::standin::encode_root_record(root, false)), root);
}

}  // namespace
}  // namespace velsar::store
