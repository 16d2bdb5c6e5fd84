/*
 * Checks the awaitable reads of a filesystem store and the opening of a store from a discovered
 * spec. A separate writer plants blobs and roots in a temporary directory, and the store under
 * test opens the same directory. block_on or a future then carries each result back to the test
 * thread, where absence, damage and refusal must stay distinguishable.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>


#include "store/digest.hpp"
#include "store/discovery.hpp"
#include "store/fs_store.hpp"
#include "testing/store_writer.hpp"
#include "tests/cpp/support/block_on.hpp"
#include "tests/cpp/support/temp_dir.hpp"

namespace velsar::store {
namespace {

namespace fs = std::filesystem;
using runtime::support::block_on;
using test::TempDir;

// block_on needs a default-constructible result; a DiscoveredStore has none, so the result
// travels in an optional.
asio::awaitable<std::optional<std::expected<DiscoveredStore, StoreError>>> open_boxed(
    DiscoveredStoreSpec spec) {
  // The spec is taken by value so that it lives in this coroutine's frame while the inner open is
  // suspended.
  co_return co_await spec.open_existing();
}
// open_boxed fills the optional whenever it returns, so the dereference is sound; a failed open
// shows up as the error of the inner expected.
std::expected<DiscoveredStore, StoreError> open_existing(DiscoveredStoreSpec spec) {
  return *block_on(open_boxed(std::move(spec)));
}

TEST(FsStoreGet, ReadsOnTheBlockingPoolWithTheSameOutcomesAsTheFileReads) {
  TempDir dir;
  auto writer = velsar::standin::FsStoreWriter::create(dir.path());
  ASSERT_TRUE(writer);
  auto store = FsStore::open(dir.path());
  ASSERT_TRUE(store);
  const BlobId id = *writer->put_blob("content");
  // Files the wrong bytes under the digest of "x", so that reading this id has to fail its content
  // check.
  ASSERT_TRUE(writer->put_blob_file(digest("x").text(), "not x"));
  ASSERT_TRUE(writer->put_root("db:x", "root bytes"));

  EXPECT_EQ(*block_on(store->get(id)), std::optional<std::string>("content"));
  // An absent blob or root is a successful read that holds nullopt; errors are kept for damaged
  // content and invalid names.
  EXPECT_EQ(*block_on(store->get(digest("absent"))), std::nullopt);
  EXPECT_EQ(block_on(store->get(digest("x"))).error(), StoreError::digest_mismatch(digest("x")));
  EXPECT_EQ(*block_on(store->get_root("db:x")), std::optional<std::string>("root bytes"));
  EXPECT_EQ(*block_on(store->get_root("db:y")), std::nullopt);
  EXPECT_EQ(block_on(store->get_root("..")).error(), StoreError::invalid_root_name(".."));
}


TEST(FsStoreGet, ConcurrentReadsOfOneStoreAllComplete) {
  TempDir dir;
  auto writer = velsar::standin::FsStoreWriter::create(dir.path());
  auto store = FsStore::open(dir.path());
  ASSERT_TRUE(writer && store);
  std::vector<BlobId> ids;
  std::vector<std::string> contents;
  for (int i = 0; i < 64; ++i) {
    // Lengths run from 6 bytes to 63007 and differ for each blob, so a result delivered to the
    // wrong read cannot pass.
    contents.push_back("blob " + std::to_string(i) + std::string(static_cast<std::size_t>(i) * 1000, 'z'));
    ids.push_back(*writer->put_blob(contents.back()));
  }
  // All 64 reads are started before the first result is awaited, which lets them overlap. Results
  // are then collected in the order of ids, whatever order they finish in.
  std::vector<std::future<ReadResult>> reads;
  for (const auto& id : ids) {
    reads.push_back(runtime::support::spawn_future(runtime::executor(), store->get(id)));
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto got = reads[i].get();
    ASSERT_TRUE(got && *got) << i;
    EXPECT_EQ(**got, contents[i]);
  }
}

TEST(DiscoveredStoreSpecOpenExisting, OpensFilesystemAndRefusesTheRest) {
  TempDir dir;
  const fs::path root = dir.path() / "store";
  ASSERT_TRUE(velsar::standin::FsStoreWriter::create(root));
  auto writer = *velsar::standin::FsStoreWriter::create(root);
  ASSERT_TRUE(writer.put_root("db:x", "x"));

  auto opened = open_existing(DiscoveredStoreSpec{DiscoveredStoreSpec::Filesystem{root}});
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(*block_on(opened->get_root("db:x")), std::optional<std::string>("x"));

  const fs::path missing = dir.path() / "elsewhere";
  auto unreachable =
      open_existing(DiscoveredStoreSpec{DiscoveredStoreSpec::Filesystem{missing}});
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().message(), "the transactor's local storage at " +
                                               missing.string() +
                                               " is not reachable from this process");
  // Opening an existing store must not create the directory it failed to find.
  EXPECT_FALSE(fs::exists(missing));

  auto postgres = open_existing(
      DiscoveredStoreSpec{DiscoveredStoreSpec::Postgres{"host=db password=hunter2"}});
  ASSERT_FALSE(postgres);
  // The string names no database, so it is refused before any connection is tried.
  EXPECT_EQ(postgres.error().kind(), StoreError::Kind::PoolConfig);
  // The error text must not repeat the password from the connection string.
  EXPECT_EQ(postgres.error().message().find("hunter2"), std::string::npos);

  // With no reason supplied, the message falls back to the same text as kNoBackendRefusal, behind
  // the store I/O prefix.
  auto refused = open_existing(
      DiscoveredStoreSpec{DiscoveredStoreSpec::Unsupported{std::nullopt}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "store I/O failed: transactor returned no direct-storage backend");
}

}  // namespace
}  // namespace velsar::store
