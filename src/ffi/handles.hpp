// PeerHandle and DbHandle: the binding-neutral handles over one connected peer and the database
// views handed out from it, with the registry that lets closing a peer close them all.
//
// A PeerHandle shares one PeerState: the database name (fixed, readable after close), the peer
// slot (filled from creation until the first close, never refilled) and the registry (weak
// references to every DbState registered from this peer, in registration order; it never keeps
// a state alive). A DbHandle shares one DbState (a slot holding a client::Db until closed) and
// the PeerState it came from. Copies of either handle share their states.
//
// A PeerHandle of a local peer also knows what the peer leaves running once its last reference
// is gone (PeerTeardown), so that a closer can wait until the peer has wound down
// (PeerHandle::wound_down) without keeping it alive.
//
// Every use of a closed handle fails with closed_error(): "peer is closed", kind Closed, no gRPC
// code. In a child process made by fork, every handle made in the parent (see
// runtime::process_epoch) is inherited: each use fails with inherited_error(), kind Closed, and
// nothing it holds is ever released there (close() only closes it to that process), since the
// peer's connection and tasks belong to the parent's run time, which does not run in the child. A
// DbHandle tests its peer first, then its own state, so it fails as soon as the peer is closed.
// Closing never cancels operations in flight: an operation that already took its reference to the
// peer or its copy of the client::Db completes with it, and a DbHandle it returns after the close
// is closed at birth.
//
// Thread safety: every operation may be called from any thread. Locks: per PeerState a peer
// lock and a registry lock, per DbState a state lock. Registration is the only place holding
// two (registry, then peer); no lock is held across a wait. std::mutex has no poisoned state, so
// a lock stays usable whatever a former holder did.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "client/db.hpp"
#include "client/pull_pattern_cache.hpp"
#include "client/peer.hpp"
#include "core/index.hpp"
#include "ffi/client_tls_options.hpp"
#include "ffi/composite_value.hpp"
#include "ffi/ffi_error.hpp"
#include "runtime/runtime.hpp"
#include "runtime/watch.hpp"
#include "store/disk_tier.hpp"

namespace velsar::ffi {

template <class T>
using FfiResult = std::expected<T, FfiError>;

// The error of every use of a closed handle.
FfiError closed_error();

// The error of every use, in a child process made by fork, of a handle made in the parent.
inline constexpr std::string_view kInheritedThroughFork =
    "peer belongs to the parent process (inherited through fork); connect again in this process";
FfiError inherited_error();

// The ConnectionFailed error of every connect (local, remote, storage discovery) in a child of
// fork whose parent had gRPC running at the fork (see runtime::grpc_inherited_through_fork):
// gRPC cannot complete a call there, so the connect fails at once instead of hanging.
inline constexpr std::string_view kForkedWithGrpcRunning =
    "this process was forked while its parent had gRPC running, which it cannot use: close every "
    "peer before fork, or start child processes with the \"spawn\" start method";
std::optional<FfiError> refusal_after_fork();

// The message of PeerHandle::transact for data that is not an EDN vector (kind Decode).
inline constexpr std::string_view kTxDataNotVector = "transaction data must be a vector of forms";

class DbState {
 public:
  explicit DbState(client::Db db) : db_(std::move(db)) {}
  // In a child of fork, the held Db is left behind unreleased.
  ~DbState();
  DbState(const DbState&) = delete;
  DbState& operator=(const DbState&) = delete;

  // A copy of the held Db, or nullopt once closed.
  std::optional<client::Db> db() const;
  // Empties the slot (releasing its reference to the backend under the lock; in a child of fork,
  // leaving it behind unreleased). Idempotent.
  void close();

