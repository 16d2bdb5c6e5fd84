// PostgresBlobStore: the blobs and roots that the transactor publishes into two PostgreSQL tables,
// velsar_blobs (id text, data bytea) and velsar_roots (name text, data bytea).
//
// The store only runs two read statements, each parameterised (the id or the name is a parameter
// value, never part of the statement) with binary results; it never creates, alters or writes a
// table. Connections come from the store's own pool (pg_pool.hpp), at most max_connections() of
// them, made when needed; each read holds one only until its statement has finished. Nothing is
// retried.
//
// The connection string is outside input; see pg_settings.hpp for what it may say, what is never
// read (password and service files, PG* environment variables) and how TLS is verified. No error
// text carries the password or the connection string.
//
// Thread safety: copies share one pool; any number of reads may run at once from any thread.
// Awaitables hold the pool, so they may outlive the store object they came from.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "store/blob_id.hpp"
#include "store/blob_store.hpp"
#include "store/pg_pool.hpp"
#include "store/store_error.hpp"

namespace velsar::store {

inline constexpr const char* kRootQuery = "SELECT data FROM velsar_roots WHERE name = $1";
inline constexpr const char* kBlobQuery = "SELECT data FROM velsar_blobs WHERE id = $1";

class PostgresBlobStore final : public BlobStore, public RootStore {
 public:
  // Builds the store and its pool, connecting nowhere: loads the trust roots (TrustRoots::load,
  // StoreError::NativeCerts when none loads), then checks the connection string
  // (PgSettings::parse, StoreError::PoolConfig).
  static std::expected<PostgresBlobStore, StoreError> create_pool(std::string_view conninfo);

  // create_pool, then takes one connection and gives it straight back (it stays open in the
  // pool), so that a server that cannot be reached or refuses the login fails here, with
  // StoreError::Pool, rather than at the first read.
  static asio::awaitable<std::expected<PostgresBlobStore, StoreError>> connect_existing(
      std::string conninfo);

  // A connection from the pool, waiting as long as it takes; StoreError::Pool when a new one
  // cannot be made or authenticated. Destroying it gives it back.
  asio::awaitable<std::expected<PooledConnection, StoreError>> client() const;

  // The root named `name`, its bytes unchecked; none when there is no row. StoreError::Postgres
  // when the statement fails (more than one row included) or the value is NULL or not bytea.
  asio::awaitable<ReadResult> read_root(std::string name) const;

  // The blob named `id`, looked up by its text as written; none when there is no row. As
  // read_root, and StoreError::DigestMismatch (the requested id) when its bytes do not hash to
  // `id`.
  asio::awaitable<ReadResult> get(BlobId id) const override;
  // Exactly read_root.
  asio::awaitable<ReadResult> get_root(std::string name) const override;

  // The pool's size: twice the processors available to the process (CPU affinity and container
  // CPU quota counted), worked out once per process.
  static std::size_t max_connections();

  // The pool, for tests and diagnostics.
  const PgPool& pool() const { return *pool_; }

 private:
  explicit PostgresBlobStore(std::shared_ptr<PgPool> pool) : pool_(std::move(pool)) {}

  std::shared_ptr<PgPool> pool_;
};

}  // namespace velsar::store
