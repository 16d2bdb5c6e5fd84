/*
 * Carries reads and transactions from handles to the client layer and makes closing a peer reach
 * the databases obtained from it. PeerState owns the peer and weakly lists the DbStates made under
 * it; close empties the peer slot first and then each listed state. An operation copies what it
 * needs out of the state under a short lock, works on that copy without the lock, and converts
 * errors to FfiError and values to CompositeValue. After a fork the child takes none of the
 * inherited locks on these paths and destroys nothing inherited, so the inherited test comes
 * first.
 */
#include "ffi/handles.hpp"

#include <algorithm>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "client/local_db_backend.hpp"

namespace velsar::ffi {

FfiError closed_error() { return FfiError(FfiErrorKind::Closed, "peer is closed"); }

// A handle that came through a fork reports Closed, while a new connect in such a process is
// refused as ConnectionFailed by refusal_after_fork.
FfiError inherited_error() {
  return FfiError(FfiErrorKind::Closed, std::string(kInheritedThroughFork));
}

std::optional<FfiError> refusal_after_fork() {
  if (!runtime::grpc_inherited_through_fork()) return std::nullopt;
  return FfiError(FfiErrorKind::ConnectionFailed, std::string(kForkedWithGrpcRunning));
}

namespace {

// Moves `value` into memory that is never freed, so that nothing it refers to is destroyed. For
// what a child of fork inherited: destroying it would reach the parent's run time, whose locks
// threads that do not exist in the child may hold.
template <class T>
void leave_behind(T& value) {
  // The new object takes over what `value` owned and its address is dropped on purpose. `value`
  // remains as a moved-from object that can be destroyed normally.
  new T(std::move(value));
}

}  // namespace

// ---- DbState ----

DbState::~DbState() {
  // A different epoch means that this state was made before a fork and is now being destroyed in
  // the child.
  if (epoch_ != runtime::process_epoch()) leave_behind(db_);
}

std::optional<client::Db> DbState::db() const {
  std::lock_guard lock(mu_);
  // Returns a copy, so the lock is not held during a read, and a close in the meantime does not
  // take the Db away from a read that already has it.
  return db_;
}

void DbState::close() {
  std::lock_guard lock(mu_);
  if (epoch_ != runtime::process_epoch()) leave_behind(db_);
  // Needed after leave_behind too: a moved-from optional still counts as holding a value, and db()
  // would hand it out. Closing twice is harmless.
  db_.reset();
}

// ---- PeerState ----

PeerState::~PeerState() {
  if (inherited()) {
    leave_behind(peer_);
    leave_behind(teardown_);
  }
}

FfiResult<std::shared_ptr<const client::Peer>> PeerState::peer() const {
  // Tested before the lock, because another thread of the parent may have held peer_mu_ at the
  // fork, and in the child nobody would ever release it.
  if (inherited()) return std::unexpected(inherited_error());
  std::lock_guard lock(peer_mu_);
  if (!peer_) return std::unexpected(closed_error());
  // The caller becomes a co-owner, so the peer outlives a close until the running call drops its
  // pointer.
  return peer_;
}

bool PeerState::is_open() const {
  if (inherited()) return false;
  std::lock_guard lock(peer_mu_);
  return peer_ != nullptr;
}

// Returns false when the peer is already closed; the caller must then close the state itself,
// since no later close will find it. Here peer_mu_ is taken inside registry_mu_, so no code may
// take the two in the opposite order; close holds them one after the other.
bool PeerState::register_state(const std::shared_ptr<DbState>& state) {
  std::lock_guard registry(registry_mu_);
  // Reading the slot inside the registry lock is what lets no state escape a concurrent close:
  // close empties the slot before it takes the registry.
  if (!is_open()) return false;
  // Sweeps out states whose handles are gone, so the list does not grow with every database value
  // ever made. The sweep walks the whole list at each registration.
  std::erase_if(registry_, [](const std::weak_ptr<DbState>& w) { return w.expired(); });
  registry_.push_back(state);
  return true;
}

void PeerState::close() {
  if (inherited()) return;
  {
    std::lock_guard lock(peer_mu_);
    // Must come before the registry is taken. A registration that saw the slot full has then added
    // its state by the time of the swap; a later one sees it empty and is refused.
    peer_.reset();
  }
  std::vector<std::weak_ptr<DbState>> taken;
  {
    std::lock_guard lock(registry_mu_);
    // Swapping the list out lets the states be closed, and their Db values destroyed, without
    // holding the registry lock. A second close finds an empty list.
    taken.swap(registry_);
  }
  for (const auto& weak : taken) {
    // lock() gives null for a state that is already gone; otherwise it keeps the state alive while
    // it is being closed.
    if (auto state = weak.lock()) state->close();
  }
}

std::size_t PeerState::registry_size() const {
  std::lock_guard lock(registry_mu_);
  // Counts expired entries too, until the next registration sweeps them out.
  return registry_.size();
}

// ---- DbHandle ----

DbHandle DbHandle::make(client::Db db, std::shared_ptr<PeerState> peer) {
  auto state = std::make_shared<DbState>(std::move(db));
  // If the peer was closed in the meantime, the caller still gets a handle, but an empty one whose
  // reads report that the peer is closed.
  if (!peer->register_state(state)) state->close();
  return DbHandle(std::move(state), std::move(peer));
}

FfiResult<client::Db> DbHandle::db() const {
  if (peer_->inherited()) return std::unexpected(inherited_error());
  if (!peer_->is_open()) return std::unexpected(closed_error());
  auto db = state_->db();
  // close empties the peer slot before the states, so it may have started after the test above; an
  // empty state gives the same error.
  if (!db) return std::unexpected(closed_error());
  return std::move(*db);
}

FfiResult<DbHandle> DbHandle::with_view(client::ViewSelector view) const {
  auto db = this->db();
  if (!db) return std::unexpected(std::move(db.error()));
  // The derived handle has a state of its own, registered with the same peer, so closing the peer
  // ends it as well.
  return make(db->with_view(view), peer_);
}

FfiResult<DbHandle> DbHandle::as_of(std::uint64_t t) const {
  return with_view(client::ViewSelector::as_of(t));
}
FfiResult<DbHandle> DbHandle::since(std::uint64_t t) const {
  return with_view(client::ViewSelector::since(t));
}
FfiResult<DbHandle> DbHandle::history() const {
  return with_view(client::ViewSelector::history());
}
FfiResult<DbHandle> DbHandle::as_of_instant(std::int64_t ms) const {
  return with_view(client::ViewSelector::as_of_instant(ms));
}
FfiResult<DbHandle> DbHandle::since_instant(std::int64_t ms) const {
  return with_view(client::ViewSelector::since_instant(ms));
}

namespace {

std::vector<core::Edn> values_of(std::vector<CompositeValue> values) {
  std::vector<core::Edn> out;
  out.reserve(values.size());
  // take() moves each tree out instead of copying it and leaves nil behind; the order of the
  // inputs is kept.
  for (auto& v : values) out.push_back(std::move(v).take());
  return out;
}

}  // namespace

asio::awaitable<FfiResult<QueryResult>> DbHandle::query(CompositeValue query,
                                                        std::vector<CompositeValue> inputs,
                                                        std::optional<std::uint64_t> fuel) const {
  // The copy lives in the coroutine frame and keeps both states alive if the caller's handle is
  // destroyed while this is suspended. An awaitable starts only when awaited, so the handle itself
  // must last until then. The other coroutine reads do the same.
  DbHandle self = *this;
  auto db = self.db();
  if (!db) co_return std::unexpected(std::move(db.error()));
  auto out = co_await db->query_edn_with_fuel(std::move(query).take(),
                                              values_of(std::move(inputs)), fuel);
  if (!out) co_return std::unexpected(FfiError::from_client(out.error()));
  co_return QueryResult{CompositeValue::wrap(std::move(out->result)), out->shape};
}

asio::awaitable<FfiResult<CompositeValue>> DbHandle::pull(CompositeValue pattern,
                                                          CompositeValue entity) const {
  DbHandle self = *this;
  auto db = self.db();
  if (!db) co_return std::unexpected(std::move(db.error()));
  auto out = co_await db->pull_edn(std::move(pattern).take(), std::move(entity).take());
  if (!out) co_return std::unexpected(FfiError::from_client(out.error()));
  co_return CompositeValue::wrap(std::move(*out));
}

namespace {

std::vector<Datom> datoms_of(std::vector<client::DatomRow> rows) {
  std::vector<Datom> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    // wrap has no failure path, so a value that the codec refuses does not cost the caller the
    // other rows; it is held undecoded.
    out.push_back(Datom{row.e, row.a, CompositeValue::wrap(std::move(row.v)), row.tx, row.added});
  }
  return out;
}

}  // namespace