 private:
  const std::uint64_t epoch_ = runtime::process_epoch();
  mutable std::mutex mu_;
  std::optional<client::Db> db_;
};

// What a local peer leaves running after its last reference is gone, until it has wound down:
// the subscription task of its connection and, when it reads through a segment cache, the
// cache's release signal (sent true once the index is written and the directory released).
// Holds neither the peer nor the cache. Empty for a remote peer: nothing to wait for.
struct PeerTeardown {
  runtime::TaskHandle task;
  std::optional<runtime::Watch<bool>> cache_released;
};

// The longest wait of a closing binding for the closed peer to wind down (see
// PeerHandle::wound_down): only an operation still in flight can hold the peer that long.
inline constexpr std::chrono::seconds kCloseWaitLimit{5};

class PeerState {
 public:
  PeerState(std::string name, std::shared_ptr<const client::Peer> peer, PeerTeardown teardown)
      : name_(std::move(name)), teardown_(std::move(teardown)), peer_(std::move(peer)) {}
  // In a child of fork, the peer and the teardown are left behind unreleased.
  ~PeerState();
  PeerState(const PeerState&) = delete;
  PeerState& operator=(const PeerState&) = delete;

  const std::string& database_name() const { return name_; }
  // A new reference to the peer; inherited_error() in a child of fork (whether closed or not),
  // closed_error() once closed.
  FfiResult<std::shared_ptr<const client::Peer>> peer() const;
  // False once closed, and in a child of fork.
  bool is_open() const;
  // Whether this state was made in a parent of the current process (before a fork).
  bool inherited() const { return epoch_ != runtime::process_epoch(); }
  // Fixed at creation; outlives the close.
  const PeerTeardown& teardown() const { return teardown_; }

  // Registers `state` (see DbHandle::make); false when the peer is closed and nothing was
  // registered.
  bool register_state(const std::shared_ptr<DbState>& state);
  // Empties the peer slot, then takes the registry and closes every live state in order. In a
  // child of fork it does nothing: the inherited peer stays closed to this process.
  void close();

  // The number of registry entries, dead ones included (for tests of the sweep).
  std::size_t registry_size() const;

 private:
  const std::string name_;
  const std::uint64_t epoch_ = runtime::process_epoch();
  PeerTeardown teardown_;
  mutable std::mutex peer_mu_;
  std::shared_ptr<const client::Peer> peer_;
  mutable std::mutex registry_mu_;
  std::vector<std::weak_ptr<DbState>> registry_;
};

// One datom as the handles return it.
struct Datom {
  std::uint64_t e = 0;
  std::uint64_t a = 0;
  CompositeValue v = CompositeValue::wrap(core::Edn());
  std::uint64_t tx = 0;
  bool added = true;
};

struct QueryResult {
  CompositeValue value;
  client::ShapeCode shape;
};

// A pull pattern parsed and kept by the backend of a handle that reads in process
// (client::LocalDbBackend::kept_patterns), found at the call for a pattern equal to the one given:
// a pull with it needs neither that pattern nor its parsing. Holds the parsed form; names the
// backend that keeps it without holding it. The name is compared only with the backend of the
// handle that made the plan, while a read holds that backend: a handle's state holds one backend
// from its making until it is closed, and a closed handle's read fails before comparing, so the
// address cannot have been given to another backend meanwhile.
struct KeptPullPattern {
  std::shared_ptr<const client::PullPatternCache::Entry> entry;
  const client::DbBackend* backend = nullptr;
};

// Where a pull is best placed (DbHandle::read_placement) and, for a handle whose backend reads in
// process, the parsed form that backend keeps for its pattern, if any.
struct PullPlan {
  runtime::Placement where = runtime::Placement::run_time;
  std::optional<KeptPullPattern> kept;
};

class DbHandle {
 public:
  // Registers a new DbState holding `db` with `peer`; when the peer is closed the state is closed
  // at once and the handle is returned all the same. Cannot fail.
  static DbHandle make(client::Db db, std::shared_ptr<PeerState> peer);

  // A copy of the Db (same view, same backend), or closed_error() when the peer or the state is
  // closed (the peer is tested first); inherited_error() in a child of fork.
  FfiResult<client::Db> db() const;

