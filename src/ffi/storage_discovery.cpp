#include "ffi/storage_discovery.hpp"

#include "ffi/handles.hpp"
#include "peer/admin.hpp"
#include "store/discovery.hpp"

namespace velsar::ffi {

namespace {
FfiError no_backend() { return FfiError(FfiErrorKind::Storage, std::string(store::kNoBackendRefusal)); }
}  // namespace

std::expected<std::string_view, FfiError> storage_backend_name(
    const v1::StorageConnection& connection) {
  switch (connection.backend_case()) {
    case v1::StorageConnection::kMemory: return "memory";
    case v1::StorageConnection::kFilesystem: return "filesystem";
    case v1::StorageConnection::kPostgres: return "postgres";
    case v1::StorageConnection::kTurso: return "turso";
    case v1::StorageConnection::kS3: return "s3";
    case v1::StorageConnection::BACKEND_NOT_SET: break;
  }
  return std::unexpected(no_backend());
}

asio::awaitable<std::expected<v1::StorageConnection, FfiError>> fetch_storage_connection(
    std::vector<std::string> endpoints, std::string database, std::optional<std::string> token,
    std::optional<ClientTlsOptions> tls) {
  if (auto refused = refusal_after_fork()) co_return std::unexpected(std::move(*refused));
  FfiError remembered(FfiErrorKind::ConnectionFailed, std::string(kNoEndpointAccepted));
  for (const std::string& endpoint : endpoints) {
    std::optional<protocol::TlsConfig> settings;
    if (tls) settings = ClientTlsOptions(*tls).into_config();
    auto admin = co_await peer::Admin::connect(endpoint, token, std::move(settings));
    if (!admin) {
      remembered = peer_error(admin.error());
      continue;
    }
    auto reply = co_await admin->get_storage_info(database);
    admin->close();
    if (!reply) {
      remembered = peer_error(reply.error());
      continue;
    }
    if (!reply->has_storage()) co_return std::unexpected(no_backend());
    co_return std::move(*reply->mutable_storage());
  }
  co_return std::unexpected(std::move(remembered));
}

asio::awaitable<std::expected<std::shared_ptr<peer::PeerStorage>, FfiError>>
open_discovered_storage(StorageDiscovery discovery, v1::StorageConnection connection) {
  // `discovery` is held until the end and read by nobody: its secrets go with this frame.
  (void)discovery;
  const store::DiscoveredStoreSpec spec = store::DiscoveredStoreSpec::from_connection(connection);
  if (const auto* refused = std::get_if<store::DiscoveredStoreSpec::Unsupported>(&spec.value)) {
    if (!refused->reason) co_return std::unexpected(no_backend());
    co_return std::unexpected(FfiError(FfiErrorKind::Storage, *refused->reason));
  }
  auto opened = co_await spec.open_existing();
  if (!opened) co_return std::unexpected(storage_error(opened.error()));
  co_return std::make_shared<peer::DiscoveredPeerStorage>(std::move(*opened));
}

asio::awaitable<std::expected<std::shared_ptr<peer::PeerStorage>, FfiError>> discover_storage(
    StorageDiscovery discovery) {
  auto connection = co_await fetch_storage_connection(discovery.endpoints, discovery.database,
                                                      discovery.token, discovery.tls);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  auto storage = co_await open_discovered_storage(std::move(discovery), std::move(*connection));
  co_return storage;
}

asio::awaitable<std::expected<std::string_view, FfiError>> discover_storage_backend(
    StorageDiscovery discovery) {
  auto connection =
      co_await fetch_storage_connection(discovery.endpoints, discovery.database,
                                        std::move(discovery.token), std::move(discovery.tls));
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  co_return storage_backend_name(*connection);
}

}  // namespace velsar::ffi
