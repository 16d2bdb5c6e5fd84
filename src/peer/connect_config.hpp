// ConnectConfig: how a local peer reaches its transactor and its storage.
//
// Plain data, validated only when connecting: an empty endpoint list, an unusable endpoint or
// unusable TLS settings surface then. Copyable; a copy shares the storage and key source (they
// live as long as their last holder). Not synchronised: share it only as a const value.
//
// `token` is a secret: nothing prints, logs or compares it.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypt/keyring.hpp"
#include "peer/peer_storage.hpp"
#include "protocol/channel.hpp"
#include "store/cache_io_error.hpp"
#include "store/disk_tier.hpp"

namespace velsar::peer {

struct ConnectConfig {
  // Transactor endpoint URIs, tried in order when connecting and cycled through on reconnects.
  std::vector<std::string> endpoints;
  // The database followed.
  std::string database;
  // Bearer token attached to every call of the Transactor client.
  std::optional<std::string> token;
  // TLS client settings; absent: unencrypted HTTP/2.
  std::optional<protocol::TlsConfig> tls;
  // First reconnect delay, and the fixed pause between transact attempts.
  std::chrono::nanoseconds initial_backoff = std::chrono::milliseconds(100);
  // Upper bound of the doubling reconnect delay.
  std::chrono::nanoseconds max_backoff = std::chrono::seconds(5);
  // Window, from the first attempt, within which a failed transact is retried.
  std::chrono::nanoseconds transact_timeout = std::chrono::seconds(30);
  // Limit for establishing a channel and, on a reconnect, for the handshake to arrive. Only
  // tests shorten it.
  std::chrono::milliseconds connect_timeout = protocol::kConnectTimeout;
  // Override of the subscription read deadline; absent: three heartbeat intervals.
  std::optional<std::chrono::nanoseconds> heartbeat_timeout;
  // Store holding the published snapshot; absent: start empty and backfill.
  std::shared_ptr<PeerStorage> storage;
  // Key source for encrypted databases; nothing in this system sets it.
  std::shared_ptr<crypt::Keyring> keyring;

  // Settings for one endpoint and one database with the defaults above. (The constructor
  // function is named `create` since `new` is reserved in C++.) Never fails.
  static ConnectConfig create(std::string endpoint, std::string database);

  // Returns the settings with `storage` replaced by `s` (the earlier storage is released).
  ConnectConfig with_storage(std::shared_ptr<PeerStorage> s) &&;

  // Opens the segment cache `cache` and returns the settings with `storage` replaced by a
  // CachedPeerStorage over that cache and `s`: blobs are then read through the two-tier cache,
  // roots straight from `s`. When the cache cannot be opened, returns its error unchanged and
  // nothing of the settings survives.
  std::expected<ConnectConfig, store::CacheIoError> with_storage_cache(
      std::shared_ptr<PeerStorage> s, store::SegmentCacheConfig cache) &&;
};

}  // namespace velsar::peer