  // New registered handles over the same backend, each replacing the view (never combining it);
  // closed_error() when this handle is closed, and then nothing is registered.
  FfiResult<DbHandle> as_of(std::uint64_t t) const;
  FfiResult<DbHandle> since(std::uint64_t t) const;
  FfiResult<DbHandle> history() const;
  FfiResult<DbHandle> as_of_instant(std::int64_t ms) const;
  FfiResult<DbHandle> since_instant(std::int64_t ms) const;

  const std::string& database_name() const { return peer_->database_name(); }

  // The reads. Each takes its copy of the Db at the start of the awaited work and then holds no
  // lock; a client error becomes FfiError::from_client. The awaitables own copies of this handle
  // and of their arguments.
  asio::awaitable<FfiResult<QueryResult>> query(CompositeValue query,
                                                std::vector<CompositeValue> inputs,
                                                std::optional<std::uint64_t> fuel) const;
  asio::awaitable<FfiResult<CompositeValue>> pull(CompositeValue pattern,
                                                  CompositeValue entity) const;
  // `limit` 0 asks for every matching datom.
  asio::awaitable<FfiResult<std::vector<Datom>>> datoms(core::Index index,
                                                        std::vector<CompositeValue> components,
                                                        std::uint64_t limit) const;
  asio::awaitable<FfiResult<client::StatsReport>> stats() const;

  // The same reads as one plain call on the calling thread, for work placed on the blocking pool
  // (read_placement() gave Placement::blocking_pool): the handle's Db is copied at the start and
  // the backend's in-process read runs at once, with the same results and errors as above; a
  // raised `stop` ends a running query, pull or datoms early with the engine's stopped error, and
  // a stats read that has not begun. A handle whose backend does not read in process fails with a
  // Protocol error saying so.
  FfiResult<QueryResult> query_now(CompositeValue query, std::vector<CompositeValue> inputs,
                                   std::optional<std::uint64_t> fuel,
                                   const std::stop_token& stop) const;
  FfiResult<CompositeValue> pull_now(CompositeValue pattern, CompositeValue entity,
                                     const std::stop_token& stop) const;
  // pull_now with a kept pattern (pull_plan): the result and errors of pull_now with the pattern
  // it was found for. One kept by another backend than the handle's (which a handle never gets:
  // its backend never changes) is pulled as the pattern it holds.
  FfiResult<CompositeValue> pull_now(const KeptPullPattern& pattern, CompositeValue entity,
                                     const std::stop_token& stop) const;
  FfiResult<std::vector<Datom>> datoms_now(core::Index index,
                                           std::vector<CompositeValue> components,
                                           std::uint64_t limit, const std::stop_token& stop) const;
  FfiResult<client::StatsReport> stats_now(const std::stop_token& stop) const;

  // Where a task that awaits one of the reads above is best placed: on the blocking pool when the
  // backend reads in process there (the read then runs in place on the task's thread), on the run
  // time when it waits on the network, and once the handle is closed or in a child of fork, where
  // it looks at nothing (the read only fails).
  runtime::Placement read_placement() const;
  // read_placement, and the parsed form that the handle's backend keeps for a pull's pattern when
  // it reads in process and keeps one: `matches` is asked about the patterns the backend keeps,
  // the newest first, until it says one is what the pull's pattern (in whatever form the caller
  // holds it) gives. No lock is held while it runs, so it may run code of the caller's. It only
  // looks: the pull still takes its copy of the Db when it runs, and fails then if the handle was
  // closed meanwhile. In a child of fork it looks at nothing (Placement::run_time, no parse): the
  // read only fails there.
  PullPlan pull_plan(const std::function<bool(const core::Edn&)>& matches) const;

  const std::shared_ptr<DbState>& state() const { return state_; }
  const std::shared_ptr<PeerState>& peer_state() const { return peer_; }

