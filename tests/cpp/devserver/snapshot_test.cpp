// Snapshots the stand-in publishes into a file-system store, read back through the store's own
// readers and decoders: one at start, one after every commit, held back with the reports.
#include <algorithm>

#include <gtest/gtest.h>

#include "core/index.hpp"
#include "store/fs_store.hpp"
#include "store/root_record.hpp"
#include "store/snapshot.hpp"
#include "tests/cpp/devserver/fixture.hpp"
#include "tests/cpp/support/temp_dir.hpp"

namespace velsar::standin::devserver_test {
namespace {

// Keyword values in `datoms` are interned numbers that mean something only through
// `metadata.interner`, so the two have to be kept from the same read.
struct ReadSnapshot {
  std::uint64_t basis_t = 0;
  std::vector<core::Datom> datoms;  // in EAVT order
  protocol::DecodedMetadata metadata;
};

// Reads the published snapshot of `database` as the snapshot load does.
std::optional<ReadSnapshot> read_snapshot(const std::filesystem::path& root, std::string_view database) {
  // A failed read and a root that is not there both come back as nullopt, so each caller checks
  // for a value before using the result.
  auto record_bytes = store::FsStore::read_root(root, store::db_root_name(database));
  if (!record_bytes || !*record_bytes) return std::nullopt;
  auto record = store::DbRoot::decode(**record_bytes);
  // A record can decode and still carry no index roots. That fails the test and ends the read
  // here, because the index lookup below needs them.
  EXPECT_TRUE(record && record->roots);
  if (!record || !record->roots) return std::nullopt;
  ReadSnapshot out;
  out.basis_t = record->basis_t;
  // The metadata lives under a root name of its own, apart from the database record, so it is a
  // second read.
  auto meta = store::FsStore::read_root(root, store::meta_root_name(database));
  EXPECT_TRUE(meta && *meta);
  auto metadata = protocol::decode_metadata(**meta);
  EXPECT_TRUE(metadata);
  out.metadata = std::move(*metadata);
  // Entry 0 of the roots is the EAVT index; the keys found under it are decoded as EAVT keys at
  // the end.
  auto root_blob = store::FsStore::read_blob(root, (*record->roots)[0]);
  EXPECT_TRUE(root_blob && *root_blob);
  std::vector<std::string> keys;
  // The root blob has two shapes. A manifest lists child segments, whose keys are joined in
  // manifest order; otherwise the blob is itself the one segment. Nothing is sorted here, so
  // comparing the result with a sorted list also checks the stored order.
  if (store::snapshot::is_index_manifest(**root_blob)) {
    auto children = store::snapshot::decode_index_manifest(**root_blob);
    EXPECT_TRUE(children);
    for (const auto& child : *children) {
      auto segment = store::snapshot::decode_segment_keys(**store::FsStore::read_blob(root, child));
      keys.insert(keys.end(), segment->begin(), segment->end());
    }
  } else {
    keys = *store::snapshot::decode_segment_keys(**root_blob);
  }
  // A key holds the whole datom, so no other blob is needed to rebuild it.
  for (const std::string& k : keys) out.datoms.push_back(*core::Datom::from_key(core::Index::Eavt, k));
  return out;
}

// Sorts by the encoded EAVT key, the same key the segments store, so that a log in commit order
// can be compared with a snapshot in index order. The argument is a copy, which leaves the
// caller's list as it was.
std::vector<core::Datom> eavt_sorted(std::vector<core::Datom> datoms) {
  std::sort(datoms.begin(), datoms.end(), [](const core::Datom& a, const core::Datom& b) {
    return a.key(core::Index::Eavt) < b.key(core::Index::Eavt);
  });
  return datoms;
}

// Starts the server with a store directory in SetUp, before the test body runs, because the first
// snapshot is published at start. The tests read from the "store" directory below `dir`.
class SnapshotTest : public DevServerFixture {
 protected:
  void SetUp() override {
    StandInOptions o = default_options();
    o.store_dir = dir.path();
    start(o);
  }
  store::test::TempDir dir;
};

TEST_F(SnapshotTest, AnEmptySnapshotIsPublishedAtStart) {
  auto snap = read_snapshot(dir.path() / "store", "db");
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->basis_t, 0u);
  EXPECT_TRUE(snap->datoms.empty());
  // The built-in idents come with the metadata and not as datoms, so they are there even at basis
  // 0 with an empty datom list.
  EXPECT_TRUE(snap->metadata.idents.entid(core::Keyword::parse("db/ident")));
}

// After each commit the snapshot holds the whole log with the naming its keyword values need,
// and a database value built from it equals the transactor's.
TEST_F(SnapshotTest, EachCommitPublishesTheLog) {
  define_people();
  auto r = ok(vec({edn_map({{kw("db/id"), str("a")}, {kw("person/name"), str("Al")},
                            {kw("person/tag"), vec({kw("t/x"), kw("t/y")})}})}));
  auto a = tempids(r)["a"];
  // The name holds one value, so this retracts "Al" and asserts "Alf". The snapshot has to keep
  // both changes as well as the first assertion.
  ok(vec({vec({kw("db/add"), lng(a), kw("person/name"), str("Alf")})}));
  auto snap = read_snapshot(dir.path() / "store", "db");
  ASSERT_TRUE(snap);
  // The definitions are transaction 1, the new entity 2 and the new name 3.
  EXPECT_EQ(snap->basis_t, 3u);
  EXPECT_EQ(snap->datoms, eavt_sorted(transactor->log_datoms()));
  // The database is built from what was read back alone, so a gap in the published schema, idents
  // or interner shows up in the comparisons with the live one.
  db::Db loaded = db::Db::from_current_snapshot(snap->basis_t, snap->metadata.schema,
                                                snap->metadata.idents,
                                                snap->metadata.interner, snap->datoms);
  db::Db live = transactor->db();
  EXPECT_EQ(loaded.stats(), live.stats());
  EXPECT_EQ(loaded.schema(), live.schema());
  auto name = *live.idents().entid(core::Keyword::parse("person/name"));
  auto tag = *live.idents().entid(core::Keyword::parse("person/tag"));
  EXPECT_EQ(loaded.values(a, name), std::vector{core::Value::of_str("Alf")});
  auto tags = loaded.values(a, tag);
  ASSERT_EQ(tags.size(), 2u);
  // The value is resolved through the snapshot's interner and not the live one, which shows that
  // the published names fit the published datoms.
  EXPECT_EQ(*snap->metadata.interner.resolve(tags[0].as_keyword()), core::Keyword::parse("t/x"));
}

TEST_F(SnapshotTest, HeldReportsHoldTheSnapshotBack) {
  // An empty transaction still commits and moves the basis on by one, so it is enough to tell
  // snapshots apart: 1 is published, then 2 commits while reports are held.
  ok(vec({}));
  transactor->hold_reports();
  ok(vec({}));
  EXPECT_EQ(read_snapshot(dir.path() / "store", "db")->basis_t, 1u);
  // A snapshot on request shows the published basis too.
  ASSERT_TRUE(transactor->publish_snapshot());
  // The request succeeds while reports are held, but it must not reveal transaction 2 ahead of its
  // report.
  EXPECT_EQ(read_snapshot(dir.path() / "store", "db")->basis_t, 1u);
  transactor->release_reports();
  // The read follows with no wait, so the release must have published by the time it returns.
  EXPECT_EQ(read_snapshot(dir.path() / "store", "db")->basis_t, 2u);
  EXPECT_EQ(transactor->last_publish_error(), "");
}

TEST_F(SnapshotTest, StorageInfoNamesTheStoreDirectory) {
  v1::GetStorageInfoRequest request;
  request.set_database("db");
  v1::GetStorageInfoResponse info;
  grpc::ClientContext ctx;
  guard(ctx);
  ASSERT_TRUE(catalog->GetStorageInfo(&ctx, request, &info).ok());
  ASSERT_TRUE(info.storage().has_filesystem());
  // The reply names the configured directory itself, not the "store" directory below it that the
  // other tests read.
  EXPECT_EQ(info.storage().filesystem().data_dir(), dir.path().string());
}

// Uses the base fixture because SnapshotTest would configure a store. The refusal comes back as an
// error value with its text.
TEST_F(DevServerFixture, SnapshotOnRequestNeedsAStore) {
  start();
  auto r = transactor->publish_snapshot();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no store is configured");
}

}  // namespace
}  // namespace velsar::standin::devserver_test
