// Connection: a connected local peer: its shared state and the handle of its subscription task.
//
// Dropping a Connection aborts the task without joining it; the abort takes effect at the
// task's next wait (never while it holds a lock), after which the task releases its reference
// to Inner. Database values taken with db() stay valid after the drop.
//
// Thread safety: db() may be called from any thread; destruction must not race with other use.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/edn.hpp"
#include "db/db.hpp"
#include "peer/inner.hpp"
#include "peer/peer_error.hpp"
#include "peer/transact.hpp"
#include "runtime/runtime.hpp"

namespace velsar::peer {

class Connection {
 public:
  // Connects a local peer: loads the published snapshot when `config` has storage (any failure is
  // PeerError::Snapshot, before an endpoint is contacted), then tries the endpoints in order until
  // one accepts a Subscribe call from the local basis (an endpoint that fails is skipped and its
  // error kept; when none accepts, the last endpoint's error is returned), checks the handshake
  // (see check_first_message), installs it, applies the streamed transactions until the local
  // basis reaches the handshake's basis_t, and spawns run_loop on the stream. Once an endpoint
  // has accepted, every failure ends connect. No step has a time limit of its own. Abandoning the
  // awaitable at any wait releases everything it holds; no task is left running.
  // Errors: PeerError::Message "no endpoints configured" for an empty endpoint list; "subscription
  // ended during backfill"; the errors of the steps named.
  static asio::awaitable<std::expected<std::shared_ptr<Connection>, PeerError>> connect(
      ConnectConfig config);

  // REQUIRES: inner holds a PeerState; `task` runs the subscription loop over `inner`.
  Connection(std::shared_ptr<Inner> inner, runtime::TaskHandle task)
      : inner_(std::move(inner)), task_(std::move(task)) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A copy of the current database value, taken under the state lock. Cannot fail.
  db::Db db() const;

  const std::shared_ptr<Inner>& inner() const { return inner_; }
  // The subscription task. A copy outlives this Connection: joining it after the drop waits until
  // the task has unwound and released its reference to Inner.
  const runtime::TaskHandle& task() const { return task_; }

  // ---- writing and waiting (transact.cpp, sync.cpp) ----
  // Each awaitable refers to this Connection: REQUIRES that it outlives the awaitable. Abandoning
  // one at any wait leaves nothing registered (an attempt in flight is cancelled).

  // Sends `forms` as one transaction, repeating failed attempts that retry_is_safe allows every
  // config.initial_backoff while the window of config.transact_timeout, fixed before the first
  // attempt, is open; every attempt's call ends at the window's end at the latest (gRPC's
  // DEADLINE_EXCEEDED, not repeated). Then waits until the replica has applied the transaction.
  // Errors: the last attempt's, unchanged; those of decode_tempids; those of sync_to.
  asio::awaitable<std::expected<TransactOutcome, PeerError>> transact(std::vector<core::Edn> forms);
  // transact with the request's at_t; nothing in the system sets one.
  asio::awaitable<std::expected<TransactOutcome, PeerError>> transact_at(
      std::vector<core::Edn> forms, std::optional<std::uint64_t> at_t);
  // One Transact call with `payload` (an EDN payload of one Vector of forms) on a copy of the
  // current Transactor client, ending at `deadline` at the latest. A failed call is
  // PeerError::Status.
  asio::awaitable<std::expected<v1::TransactResponse, PeerError>> transact_raw_at(
      std::string payload, std::optional<std::uint64_t> at_t,
      protocol::Deadline deadline = protocol::kNoDeadline);
  // Asks the transactor for its basis (one Sync call, no retry, ending with DEADLINE_EXCEEDED
  // after config.transact_timeout) and waits for it with sync_to.
  asio::awaitable<std::expected<db::Db, PeerError>> sync();
  // Waits, without a time limit, until the local basis is at least `t`, and returns the
  // current database value (whose basis is then at least `t`). Returns at once when it is.
  asio::awaitable<std::expected<db::Db, PeerError>> sync_to(std::uint64_t t);

 private:
  std::shared_ptr<Inner> inner_;
  runtime::TaskHandle task_;
};

}  // namespace velsar::peer
