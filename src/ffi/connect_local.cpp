// PeerHandle::connect_local: the local connect flow.
#include "client/local_peer.hpp"
#include "ffi/handles.hpp"
#include "ffi/storage_discovery.hpp"

namespace velsar::ffi {

asio::awaitable<FfiResult<PeerHandle>> PeerHandle::connect_local(
    std::vector<std::string> endpoints, std::string database, std::optional<std::string> token,
    std::optional<ClientTlsOptions> tls, std::optional<StorageRequest> storage) {
  if (endpoints.empty()) {
    co_return std::unexpected(
        FfiError(FfiErrorKind::ConnectionFailed, "at least one transactor endpoint is required"));
  }
  peer::ConnectConfig config;
  config.endpoints = endpoints;
  config.database = database;
  config.token = token;
  if (tls) config.tls = ClientTlsOptions(*tls).into_config();
  if (storage) {
    StorageDiscovery discovery{endpoints, database, token, tls};
    auto discovered = co_await discover_storage(std::move(discovery));
    if (!discovered) co_return std::unexpected(std::move(discovered.error()));
    if (storage->cache) {
      auto cached = std::move(config).with_storage_cache(std::move(*discovered), *storage->cache);
      if (!cached) {
        co_return std::unexpected(FfiError(FfiErrorKind::Storage, cached.error().message()));
      }
      config = std::move(*cached);
    } else {
      config = std::move(config).with_storage(std::move(*discovered));
    }
  }
  auto peer = co_await client::LocalPeer::connect(std::move(config));
  if (!peer) co_return std::unexpected(FfiError::from_client(peer.error()));
  co_return PeerHandle::make(std::move(*peer));
}

}  // namespace velsar::ffi
