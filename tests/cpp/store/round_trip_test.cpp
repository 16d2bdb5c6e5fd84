/*
 * Publishes databases into a temporary directory with the test writer and reads them back through
 * FsStore and the decoders. The walk goes from the root name to the record, from the record to the
 * first of its four index roots, and from there to one segment or through a manifest to several.
 * The keys found are compared with the writer's own list and then decoded into datoms. The last
 * test takes the same walk for a database without datoms.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/datom.hpp"
#include "store/fs_store.hpp"
#include "store/root_record.hpp"
#include "store/snapshot.hpp"
#include "testing/store_writer.hpp"
#include "tests/cpp/support/temp_dir.hpp"

namespace velsar::store {
namespace {

using core::Datom;
using core::Index;
using core::Value;

// Gives 240 datoms, six for each of 40 entities, with a different value type or length in each of
// the six. The last flag is false on attribute 12 for every third entity, so both of its states
// pass through the keys.
std::vector<Datom> sample_datoms() {
  std::vector<Datom> out;
  const auto tx = core::tx_entity_id(5);
  for (core::EntityId e = 1; e <= 40; ++e) {
    // Runs from -19 for entity 1 to 20 for entity 40, so negative numbers, zero and positive
    // numbers are all encoded.
    out.push_back({e, 10, Value::of_long(static_cast<std::int64_t>(e) - 20), tx, true});
    out.push_back({e, 11, Value::of_str("name " + std::to_string(e)), tx, true});
    // The explicit length 3 is needed because the bytes begin with a zero, where a plain C string
    // would end.
    out.push_back({e, 12, Value::of_bytes(std::string("\0\xff\0", 3)), tx, e % 3 != 0});
    out.push_back({e, 13, Value::of_double(e * 0.5), core::tx_entity_id(6), true});
    out.push_back({e, 14, Value::of_ref(e + 1), tx, true});
    out.push_back({e, 15, Value::of_str(std::string(100, 'x') + std::to_string(e)), tx, true});
  }
  return out;
}

// Reads the EAVT keys of the database's published snapshot through the store's reads and the
// decoders, as the snapshot load does.
std::vector<std::string> read_eavt_keys(const std::filesystem::path& root, std::string_view db,
                                        DbRoot* record_out) {
  auto record_bytes = FsStore::read_root(root, db_root_name(db));
  EXPECT_TRUE(record_bytes && *record_bytes);
  auto record = DbRoot::decode(**record_bytes);
  EXPECT_TRUE(record && record->roots);
  *record_out = *record;
  const BlobId& index_root = (*record->roots)[0];
  auto root_blob = FsStore::read_blob(root, index_root);
  EXPECT_TRUE(root_blob && *root_blob);
  std::vector<std::string> keys;
  // A blob without the manifest magic is itself the only segment, so its keys are the whole index.
  if (!snapshot::is_index_manifest(**root_blob)) return *snapshot::decode_segment_keys(**root_blob);
  auto children = snapshot::decode_index_manifest(**root_blob);
  EXPECT_TRUE(children);
  for (const auto& child : *children) {
    auto bytes = FsStore::read_blob(root, child);
    EXPECT_TRUE(bytes && *bytes);
    auto segment = snapshot::decode_segment_keys(**bytes);
    EXPECT_TRUE(segment);
    // Keys are appended in manifest order and not sorted, so children listed in the wrong order
    // would show up in the caller's comparison.
    keys.insert(keys.end(), segment->begin(), segment->end());
  }
  return keys;
}

TEST(PublishedSnapshot, ReadsBackKeyForKeyAndDatomForDatom) {
  const auto datoms = sample_datoms();
  std::vector<Datom> eavt_order = datoms;
  // Datoms are compared by position below, so the expected list has to be in index order first.
  std::sort(eavt_order.begin(), eavt_order.end(), [](const Datom& a, const Datom& b) {
    return a.key(Index::Eavt) < b.key(Index::Eavt);
  });
  // Segment sizes: one blob without manifest, one key a segment, uneven cuts, one segment.
  for (std::size_t per_segment : {std::size_t{0}, std::size_t{1}, std::size_t{7},
                                  datoms.size()}) {
    // A fresh directory for each size, so a blob left by an earlier pass cannot satisfy a read.
    test::TempDir dir;
    auto writer = velsar::standin::FsStoreWriter::create(dir.path());
    ASSERT_TRUE(writer);
    velsar::standin::PublishOptions options;
    // 240 is no multiple of 7 (34 times 7 is 238), so that size cannot fill all segments.
    options.keys_per_segment = per_segment;
    auto published = velsar::standin::publish_snapshot(*writer, "shop", datoms, 77, "meta bytes",
                                                       options);
    ASSERT_TRUE(published) << published.error().message();

    DbRoot record;
    const auto keys = read_eavt_keys(dir.path(), "shop", &record);
    EXPECT_EQ(record, published->root);
    EXPECT_EQ(record.basis_t, 77u);
    EXPECT_EQ(record.format, 4u);
    EXPECT_EQ(keys, published->eavt_keys) << per_segment;
    ASSERT_EQ(keys.size(), eavt_order.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
      auto datom = Datom::from_key(Index::Eavt, keys[i]);
      ASSERT_TRUE(datom) << i;
      EXPECT_EQ(*datom, eavt_order[i]) << i;
    }
    EXPECT_EQ(*FsStore::read_root(dir.path(), meta_root_name("shop")),
              std::optional<std::string>("meta bytes"));
    // The other three roots name the other indexes, each holding every datom.
    for (int i = 1; i < 4; ++i) {
      // Only the ids and the presence of the blobs are checked here; the keys are compared for the
      // first index alone.
      EXPECT_NE((*record.roots)[i], (*record.roots)[0]);
      EXPECT_TRUE(*FsStore::read_blob(dir.path(), (*record.roots)[i]));
    }
  }
}

TEST(PublishedSnapshot, EmptyDatabasePublishesEmptyIndexes) {
  test::TempDir dir;
  auto writer = velsar::standin::FsStoreWriter::create(dir.path());
  ASSERT_TRUE(writer);
  // Both sizes publish under the same name in one directory, so the second pass publishes over an
  // existing root. The reader also expects the record to have roots, so an empty database still
  // needs its index blobs.
  for (std::size_t per_segment : {std::size_t{0}, std::size_t{16}}) {
    auto published = velsar::standin::publish_snapshot(*writer, "empty", {}, 0, "",
                                                       {.keys_per_segment = per_segment});
    ASSERT_TRUE(published);
    DbRoot record;
    EXPECT_TRUE(read_eavt_keys(dir.path(), "empty", &record).empty());
  }
}

}  // namespace
}  // namespace velsar::store