asio::awaitable<FfiResult<std::vector<Datom>>> DbHandle::datoms(
    core::Index index, std::vector<CompositeValue> components, std::uint64_t limit) const {
  DbHandle self = *this;
  auto db = self.db();
  if (!db) co_return std::unexpected(std::move(db.error()));
  auto rows = co_await db->datoms(index, values_of(std::move(components)), limit);
  if (!rows) co_return std::unexpected(FfiError::from_client(rows.error()));
  co_return datoms_of(std::move(*rows));
}

asio::awaitable<FfiResult<client::StatsReport>> DbHandle::stats() const {
  DbHandle self = *this;
  auto db = self.db();
  if (!db) co_return std::unexpected(std::move(db.error()));
  auto out = co_await db->stats();
  if (!out) co_return std::unexpected(FfiError::from_client(out.error()));
  co_return *out;
}

namespace {

// The handle's Db and its backend's in-process reads, or the error of a read that cannot start.
struct LocalRead {
  client::Db db;
  // Points to the backend that `db` refers to, so it may be used only while this LocalRead, and
  // with it `db`, is alive.
  const client::LocalDbBackend* backend;
};

FfiResult<LocalRead> local_read(const DbHandle& handle) {
  auto db = handle.db();
  if (!db) return std::unexpected(std::move(db.error()));
  const auto* backend = dynamic_cast<const client::LocalDbBackend*>(db->backend().get());
  // A backend of another type is refused rather than waited for, since the callers are plain
  // functions that cannot suspend.
  if (!backend) {
    return std::unexpected(
        FfiError(FfiErrorKind::Protocol, "this database does not read in process"));
  }
  return LocalRead{std::move(*db), backend};
}

}  // namespace

