/*
 * Opens one channel and wraps it in a Catalog client whose interceptor adds the token to its
 * calls. The client is optional only because close() empties it: a later get_storage_info finds
 * none and returns Closed without a call.
 */
#include "peer/admin.hpp"

#include "peer/connect_config.hpp"
#include "peer/open_channel.hpp"

namespace velsar::peer {

asio::awaitable<std::expected<Admin, PeerError>> Admin::connect(
    std::string endpoint, std::optional<std::string> token,
    std::optional<protocol::TlsConfig> tls) {
  ConnectConfig settings = ConnectConfig::create(endpoint, "");
  // The token is copied here because it is needed twice: open_channel checks it against the TLS
  // settings, and the interceptor below takes the original. The endpoint is likewise copied into
  // the settings before it is moved.
  settings.token = token;
  settings.tls = std::move(tls);
  auto channel = co_await open_channel(std::move(settings), std::move(endpoint));
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  co_return Admin(protocol::CatalogClient(protocol::ClientCall(
      std::move(*channel), protocol::TokenInterceptor(std::move(token)))));
}

asio::awaitable<std::expected<v1::GetStorageInfoResponse, PeerError>> Admin::get_storage_info(
    std::string database) const {
  if (!client_) {
    co_return std::unexpected(PeerError(PeerError::Closed{}));
  }
  v1::GetStorageInfoRequest request;
  request.set_database(std::move(database));
  auto reply = co_await client_->get_storage_info(std::move(request));
  if (!reply) co_return std::unexpected(PeerError::status(std::move(reply.error())));
  co_return std::move(*reply);
}

}  // namespace velsar::peer
