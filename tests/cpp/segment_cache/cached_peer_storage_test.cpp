// The caching layer over a real file-system store: blobs through the cache, roots always from
// the store.
#include "peer/cached_peer_storage.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "store/fs_store.hpp"
#include "tests/cpp/segment_cache/cache_fixture.hpp"

namespace velsar::store::test {
namespace {

// A file-system store with the caching layer on top, each in its own temporary directory. Members
// are destroyed in reverse order, so the layer lets go of both directories before they are
// removed.
struct Stack {
  TempDir store_dir;
  CacheDir cache_dir;
  std::shared_ptr<peer::CachedPeerStorage> storage;

  // The memory budget defaults to 1 MiB, the same as the disk capacity.
  explicit Stack(std::uint64_t memory = 1 << 20) {
    auto fs_store = FsStore::open(store_dir.path());
    EXPECT_TRUE(fs_store.has_value());
    auto inner = std::make_shared<peer::DiscoveredPeerStorage>(
        DiscoveredStore(DiscoveredStore::Filesystem{std::move(*fs_store)}));
    storage = std::make_shared<peer::CachedPeerStorage>(cache_dir.open(1 << 20, memory), inner);
  }
  // Writes straight into the store's directory, behind the layer's back, under the digest of the
  // bytes so that the store's own check passes.
  void put_blob(const std::string& bytes) {
    write_file(store_dir.path() / "blobs" / std::string(digest(bytes).text()), bytes);
  }
  void put_root(const std::string& name, const std::string& bytes) {
    write_file(store_dir.path() / "roots" / name, bytes);
  }
};

TEST(CachedPeerStorage, BlobsComeThroughTheCache) {
  Stack stack;
  const std::string a = blob(1, 300);
  stack.put_blob(a);
  auto first = block_on(stack.storage->get_blob(digest(a)));
  // Two levels are checked: the outer one is success or error, the inner one whether the blob
  // exists.
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, a);
  // Gone from the store, still served by the cache.
  fs::remove(stack.store_dir.path() / "blobs" / std::string(digest(a).text()));
  auto second = block_on(stack.storage->get_blob(digest(a)));
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(**second, a);
  // Two reads cost one load: the first went to the store, the second was answered from memory,
  // which needs the nonzero memory budget of the stack.
  EXPECT_EQ(get(stack.storage->cache().metrics()->origin_loads), 1u);
  EXPECT_EQ(get(stack.storage->cache().metrics()->memory_hits), 1u);
}

TEST(CachedPeerStorage, AbsenceAndErrorsPassUnchanged) {
  Stack stack;
  auto absent = block_on(stack.storage->get_blob(digest("nothing")));
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
  // Bytes under a wrong name fail the store's own digest check.
  const BlobId named = digest("the real content");
  // put_blob can't be used here, since it would name the file after its actual content.
  write_file(stack.store_dir.path() / "blobs" / std::string(named.text()), "other content");
  auto wrong = block_on(stack.storage->get_blob(named));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error(), StoreError::digest_mismatch(named));
  // Neither the missing blob nor the mismatched one left an entry on disk.
  EXPECT_TRUE(stack.storage->cache().disk_entries().empty());
}

TEST(CachedPeerStorage, RootsAreNeverCached) {
  Stack stack;
  stack.put_root("db:test", "first");
  auto first = block_on(stack.storage->get_peer_root("db:test"));
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, "first");
  // Overwrites the same name, so a root kept from the first read would show up as "first" below.
  stack.put_root("db:test", "second");
  auto second = block_on(stack.storage->get_peer_root("db:test"));
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(**second, "second");
  auto refused = block_on(stack.storage->get_peer_root("a/b"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), StoreError::invalid_root_name("a/b"));
}

TEST(CachedPeerStorage, DroppingTheLayerReleasesTheDirectory) {
  Stack stack;
  const fs::path dir = stack.cache_dir.path();
  // The layer still holds the directory, and a second open is refused even within the same
  // process.
  EXPECT_FALSE(SegmentCache::open({dir, 1000, 0}).has_value());
  // Drops the last owner of the layer and with it the cache; the directory itself stays until the
  // stack is destroyed.
  stack.storage.reset();
  EXPECT_TRUE(SegmentCache::open({dir, 1000, 0}).has_value());
}

// The release signal is sent only once the directory is free and its index written, and a
// watcher does not keep the layer alive.
TEST(CachedPeerStorage, TheReleaseSignalFollowsTheIndexAndTheLock) {
  Stack stack;
  const fs::path dir = stack.cache_dir.path();
  runtime::Watch<bool> released = stack.storage->released();
  EXPECT_FALSE(released.get());
  // Both stay empty if the watcher returns early at its ASSERT, which leaves only the lambda, so
  // the comparisons with true at the end then fail.
  std::optional<bool> free_when_sent;
  std::optional<bool> indexed_when_sent;
  std::thread watcher([&] {
    // The watcher observes the directory at the moment the signal arrives.
    auto seen = block_on(released.changed(0));
    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->value);
    indexed_when_sent = fs::exists(dir / "index");
    free_when_sent = SegmentCache::open({dir, 1000, 0}).has_value();
  });
  // With the old index gone, the one the watcher finds must have been written while the layer was
  // closing.
  fs::remove(dir / "index");
  // Shows that the reset below dropped the last reference although the watch is still in use.
  std::weak_ptr<peer::CachedPeerStorage> weak = stack.storage;
  stack.storage.reset();
  // Joining first makes the watcher's plain, unlocked writes visible to the checks that follow.
  watcher.join();
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(released.get());
  EXPECT_EQ(indexed_when_sent, true);
  EXPECT_EQ(free_when_sent, true);
}

}  // namespace
}  // namespace velsar::store::test