FfiResult<QueryResult> DbHandle::query_now(CompositeValue query,
                                           std::vector<CompositeValue> inputs,
                                           std::optional<std::uint64_t> fuel,
                                           const std::stop_token& stop) const {
  // `read` holds its own copy of the Db until the function returns, so closing the peer does not
  // pull the backend away in the middle of the query. The other synchronous reads rely on this
  // too.
  auto read = local_read(*this);
  if (!read) return std::unexpected(std::move(read.error()));
  std::vector<core::Edn> values = values_of(std::move(inputs));
  auto out = read->backend->query_now(read->db.view(), std::move(query).take(), values, fuel, stop);
  if (!out) return std::unexpected(FfiError::from_client(out.error()));
  return QueryResult{CompositeValue::wrap(std::move(out->result)), out->shape};
}

FfiResult<CompositeValue> DbHandle::pull_now(CompositeValue pattern, CompositeValue entity,
                                             const std::stop_token& stop) const {
  auto read = local_read(*this);
  if (!read) return std::unexpected(std::move(read.error()));
  auto out = read->backend->pull_now(read->db.view(), std::move(pattern).take(),
                                     std::move(entity).take(), stop);
  if (!out) return std::unexpected(FfiError::from_client(out.error()));
  return CompositeValue::wrap(std::move(*out));
}

