#include "peer/connect_config.hpp"

#include <gtest/gtest.h>

#include <memory>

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
  std::shared_ptr<PeerStorage> first(first_owner, nullptr);
  std::shared_ptr<PeerStorage> second(second_owner, nullptr);

  ConnectConfig config = ConnectConfig::create("http://127.0.0.1:1", "db").with_storage(first);
  first.reset();
  EXPECT_EQ(first_owner.use_count(), 2);
  config = std::move(config).with_storage(second);
  second.reset();
  EXPECT_EQ(first_owner.use_count(), 1) << "the earlier storage is released";
  EXPECT_EQ(second_owner.use_count(), 2);

  const ConnectConfig copy = config;
  EXPECT_EQ(second_owner.use_count(), 3) << "copies share the storage";
}

}  // namespace
}  // namespace velsar::peer
