/*
 * Checks how a ConnectConfig is put together: the defaults it starts with, and how with_storage
 * and with_storage_cache swap the storage it holds. The storage tests pass PeerStorage pointers
 * that are null yet share ownership of a counted int, so use_count shows which config or wrapper
 * still keeps a store alive. with_storage gives back a config directly, while with_storage_cache
 * gives either a config or the cache's open error, so its result has to be checked before it is
 * read.
 */
#include "peer/connect_config.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "peer/cached_peer_storage.hpp"
#include "tests/cpp/support/temp_dir.hpp"

namespace velsar::peer {
namespace {

using namespace std::chrono_literals;

TEST(ConnectConfig, CreateHasOneEndpointAndTheDefaults) {
  const ConnectConfig config = ConnectConfig::create("http://127.0.0.1:1", "db");
  EXPECT_EQ(config.endpoints, std::vector<std::string>{"http://127.0.0.1:1"});
  EXPECT_EQ(config.database, "db");
  EXPECT_FALSE(config.token.has_value());
  EXPECT_FALSE(config.tls.has_value());
  EXPECT_EQ(config.initial_backoff, 100ms);
  EXPECT_EQ(config.max_backoff, 5s);
  EXPECT_EQ(config.transact_timeout, 30s);
  EXPECT_FALSE(config.heartbeat_timeout.has_value());
  EXPECT_EQ(config.storage, nullptr);
  EXPECT_EQ(config.keyring, nullptr);
}

TEST(ConnectConfig, EmptyEndpointListCanBeBuilt) {
  ConnectConfig config;
  EXPECT_TRUE(config.endpoints.empty());
  EXPECT_EQ(config.initial_backoff, 100ms);
}

// Storage is held by shared reference only; an aliasing pointer stands for a store here, its
// owner's count showing who holds it.
TEST(ConnectConfig, WithStorageReplacesAndReleasesTheEarlierStorage) {
  auto first_owner = std::make_shared<int>(1);
  auto second_owner = std::make_shared<int>(2);
  // get() is null here although the pointer owns a share of first_owner, so the test needs no
  // PeerStorage object and nothing may call through the pointer.
  std::shared_ptr<PeerStorage> first(first_owner, nullptr);
  std::shared_ptr<PeerStorage> second(second_owner, nullptr);

  ConnectConfig config = ConnectConfig::create("http://127.0.0.1:1", "db").with_storage(first);
  // Without the local pointer only first_owner itself and the config can hold a share, so a count
  // of 2 proves that the config kept one.
  first.reset();
  EXPECT_EQ(first_owner.use_count(), 2);
  config = std::move(config).with_storage(second);
  second.reset();
  EXPECT_EQ(first_owner.use_count(), 1) << "the earlier storage is released";
  EXPECT_EQ(second_owner.use_count(), 2);

  const ConnectConfig copy = config;
  EXPECT_EQ(second_owner.use_count(), 3) << "copies share the storage";
}

// With a cache: the storage becomes the cached wrapper around the storage given, whatever was set
// before; a later with_storage replaces the wrapper with plain storage again.
TEST(ConnectConfig, WithStorageCacheWrapsTheGivenStorageAndWithStorageReplacesIt) {
  store::test::TempDir dir;
  auto earlier_owner = std::make_shared<int>(1);
  auto given_owner = std::make_shared<int>(2);
  std::shared_ptr<PeerStorage> earlier(earlier_owner, nullptr);
  std::shared_ptr<PeerStorage> given(given_owner, nullptr);

  // The braces give the directory, the total capacity of 1048576 and the memory part of 65536,
  // which must not exceed the total.
  auto cached = ConnectConfig::create("http://127.0.0.1:1", "db")
                    .with_storage(std::move(earlier))
                    .with_storage_cache(std::move(given), {dir.path() / "cache", 1 << 20, 1 << 16});
  ASSERT_TRUE(cached.has_value()) << cached.error().message();
  // The wrapper is a real object even though the storage inside it is null, so this cast tells it
  // apart from the bare null pointer expected after with_storage below.
  EXPECT_NE(dynamic_cast<CachedPeerStorage*>(cached->storage.get()), nullptr);
  EXPECT_EQ(earlier_owner.use_count(), 1) << "the earlier storage is released, not wrapped";
  EXPECT_EQ(given_owner.use_count(), 2) << "the wrapper holds the storage given";

  auto plain_owner = std::make_shared<int>(3);
  ConnectConfig plain =
      std::move(*cached).with_storage(std::shared_ptr<PeerStorage>(plain_owner, nullptr));
  EXPECT_EQ(plain.storage.get(), nullptr) << "the plain storage, without the cache";
  EXPECT_EQ(plain_owner.use_count(), 2);
  EXPECT_EQ(given_owner.use_count(), 1) << "the wrapper and its storage are released";
}

TEST(ConnectConfig, WithStorageCacheReturnsTheCachesOpenErrorUnchanged) {
  struct Case {
    std::uint64_t capacity;
    std::uint64_t memory;
    const char* message;
  };
  // The pair 0 and 0 satisfies the memory comparison, so only the zero capacity can refuse it. 101
  // against 100 is the smallest excess the memory check must catch.
  const Case cases[] = {
      {0, 0, "cache capacity must be non-zero"},
      {100, 101, "memory cache exceeds total capacity"},
  };
  for (const Case& c : cases) {
    store::test::TempDir dir;
    auto result = ConnectConfig::create("http://127.0.0.1:1", "db")
                      .with_storage_cache(nullptr, {dir.path() / "cache", c.capacity, c.memory});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), store::CacheIoError::Kind::InvalidInput);
    EXPECT_EQ(result.error().message(), c.message);
  }
}

}  // namespace
}  // namespace velsar::peer