FfiResult<CompositeValue> DbHandle::pull_now(const KeptPullPattern& pattern, CompositeValue entity,
                                             const std::stop_token& stop) const {
  auto read = local_read(*this);
  if (!read) return std::unexpected(std::move(read.error()));
  const core::Edn id = std::move(entity).take();
  // A kept entry is used directly only with the backend it was taken from. For any other backend
  // just its pattern is passed, as if it had been given afresh. `pattern.backend` is compared
  // here, never dereferenced.
  auto out = read->backend == pattern.backend
                 ? read->backend->pull_now(read->db.view(), *pattern.entry, id, stop)
                 : read->backend->pull_now(read->db.view(), pattern.entry->pattern, id, stop);
  if (!out) return std::unexpected(FfiError::from_client(out.error()));
  return CompositeValue::wrap(std::move(*out));
}

FfiResult<std::vector<Datom>> DbHandle::datoms_now(core::Index index,
                                                   std::vector<CompositeValue> components,
                                                   std::uint64_t limit,
                                                   const std::stop_token& stop) const {
  auto read = local_read(*this);
  if (!read) return std::unexpected(std::move(read.error()));
  auto rows = read->backend->datoms_now(read->db.view(), index,
                                        values_of(std::move(components)), limit, stop);
  if (!rows) return std::unexpected(FfiError::from_client(rows.error()));
  return datoms_of(std::move(*rows));
}

FfiResult<client::StatsReport> DbHandle::stats_now(const std::stop_token& stop) const {
  auto read = local_read(*this);
  if (!read) return std::unexpected(std::move(read.error()));
  auto out = read->backend->stats_now(read->db.view(), stop);
  if (!out) return std::unexpected(FfiError::from_client(out.error()));
  return *out;
}

runtime::Placement DbHandle::read_placement() const {
  // In a child of fork the state's lock may have been held at the fork: the read only fails.
  if (peer_->inherited()) return runtime::Placement::run_time;
  auto db = state_->db();
  // A closed state has no Db and yields run_time; the read placed there then reports the closed
  // error itself.
  return db && db->backend()->reads_on_blocking_pool() ? runtime::Placement::blocking_pool
                                                       : runtime::Placement::run_time;
}

// Decides where a pull runs and whether an already kept pattern equals the one asked for, as
// judged by `matches`. A default plan comes back when the read is bound to fail or does not use
// the blocking pool.
PullPlan DbHandle::pull_plan(const std::function<bool(const core::Edn&)>& matches) const {
  // In a child of fork the state's and the kept patterns' locks may have been held at the fork:
  // the read only fails.
  if (peer_->inherited()) return {};
  auto db = state_->db();
  if (!db || !db->backend()->reads_on_blocking_pool()) return {};
  PullPlan plan{runtime::Placement::blocking_pool, std::nullopt};
  const auto* backend = dynamic_cast<const client::LocalDbBackend*>(db->backend().get());
  if (!backend) return plan;
  std::array<std::shared_ptr<const client::PullPatternCache::Entry>,
             client::PullPatternCache::kMaxEntries>
      kept;
  // Fills `kept` with shared pointers, so the entries stay valid while `matches` runs even if the
  // cache drops them. Only the first `count` slots are filled.
  const std::size_t count = backend->kept_patterns().snapshot(kept);
  db.reset();  // nothing of the handle's is held while `matches` runs
  for (std::size_t i = 0; i < count; ++i) {
    if (matches(kept[i]->pattern)) {
      // The first match wins. From the reset above on, `backend` serves only as an identity for
      // pull_now to compare, not as a pointer to call through.
      plan.kept = KeptPullPattern{std::move(kept[i]), backend};
      break;
    }
  }
  return plan;
}

// ---- PeerHandle ----

PeerHandle PeerHandle::make(std::shared_ptr<const client::Peer> peer, PeerTeardown teardown) {
  // Copied in a statement of its own because the next one moves `peer`, and the order in which its
  // arguments are evaluated is not fixed.
  std::string name(peer->db_name());
  return PeerHandle(
      std::make_shared<PeerState>(std::move(name), std::move(peer), std::move(teardown)));
}

