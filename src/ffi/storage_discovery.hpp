// Storage discovery: asking the transactor endpoints, one after another, where a database's
// storage is (GetStorageInfo of velsar.v1.Catalog), reading the answer into what to open
// (store::DiscoveredStoreSpec), and naming or opening it.
//
// The first endpoint that answers decides, also when its answer names no storage; an endpoint
// that fails (no channel, a status) only replaces the remembered error and the next is tried.
// Opening the named store is never retried elsewhere. Nothing is kept between calls: every
// discovery asks again. Storage named by the transactor is opened, never created.
//
// Plain functions; each discovery runs inside the task that awaits it and shares nothing.
// Cancelling that task drops whatever is open at that point.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "ffi/client_tls_options.hpp"
#include "ffi/ffi_error.hpp"
#include "peer/peer_storage.hpp"
#include "store/discovery.hpp"
#include "velsar/v1/velsar.pb.h"

namespace velsar::ffi {

// The error of a discovery over an empty endpoint list (kind ConnectionFailed).
inline constexpr std::string_view kNoEndpointAccepted =
    "no transactor endpoint accepted storage discovery";

// The arguments of one discovery. `token` is a secret.
struct StorageDiscovery {
  std::vector<std::string> endpoints;
  std::string database;
  std::optional<std::string> token;
  std::optional<ClientTlsOptions> tls;
};

// What `connection` says to open. Reads only which backend it sets and, for filesystem and
// postgres, its one text field; every other field (the S3 credentials among them) is dropped
// unread. Never fails: a backend a peer cannot reach is the Unsupported case with its refusal
// text (none when no backend is set).
store::DiscoveredStoreSpec discovered_store_spec(const v1::StorageConnection& connection);

// The name of the backend `connection` sets ("memory", "filesystem", "postgres", "turso",
// "s3"), or Storage "transactor returned no direct-storage backend" when none is set.
std::expected<std::string_view, FfiError> storage_backend_name(
    const v1::StorageConnection& connection);

// The storage connection of the first endpoint whose GetStorageInfo call succeeds. A reply
// without storage is Storage "transactor returned no direct-storage backend" and ends the
// search. When every endpoint fails the last failure is the result (peer_error of it); with no
// endpoints, ConnectionFailed kNoEndpointAccepted.
asio::awaitable<std::expected<v1::StorageConnection, FfiError>> fetch_storage_connection(
    std::vector<std::string> endpoints, std::string database, std::optional<std::string> token,
    std::optional<ClientTlsOptions> tls);

// Opens the store `connection` describes, creating nothing, as the bottom PeerStorage layer.
// Refused backends and opening failures are Storage errors with their texts.
asio::awaitable<std::expected<std::shared_ptr<peer::PeerStorage>, FfiError>>
open_discovered_storage(StorageDiscovery discovery, v1::StorageConnection connection);

// fetch_storage_connection, then open_discovered_storage.
asio::awaitable<std::expected<std::shared_ptr<peer::PeerStorage>, FfiError>> discover_storage(
    StorageDiscovery discovery);

// fetch_storage_connection, then storage_backend_name; opens nothing.
asio::awaitable<std::expected<std::string_view, FfiError>> discover_storage_backend(
    StorageDiscovery discovery);

}  // namespace velsar::ffi
