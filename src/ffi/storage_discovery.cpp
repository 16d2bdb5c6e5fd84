#include "ffi/storage_discovery.hpp"

#include <filesystem>

#include "ffi/handles.hpp"
#include "peer/connect_config.hpp"
#include "peer/open_channel.hpp"
#include "peer/peer_error.hpp"
#include "protocol/channel.hpp"
#include "protocol/service_clients.hpp"

namespace velsar::ffi {

namespace {

namespace fs = std::filesystem;

FfiError no_backend() { return FfiError(FfiErrorKind::Storage, std::string(store::kNoBackendRefusal)); }

// Admin: an administrative connection to one transactor: one channel with a CatalogClient whose
// every call carries the bearer token.
//
// One Admin serves one attempt on one endpoint; close() (or destruction) drops the channel.
// Thread safety: immutable after connect; get_storage_info may be awaited from any task.
class Admin {
 public:
  // Opens a channel to `endpoint` exactly as open_channel does for settings made by
  // ConnectConfig::create(endpoint, "") with `token` and `tls`: "bad endpoint: {}" for an
  // endpoint that does not parse, the token-without-TLS refusal, the transport case for a
  // connection that cannot be made within the connect time-out. `token` is a secret.
  static asio::awaitable<std::expected<Admin, peer::PeerError>> connect(
      std::string endpoint, std::optional<std::string> token,
      std::optional<protocol::TlsConfig> tls) {
    peer::ConnectConfig settings = peer::ConnectConfig::create(endpoint, "");
    settings.token = token;
    settings.tls = std::move(tls);
    auto channel = co_await peer::open_channel(std::move(settings), std::move(endpoint));
    if (!channel) co_return std::unexpected(std::move(channel.error()));
    co_return Admin(protocol::CatalogClient(protocol::ClientCall(
        std::move(*channel), protocol::TokenInterceptor(std::move(token)))));
  }

  // One unary GetStorageInfo call for `database`. A failed call is the status case of PeerError.
  asio::awaitable<std::expected<v1::GetStorageInfoResponse, peer::PeerError>> get_storage_info(
      std::string database) const {
    if (!client_) {
      co_return std::unexpected(peer::PeerError(peer::PeerError::Closed{}));
    }
    v1::GetStorageInfoRequest request;
    request.set_database(std::move(database));
    auto reply = co_await client_->get_storage_info(std::move(request));
    if (!reply) co_return std::unexpected(peer::PeerError::status(std::move(reply.error())));
    co_return std::move(*reply);
  }

  // Drops the client and with it this Admin's reference to the channel.
  void close() { client_.reset(); }

 private:
  explicit Admin(protocol::CatalogClient client) : client_(std::move(client)) {}
  std::optional<protocol::CatalogClient> client_;
};

}  // namespace

store::DiscoveredStoreSpec discovered_store_spec(const v1::StorageConnection& connection) {
  using Spec = store::DiscoveredStoreSpec;
  using Case = v1::StorageConnection::BackendCase;
  switch (connection.backend_case()) {
    case Case::kMemory:
      return {Spec::Unsupported{std::string(store::kMemoryRefusal)}};
    case Case::kFilesystem:
      return {Spec::Filesystem{fs::path(connection.filesystem().data_dir()) / "store"}};
    case Case::kPostgres:
      return {Spec::Postgres{connection.postgres().connection_string()}};
    case Case::kTurso:
      return {Spec::Unsupported{std::string(store::kTursoRefusal)}};
    case Case::kS3:
      return {Spec::Unsupported{std::string(store::kS3Refusal)}};
    case Case::BACKEND_NOT_SET:
      break;
  }
  return {Spec::Unsupported{std::nullopt}};
}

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
    auto admin = co_await Admin::connect(endpoint, token, std::move(settings));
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
  const store::DiscoveredStoreSpec spec = discovered_store_spec(connection);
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
