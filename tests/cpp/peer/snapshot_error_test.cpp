/*
 * Builds one error through each SnapshotError factory and checks its kind, numeric value and full
 * text, including the escaped quote in a database name. It then checks that the wrapped store
 * error is exposed for the store case and is null for the codec case.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peer/snapshot_error.hpp"

namespace velsar::peer {
namespace {

TEST(SnapshotError, EveryCasePrintsItsText) {
  using K = SnapshotError::Kind;
  struct Case {
    SnapshotError error;
    K kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {SnapshotError::store(store::StoreError::io(store::IoError::other("truncated segment"))),
       K::Store, "store I/O failed: truncated segment"},
      {SnapshotError::codec(protocol::CodecError::unknown_tag(0x7f)), K::Codec,
       "unknown wire tag 0x7f"},
      {SnapshotError::decode(core::DecodeError::truncated()), K::Decode,
       "truncated sortable value"},
      {SnapshotError::malformed_root("sh\"op"), K::MalformedRoot,
       "malformed published root for database \"sh\\\"op\""},
      {SnapshotError::format_too_new(5), K::FormatTooNew,
       "storage format 5 is newer than supported format 4"},
      {SnapshotError::missing_metadata_root("shop"), K::MissingMetadataRoot,
       "published snapshot for database \"shop\" has no metadata root"},
  };
  int index = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    // The table follows the enumerators' order, so the row number is the expected value: Store is
    // 0, MissingMetadataRoot is 5. A reordered row or enumerator fails here.
    EXPECT_EQ(static_cast<int>(c.kind), index++);
    EXPECT_EQ(c.error.message(), c.text);
  }
  ASSERT_NE(cases[0].error.store_error(), nullptr);
  EXPECT_EQ(cases[0].error.store_error()->kind(), store::StoreError::Kind::Io);
  EXPECT_EQ(cases[1].error.store_error(), nullptr);
}

}  // namespace
}  // namespace velsar::peer