 private:
  DbHandle(std::shared_ptr<DbState> state, std::shared_ptr<PeerState> peer)
      : state_(std::move(state)), peer_(std::move(peer)) {}
  FfiResult<DbHandle> with_view(client::ViewSelector view) const;

  std::shared_ptr<DbState> state_;
  std::shared_ptr<PeerState> peer_;
};

struct TransactResult {
  std::uint64_t basis_before = 0;
  std::uint64_t basis_t = 0;
  std::int64_t tx_instant = 0;  // milliseconds since the Unix epoch
  std::map<std::string, std::uint64_t> tempids;  // ordered by the bytes of the text
  DbHandle db_after;
};

// The local flow's request for direct storage: absent (no storage), without a cache, or with one.
struct StorageRequest {
  std::optional<store::SegmentCacheConfig> cache;
};

class PeerHandle {
 public:
  // Reads the database name once from the peer. REQUIRES: peer is not null; `teardown` is what
  // this peer leaves running (empty for a remote peer). Cannot fail.
  static PeerHandle make(std::shared_ptr<const client::Peer> peer, PeerTeardown teardown = {});

  // Opens a local peer: a non-empty endpoint list ("at least one transactor endpoint is
  // required", ConnectionFailed); default connection settings with the token and TLS; with a
  // storage request, discovered storage (behind the segment cache when one is asked for; a cache
  // that cannot be opened is kind Storage with the cache's message); then LocalPeer::connect. The
  // first failure is the result. The handle's teardown is the connection's task and the cache's
  // release signal.
  static asio::awaitable<FfiResult<PeerHandle>> connect_local(
      std::vector<std::string> endpoints, std::string database, std::optional<std::string> token,
      std::optional<ClientTlsOptions> tls, std::optional<StorageRequest> storage);

  // Opens a remote peer: an endpoint blank after trimming is refused ("a peer-server endpoint is
  // required", ConnectionFailed); otherwise RemotePeer::connect with the endpoint as written.
  static asio::awaitable<FfiResult<PeerHandle>> connect_remote(
      std::string endpoint, std::string database, std::optional<std::string> token,
      std::optional<ClientTlsOptions> tls);

  const std::string& database_name() const { return state_->database_name(); }

  asio::awaitable<FfiResult<DbHandle>> db() const;
  asio::awaitable<FfiResult<DbHandle>> sync() const;
  // `tx_data` must hold an EDN vector (kTxDataNotVector, tested before the closed test); its
  // elements are the forms, in order.
  asio::awaitable<FfiResult<TransactResult>> transact(CompositeValue tx_data) const;
  // Closes the peer and every database handle made from it. Idempotent; cannot fail. Takes effect
  // at once but does not wait: the connection winds down on the run time (see wound_down).
  void close() const { state_->close(); }

  // Waits on the run time, without blocking a thread, until the peer has wound down: its
  // connection's task has finished and its segment cache, if any, has been released (index
  // written, directory free for the next owner). True when both happened, false when `limit`
  // passed first or the wait was cancelled. Meant for after close(): close drops this handle's
  // reference to the peer, and when no other reference is left the connection stops at once.
  // What it does not wait for: an operation that took its reference to the peer before the close
  // (a db, sync or transact still in flight) keeps the connection, its task and its cache until
  // it completes, possibly longer than `limit` (a sync waits without a time limit); the cache is
  // then released when that operation ends. Reads on database handles hold no reference to the
  // connection and never delay it. True at once for a remote peer and in a child of fork.
  // Cannot fail.
  asio::awaitable<bool> wound_down(std::chrono::nanoseconds limit) const;

  const std::shared_ptr<PeerState>& state() const { return state_; }

 private:
  explicit PeerHandle(std::shared_ptr<PeerState> state) : state_(std::move(state)) {}
  std::shared_ptr<PeerState> state_;
};

}  // namespace velsar::ffi
