// Admin: an administrative connection to one transactor, used by storage discovery only: one
// channel with a CatalogClient whose every call carries the bearer token.
//
// One Admin serves one attempt on one endpoint; close() (or destruction) drops the channel.
// Thread safety: immutable after connect; get_storage_info may be awaited from any task.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "peer/peer_error.hpp"
#include "protocol/channel.hpp"
#include "protocol/service_clients.hpp"

namespace velsar::peer {

class Admin {
 public:
  // Opens a channel to `endpoint` exactly as open_channel does for settings made by
  // ConnectConfig::create(endpoint, "") with `token` and `tls`: "bad endpoint: {}" for an
  // endpoint that does not parse, the token-without-TLS refusal, the transport case for a
  // connection that cannot be made within the connect time-out. `token` is a secret.
  static asio::awaitable<std::expected<Admin, PeerError>> connect(
      std::string endpoint, std::optional<std::string> token,
      std::optional<protocol::TlsConfig> tls);

  // One unary GetStorageInfo call for `database`. A failed call is the status case of PeerError.
  asio::awaitable<std::expected<v1::GetStorageInfoResponse, PeerError>> get_storage_info(
      std::string database) const;

  // Drops the client and with it this Admin's reference to the channel.
  void close() { client_.reset(); }

 private:
  explicit Admin(protocol::CatalogClient client) : client_(std::move(client)) {}
  std::optional<protocol::CatalogClient> client_;
};

}  // namespace velsar::peer
