// PeerHandle::connect_local: the local connect flow.
#include "client/local_peer.hpp"
#include "ffi/handles.hpp"
#include "ffi/storage_discovery.hpp"
#include "peer/cached_peer_storage.hpp"

namespace velsar::ffi {

asio::awaitable<FfiResult<PeerHandle>> PeerHandle::connect_local(
    std::vector<std::string> endpoints, std::string database, std::optional<std::string> token,
    std::optional<ClientTlsOptions> tls, std::optional<StorageRequest> storage) {
  // Tested before anything else, so a refused process neither runs storage discovery nor opens a
  // cache.
  if (auto refused = refusal_after_fork()) co_return std::unexpected(std::move(*refused));
  if (endpoints.empty()) {
    co_return std::unexpected(
        FfiError(FfiErrorKind::ConnectionFailed, "at least one transactor endpoint is required"));
  }
  peer::ConnectConfig config;
  config.endpoints = endpoints;
  config.database = database;
  config.token = token;
  // into_config empties the object it is called on, so it gets a copy: discovery below still needs
  // `tls`, just as it needs the endpoints, database and token copied above.
  if (tls) config.tls = ClientTlsOptions(*tls).into_config();
  PeerTeardown teardown;
  if (storage) {
    StorageDiscovery discovery{endpoints, database, token, tls};
    auto discovered = co_await discover_storage(std::move(discovery));
    if (!discovered) co_return std::unexpected(std::move(discovered.error()));
    if (storage->cache) {
      // Made here rather than by ConnectConfig::with_storage_cache, to keep its release signal.
      auto opened = store::SegmentCache::open(*storage->cache);
      if (!opened) {
        co_return std::unexpected(FfiError(FfiErrorKind::Storage, opened.error().message()));
      }
      auto cached =
          std::make_shared<peer::CachedPeerStorage>(std::move(*opened), std::move(*discovered));
      // The signal has to be taken before `cached` is moved into the configuration on the next
      // line. Without a cache it stays unset, and winding down then waits for the connection task
      // alone.
      teardown.cache_released = cached->released();
      config = std::move(config).with_storage(std::move(cached));
    } else {
      config = std::move(config).with_storage(std::move(*discovered));
    }
  }
  auto peer = co_await client::LocalPeer::connect(std::move(config));
  if (!peer) co_return std::unexpected(FfiError::from_client(peer.error()));
  // Read while `*peer` still points to the peer; the next line moves that pointer into the handle.
  teardown.task = (*peer)->connection()->task();
  co_return PeerHandle::make(std::move(*peer), std::move(teardown));
}

}  // namespace velsar::ffi