namespace {

// True once the task has finished and the cache (if any) has been released; false when cancelled.
asio::awaitable<bool> teardown_done(PeerTeardown teardown) {
  const bool joined = co_await teardown.task.join();
  if (!joined) co_return false;
  if (!teardown.cache_released) co_return true;
  auto seen = teardown.cache_released->snapshot();
  while (!seen.value) {
    // Waits for a change from the version last seen, then tests the value again, since a change
    // alone does not mean that the cache was released.
    auto next = co_await teardown.cache_released->changed(seen.version);
    if (!next) co_return false;
    seen = *next;
  }
  co_return true;
}

}  // namespace

asio::awaitable<bool> PeerHandle::wound_down(std::chrono::nanoseconds limit) const {
  using namespace asio::experimental::awaitable_operators;
  // The parent's task and cache run on the parent's run time: nothing to wait for here.
  if (state_->inherited()) co_return true;
  // Taken before the wait, so that nothing of the handle is used while this is suspended.
  PeerTeardown teardown = state_->teardown();
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // Whichever side finishes first cancels the other. Index 0 is the teardown and index 1 the
  // timer.
  auto outcome =
      co_await (teardown_done(std::move(teardown)) || timer.async_wait(asio::use_awaitable));
  // Both tests are needed: a timeout gives index 1, and a teardown wait that was itself cancelled
  // gives index 0 with false.
  co_return outcome.index() == 0 && std::get<0>(outcome);
}

asio::awaitable<FfiResult<DbHandle>> PeerHandle::db() const {
  std::shared_ptr<PeerState> state = state_;
  auto peer = state->peer();
  if (!peer) co_return std::unexpected(std::move(peer.error()));
  auto db = co_await (*peer)->db();
  // Drops this call's share of the peer as soon as the request is over, so that after a close the
  // peer does not live on in this frame.
  peer->reset();
  if (!db) co_return std::unexpected(FfiError::from_client(db.error()));
  // If the peer was closed during the request, this still succeeds, but make returns a handle that
  // is already closed.
  co_return DbHandle::make(std::move(*db), std::move(state));
}

asio::awaitable<FfiResult<DbHandle>> PeerHandle::sync() const {
  std::shared_ptr<PeerState> state = state_;
  auto peer = state->peer();
  if (!peer) co_return std::unexpected(std::move(peer.error()));
  auto db = co_await (*peer)->sync();
  peer->reset();
  if (!db) co_return std::unexpected(FfiError::from_client(db.error()));
  co_return DbHandle::make(std::move(*db), std::move(state));
}

asio::awaitable<FfiResult<TransactResult>> PeerHandle::transact(CompositeValue tx_data) const {
  std::shared_ptr<PeerState> state = state_;
  core::Edn data = std::move(tx_data).take();
  // Tested before the peer, so data that is not a vector gives Decode even on a closed peer. It
  // also has to precede as_vector below.
  if (!data.is_vector()) {
    co_return std::unexpected(FfiError(FfiErrorKind::Decode, std::string(kTxDataNotVector)));
  }
  auto peer = state->peer();
  if (!peer) co_return std::unexpected(std::move(peer.error()));
  core::Edn::Items forms = std::move(data.as_vector());
  auto report = co_await (*peer)->transact(std::move(forms));
  peer->reset();
  if (!report) co_return std::unexpected(FfiError::from_client(report.error()));
  std::map<std::string, std::uint64_t> tempids;
  // emplace keeps the first id should a text occur more than once.
  for (const auto& [text, id] : report->tempids) tempids.emplace(text, static_cast<std::uint64_t>(id));
  // Moves only db_after out of the report; the fields read below are untouched. A close during the
  // transaction does not hide its outcome: the result is returned with a closed db_after.
  DbHandle db_after = DbHandle::make(std::move(report->db_after), std::move(state));
  co_return TransactResult{report->basis_before, report->basis_t, report->tx_instant,
                           std::move(tempids), std::move(db_after)};
}

}  // namespace velsar::ffi
