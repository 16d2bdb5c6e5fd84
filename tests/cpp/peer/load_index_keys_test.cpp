/*
 * Checks how an index is read back from a file-system store as one flat list of keys. Each test
 * writes blobs or roots through the fixture's writer and reads them through its storage, which
 * works on the same temporary directory. The root blob may be a manifest naming child segments or
 * a single segment, and both go through load_index_keys. Failures are compared by their full
 * message text, so a change of wording in the store or segment code shows up here. The last test
 * goes the whole way from published datoms to keys and back to datoms.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/datom.hpp"
#include "peer/peer_storage.hpp"
#include "peer/segment.hpp"
#include "store/digest.hpp"
#include "store/discovery.hpp"
#include "store/snapshot.hpp"
#include "testing/store_writer.hpp"
#include "tests/cpp/support/block_on.hpp"
#include "tests/cpp/support/temp_dir.hpp"

namespace velsar::peer {
namespace {

using store::BlobId;
using store::StoreError;
using runtime::support::block_on;
namespace wt = velsar::standin;

// block_on needs a default-constructible result, so the opened store travels in an optional.
asio::awaitable<std::optional<std::expected<store::DiscoveredStore, StoreError>>> open_boxed(
    store::DiscoveredStoreSpec spec) {
  co_return co_await spec.open_existing();
}

// A temporary file-system store opened as the binding opens it: discovered, then wrapped.
struct Fixture {
  // The directory must stay the first member: the writer and the storage are initialized from its
  // path, and members are destroyed in reverse order, so it also outlives both.
  store::test::TempDir dir;
  wt::FsStoreWriter writer = *wt::FsStoreWriter::create(dir.path());
  std::shared_ptr<const PeerStorage> storage = std::make_shared<DiscoveredPeerStorage>(**block_on(
      open_boxed(store::DiscoveredStoreSpec{store::DiscoveredStoreSpec::Filesystem{dir.path()}})));
};

// Entity and value are the same number, so keys from different ranges never coincide: keys_of(10,
// 2) yields the keys of entities 10 and 11.
std::vector<std::string> keys_of(int first, int count) {
  std::vector<core::Datom> datoms;
  for (int i = first; i < first + count; ++i) {
    datoms.push_back({static_cast<core::EntityId>(i), 10, core::Value::of_long(i),
                      core::tx_entity_id(1), true});
  }
  return wt::sorted_index_keys(datoms, core::Index::Eavt);
}

TEST(LoadIndexKeys, ManifestChildrenInOrderOrASingleSegment) {
  Fixture f;
  const auto a = keys_of(1, 3), b = keys_of(10, 2);
  const BlobId seg_a = *f.writer.put_blob(wt::encode_segment(a));
  const BlobId seg_b = *f.writer.put_blob(wt::encode_segment(b));
  const std::vector<BlobId> order = {seg_b, seg_a, seg_b};  // order kept, repeats read again
  const BlobId manifest = *f.writer.put_blob(wt::encode_index_manifest(order));
  const BlobId empty_manifest = *f.writer.put_blob(wt::encode_index_manifest({}));
  // A blob of no bytes has no manifest magic, so it is read as a segment, and a segment without
  // keys is valid.
  const BlobId empty_segment = *f.writer.put_blob("");

  // Two keys of b, three of a, then two of b again make seven. The result is not in key order, so
  // a loader that sorted or removed duplicates would fail here.
  std::vector<std::string> expected = b;
  expected.insert(expected.end(), a.begin(), a.end());
  expected.insert(expected.end(), b.begin(), b.end());
  EXPECT_EQ(*block_on(load_index_keys(*f.storage, manifest)), expected);
  EXPECT_EQ(*block_on(load_index_keys(*f.storage, seg_a)), a);
  EXPECT_TRUE(block_on(load_index_keys(*f.storage, empty_manifest))->empty());
  EXPECT_TRUE(block_on(load_index_keys(*f.storage, empty_segment))->empty());
}

TEST(LoadIndexKeys, FailuresEndTheReadWithTheirErrors) {
  Fixture f;
  const BlobId seg = *f.writer.put_blob(wt::encode_segment(keys_of(1, 2)));
  const BlobId absent = store::digest("never written");
  // put_blob files the bytes under their own digest, so this blob passes the digest check and
  // fails only when the segment is decoded.
  const BlobId truncated = *f.writer.put_blob(wt::encode_segment(keys_of(1, 1)) + "xyz");
  const BlobId corrupt = store::digest("claimed");
  // Files the bytes under an id computed from other content, which put_blob cannot do; reading it
  // has to fail on the digest comparison.
  ASSERT_TRUE(f.writer.put_blob_file(corrupt.text(), "other bytes"));
  std::string upper(seg.text());
  // std::toupper is undefined for negative values, hence the cast to unsigned char. The id still
  // parses, but names a different file from the lower-case one.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const BlobId upper_seg = *BlobId::from_hex(upper);

  struct Case {
    const char* what;
    std::string root_bytes;  // written as the root blob; empty: the root is `absent`
    std::string message;
  };
  const std::string magic(store::snapshot::kIndexManifestMagic);
  const std::vector<Case> cases = {
      {"absent root", "", "reachable blob is missing: " + std::string(absent.text())},
      {"second child absent", wt::encode_index_manifest(std::vector<BlobId>{seg, absent}),
       "reachable blob is missing: " + std::string(absent.text())},
      {"upper-case child id is looked up as written",
       wt::encode_index_manifest(std::vector<BlobId>{upper_seg}),
       "reachable blob is missing: " + upper},
      {"truncated child", wt::encode_index_manifest(std::vector<BlobId>{seg, truncated}),
       "store I/O failed: truncated segment"},
      {"child of other bytes", wt::encode_index_manifest(std::vector<BlobId>{corrupt, seg}),
       "blob content did not match digest " + std::string(corrupt.text())},
      {"magic then garbage", magic + "x\n", "store I/O failed: malformed index manifest: missing magic"},
      {"blank line", magic + "\n" + std::string(seg.text()) + "\n\n",
       "store I/O failed: malformed index manifest: invalid child id"},
      {"stray bytes after the last key", wt::encode_segment(keys_of(1, 1)) + "\x01\x02",
       "store I/O failed: truncated segment"},
  };
  for (const auto& c : cases) {
    // An empty string selects the absent id, so this table cannot express an empty root blob; the
    // test above covers that one.
    BlobId root = c.root_bytes.empty() ? absent : *f.writer.put_blob(c.root_bytes);
    auto got = block_on(load_index_keys(*f.storage, root));
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().message(), c.message) << c.what;
  }
}

TEST(DiscoveredPeerStorage, PassesRootsThroughByteForByte) {
  Fixture f;
  // The explicit length of 5 keeps the embedded NUL and the byte after it; built from the literal
  // alone, the string would stop after three bytes.
  const std::string bytes("7\r\n\0\xff", 5);
  ASSERT_TRUE(f.writer.put_root("db:x", bytes));
  EXPECT_EQ(*block_on(f.storage->get_peer_root("db:x")), std::optional<std::string>(bytes));
  // A root that does not exist is a successful read holding nullopt, while a name the store does
  // not accept is an error.
  EXPECT_EQ(*block_on(f.storage->get_peer_root("db:y")), std::nullopt);
  EXPECT_EQ(block_on(f.storage->get_peer_root("a/b")).error().message(),
            "invalid root name \"a/b\"");
}

TEST(LoadIndexKeys, PublishedSnapshotLoadsToTheSameDatoms) {
  Fixture f;
  std::vector<core::Datom> datoms;
  // Entities ascend from 1 to 300, which is already EAVT order, so the loaded datoms can be
  // compared with the input position by position.
  for (core::EntityId e = 1; e <= 300; ++e) {
    datoms.push_back({e, 10, core::Value::of_str("v" + std::to_string(e)), core::tx_entity_id(2),
                      true});
  }
  wt::PublishOptions options;
  // Far fewer keys per segment than the 300 datoms, so the index has to spread over several
  // segments behind a manifest.
  options.keys_per_segment = 64;
  auto published = wt::publish_snapshot(f.writer, "db", datoms, 2, "", options);
  ASSERT_TRUE(published);
  // The first root is the EAVT one, which the comparison with `eavt_keys` depends on.
  auto keys = block_on(load_index_keys(*f.storage, (*published->root.roots)[0]));
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys, published->eavt_keys);
  auto loaded = datoms_from_eavt_keys(*keys);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->size(), datoms.size());
  for (std::size_t i = 0; i < loaded->size(); ++i) EXPECT_EQ((*loaded)[i], datoms[i]) << i;
}

}  // namespace
}  // namespace velsar::peer
