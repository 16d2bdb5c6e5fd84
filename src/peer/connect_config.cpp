/*
 * Builds the settings for a connection. The two storage methods consume the object they are called
 * on and hand it back, so calls can be chained on a temporary.
 */
#include "peer/connect_config.hpp"

#include "peer/cached_peer_storage.hpp"
#include "store/segment_cache.hpp"

namespace velsar::peer {

ConnectConfig ConnectConfig::create(std::string endpoint, std::string database) {
  ConnectConfig config;
  config.endpoints.push_back(std::move(endpoint));
  config.database = std::move(database);
  return config;
}

ConnectConfig ConnectConfig::with_storage(std::shared_ptr<PeerStorage> s) && {
  storage = std::move(s);
  return std::move(*this);
}

std::expected<ConnectConfig, store::CacheIoError> ConnectConfig::with_storage_cache(
    std::shared_ptr<PeerStorage> s, store::SegmentCacheConfig cache) && {
  // The cache is opened before storage is assigned, so a failure returns before either the
  // settings or the reference to `s` has been moved.
  auto opened = store::SegmentCache::open(std::move(cache));
  if (!opened) return std::unexpected(std::move(opened.error()));
  storage = std::make_shared<CachedPeerStorage>(std::move(*opened), std::move(s));
  return std::move(*this);
}

}  // namespace velsar::peer
