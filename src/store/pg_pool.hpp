// PgPool: the PostgreSQL store's own connection pool, and PooledConnection, a connection taken
// from it.
//
// - Connections are made lazily, when a caller asks for one and none is idle, up to `max_size`.
// - A caller that finds every connection in use waits, without a time limit, and callers are
//   served in arrival order: a connection given back, or a place freed by a connection that is
//   dropped or could not be made, goes to the oldest waiter first.
// - Before an idle connection is handed out it is checked, sending nothing (PgConnection::usable);
//   a closed one is dropped and the caller makes a new one in its place.
// - A connection given back in any state but idle (a statement cut short by a cancelled task, a
//   lost connection) is dropped, never reused.
// - Host names are resolved on the run time's blocking pool before libpq sees them.
// - Making a connection has no time limit of the pool's own (only the connection string's
//   connect_timeout, when given).
//
// Lifetime: the pool is held by std::shared_ptr; pooled connections and pending waits hold it
// too, so it lives until the last of them is gone. Idle connections close with it.
// Thread safety: every member may be called from any thread at once.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "runtime/waiter_list.hpp"
#include "store/pg_connection.hpp"
#include "store/pg_settings.hpp"
#include "store/store_error.hpp"
#include "store/trust_roots.hpp"

namespace velsar::store {

class PgPool;

// A connection taken from the pool (or, inside the pool, the right to make one). Moving it moves
// the connection; destroying it gives the connection back to the pool.
class PooledConnection {
 public:
  PooledConnection() = default;
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&& other) noexcept;
  ~PooledConnection() { give_back(); }

  // The connection. REQUIRES: this holds one (it came from PgPool::acquire).
  PgConnection& operator*() const { return *conn_; }
  PgConnection* operator->() const { return conn_.get(); }

 private:
  friend class PgPool;
  PooledConnection(std::shared_ptr<PgPool> pool, std::unique_ptr<PgConnection> conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}
  void give_back();

  std::shared_ptr<PgPool> pool_;
  std::unique_ptr<PgConnection> conn_;  // null: the right to make one
};

class PgPool : public std::enable_shared_from_this<PgPool> {
 public:
  // REQUIRES: max_size > 0.
  static std::shared_ptr<PgPool> create(PgSettings settings,
                                        std::shared_ptr<const TrustRoots> roots,
                                        std::size_t max_size);

  // A connection: an idle one, a new one, or the next one free, waiting as long as it takes.
  // StoreError::Pool when a new connection cannot be made (the client's text) or when the wait
  // was cancelled.
  asio::awaitable<std::expected<PooledConnection, StoreError>> acquire();

  std::size_t max_size() const { return max_size_; }
  // For tests and diagnostics: callers waiting now, connections open (in use, idle or being
  // made), connections idle.
  std::size_t waiting() const;
  std::size_t open() const;
  std::size_t idle() const;

 private:
  friend class PooledConnection;
  using Waiters = runtime::detail::WaiterList<std::optional<PooledConnection>>;

  PgPool(PgSettings settings, std::shared_ptr<const TrustRoots> roots, std::size_t max_size)
      : settings_(std::move(settings)), roots_(std::move(roots)), max_size_(max_size) {}

  // Called by PooledConnection's destructor: the connection (null: an unused right to make one).
  void take_back(std::unique_ptr<PgConnection> conn);
  // Gives the place of a connection that no longer exists to the oldest waiter, or frees it.
  void free_place();
  asio::awaitable<std::optional<PooledConnection>> wait_turn();

  const PgSettings settings_;
  const std::shared_ptr<const TrustRoots> roots_;
  const std::size_t max_size_;

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<PgConnection>> idle_;
  std::size_t open_ = 0;  // connections that exist or are being made
  Waiters waiters_;
};

}  // namespace velsar::store
