/*
 * Lends connections out under a limit by counting places: open_ includes those idle, in use and
 * being made. acquire takes an idle connection or a free place, or else queues in wait_turn; with
 * a place alone it opens the connection itself. A destroyed PooledConnection goes through
 * take_back, which passes the connection to a waiter or parks it, or through free_place when only
 * the place is left. While anyone waits, idle_ is empty and open_ equals max_size_. mu_ guards all
 * three and is released before any suspension or post.
 */
#include "store/pg_pool.hpp"

#include <asio/async_result.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/completion.hpp"
#include "runtime/runtime.hpp"

namespace velsar::store {

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  // What this object held goes back first, since overwriting it would lose its place in the count.
  // The self-check keeps a self-assignment from giving away its own connection.
  if (this != &other) {
    give_back();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

void PooledConnection::give_back() {
  if (!pool_) return;
  // Moving pool_ out makes a second call do nothing, and the local reference keeps the pool alive
  // through take_back even if this was the last one.
  std::shared_ptr<PgPool> pool = std::move(pool_);
  pool->take_back(std::move(conn_));
}

std::shared_ptr<PgPool> PgPool::create(PgSettings settings,
                                       std::shared_ptr<const TrustRoots> roots,
                                       std::size_t max_size) {
  // std::make_shared cannot reach the private constructor. Shared ownership is required, because
  // the members call shared_from_this.
  return std::shared_ptr<PgPool>(new PgPool(std::move(settings), std::move(roots), max_size));
}

// Each of these counts takes the lock on its own, so two read in a row may describe different
// moments.
std::size_t PgPool::waiting() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}
std::size_t PgPool::open() const {
  std::lock_guard lock(mu_);
  return open_;
}
std::size_t PgPool::idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

void PgPool::take_back(std::unique_ptr<PgConnection> conn) {
  if (!conn || !conn->usable()) {
    // The old connection is closed before its place is passed on; otherwise, with a max_size of 5,
    // a sixth could exist for a moment.
    conn.reset();
    free_place();
    return;
  }
  runtime::detail::Completion<std::optional<PooledConnection>> next;
  {
    std::lock_guard lock(mu_);
    if (waiters_.empty()) {
      idle_.push_back(std::move(conn));
      return;
    }
    next = waiters_.pop_front();
  }
  // open_ stays as it is, since the connection only changes holder. Posting happens outside the
  // lock because a PooledConnection destroyed under it would come back to take_back and lock mu_
  // again.
  next.post(PooledConnection(shared_from_this(), std::move(conn)));
}

void PgPool::free_place() {
  runtime::detail::Completion<std::optional<PooledConnection>> next;
  {
    std::lock_guard lock(mu_);
    if (waiters_.empty()) {
      // The only place where the count falls. With 2 of 2 places open and nobody waiting it drops
      // to 1, and the next acquire may make a connection; with a waiter it stays at 2.
      --open_;
      return;
    }
    next = waiters_.pop_front();
  }
  // The place passes to the waiter, which makes the connection itself.
  next.post(PooledConnection(shared_from_this(), nullptr));
}

asio::awaitable<std::optional<PooledConnection>> PgPool::wait_turn() {
  std::shared_ptr<PgPool> self = shared_from_this();
  // Captures by reference only: g++ 12 may destroy a temporary of a co_await expression twice.
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable),
                                          void(std::optional<PooledConnection>)>(
      [&self](auto handler) {
        // Fetched before the handler is moved into the completion below.
        auto slot = asio::get_associated_cancellation_slot(handler);
        runtime::detail::Completion<std::optional<PooledConnection>> done(std::move(handler),
                                                                          runtime::executor());
        Waiters::Ticket ticket;
        std::unique_ptr<PgConnection> conn;
        bool make = false;
        {
          std::lock_guard lock(self->mu_);
          // Between the first look and now a connection or a place may have come free.
          if (!self->idle_.empty()) {
            conn = std::move(self->idle_.back());
            self->idle_.pop_back();
          } else if (self->open_ < self->max_size_) {
            ++self->open_;
            make = true;
          } else {
            // The check and the push share one lock, so a connection given back in between cannot
            // go to idle_ while this caller starts to wait.
            ticket = self->waiters_.push(std::move(done));
          }
        }
        if (conn || make) {
          done.post(PooledConnection(self, std::move(conn)));
          return;
        }
        if (slot.is_connected()) {
          // The lambda holds its own reference to the pool. If the removal yields no completion,
          // nothing is posted here, so the caller is not resumed twice.
          slot.assign([self, ticket](asio::cancellation_type) {
            runtime::detail::Completion<std::optional<PooledConnection>> cancelled;
            {
              std::lock_guard lock(self->mu_);
              cancelled = self->waiters_.remove(ticket);
            }
            if (cancelled) cancelled.post(std::nullopt);
          });
        }
      },
      asio::use_awaitable);
}

asio::awaitable<std::expected<PooledConnection, StoreError>> PgPool::acquire() {
  std::shared_ptr<PgPool> self = shared_from_this();
  std::optional<PooledConnection> got;
  {
    std::unique_lock lock(mu_);
    if (waiters_.empty()) {
      if (!idle_.empty()) {
        // The connection given back last is taken first.
        auto conn = std::move(idle_.back());
        idle_.pop_back();
        lock.unlock();
        got.emplace(PooledConnection(self, std::move(conn)));
      } else if (open_ < max_size_) {
        // The place is claimed under the lock, before the slow opening, so concurrent callers
        // cannot exceed max_size_ together.
        ++open_;
        lock.unlock();
        got.emplace(PooledConnection(self, nullptr));
      }
    }
  }
  if (!got) got = co_await wait_turn();
  if (!got) co_return std::unexpected(StoreError::pool("the wait for a connection was cancelled"));
  // A closed idle connection is dropped and its place used for a new one.
  if (got->conn_ && !got->conn_->usable()) got->conn_.reset();
  if (!got->conn_) {
    // Host names are resolved here, on the blocking pool: libpq would resolve them inside
    // PQconnectPoll, blocking a run-time thread.
    auto resolve = [settings = &settings_] { return settings->resolve_hosts(); };
    auto targets = co_await runtime::run_blocking(std::move(resolve));
    // On this and the next error return, got is destroyed with no connection in it, which sends
    // the place through take_back to free_place and on to the oldest waiter.
    if (!targets) co_return std::unexpected(StoreError::pool(std::move(targets.error())));
    auto conn = co_await PgConnection::open(settings_.attempts(roots_->path(),
                                                               *targets ? &**targets : nullptr),
                                            settings_.password(),
                                            settings_.connect_timeout_seconds());
    if (!conn) co_return std::unexpected(StoreError::pool(std::move(conn.error())));
    got->conn_ = std::move(*conn);
  }
  co_return std::move(*got);
}

}  // namespace velsar::store
