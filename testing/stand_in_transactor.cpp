/*
 * Runs a one-database transactor in memory and keeps it on disk or in PostgreSQL when a store is
 * configured. A commit goes from `transact` through `transact_edn`: the forms are interpreted
 * against `db_`, appended to the transaction log, added to `log_` and `datoms_`, and then
 * `publish_up_to` sends reports to subscribers and starts a snapshot. Transaction t sits at
 * `log_[t - 1]`, so entries must arrive in order without gaps. `mu_` guards this shared state;
 * code that needs `publishing_` too takes it first. `create` recovers the state before it starts
 * the threads, and the destructor stops and joins them.
 */
#include "testing/stand_in_transactor.hpp"

#include <algorithm>
#include <cstdio>
#include <span>
#include <utility>

#include "core/format.hpp"
#include "protocol/codec.hpp"
#include "store/root_record.hpp"
#include "store/store_error.hpp"
#include "testing/pg_store_writer.hpp"
#include "testing/store_writer.hpp"
#include "testing/tx_interpreter.hpp"
#include "testing/wire_encoders.hpp"

namespace velsar::standin {
namespace {

// The wall clock in milliseconds since the Unix epoch. It may step backwards; `transact_edn` evens
// that out with `last_instant_`.
std::int64_t system_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Shared so that log entries with the same naming can point at one encoded string.
std::shared_ptr<const std::string> schema_payload(const db::Db& db) {
  return std::make_shared<const std::string>(encode_schema(db.schema(), db.idents()));
}

// Takes the first of a queue of injected statuses, if any. A queue may hold many (tests that
// outlast a retry window queue more than it can use), so taking one moves none of the others.
std::optional<grpc::Status> take(std::deque<grpc::Status>& queue) {
  if (queue.empty()) return std::nullopt;
  grpc::Status s = std::move(queue.front());
  queue.pop_front();
  return s;
}

}  // namespace

// `bootstrap_schema_` is encoded from `db_`, so `db_` must be initialised first; members
// initialise in declaration order, whatever the order of this list.
StandInTransactor::StandInTransactor(StandInOptions options)
    : options_(std::move(options)),
      db_(bootstrap_db()),
      next_entity_id_(kFirstUserEntity),
      bootstrap_schema_(schema_payload(db_)) {
  if (!options_.clock) options_.clock = system_millis;
}

// Opens, recovers and publishes before a thread exists, so a failure can simply return: the
// destructor then finds nothing to join.
std::expected<std::shared_ptr<StandInTransactor>, std::string> StandInTransactor::create(
    StandInOptions options) {
  std::shared_ptr<StandInTransactor> t(new StandInTransactor(std::move(options)));
  if (t->options_.store_dir || t->options_.postgres) {
    if (auto r = t->open_store(); !r) return std::unexpected(r.error());
    // Peers find the database in the store at once, with what the log added since the last
    // publication.
    std::lock_guard lock(t->mu_);
    // `publishing_` is not needed yet because the publisher thread starts further down. On failure
    // the guard is released before `t` is destroyed, whose destructor locks `mu_` again.
    if (auto r = t->write_snapshot(); !r) return std::unexpected(r.error());
  }
  // The threads hold a raw pointer because a shared one would keep the object alive for as long as
  // they run, and the destructor that stops them would not be reached. The pointer stays valid
  // since the destructor joins both.
  t->heartbeats_ = std::thread([raw = t.get()] { raw->heartbeat_loop(); });
  // Without an interval there is no publisher thread, and `publish_up_to` writes the snapshot
  // inside the commit.
  if (t->publisher_ && t->options_.publish_interval)
    t->publisher_thread_ = std::thread([raw = t.get()] { raw->publish_loop(); });
  return t;
}

// Opens the writer, the log and the publisher, then rebuilds the state from what they hold. A
// `store_dir` wins when both stores are configured.
std::expected<void, std::string> StandInTransactor::open_store() {
  const std::string& database = options_.database;
  std::unique_ptr<StoreWriter> writer;
  std::string where;
  std::vector<store::BlobId> present;
  // Holds an error just until one of the two branches assigns the opened log.
  std::expected<OpenedTxLog, std::string> log = std::unexpected(std::string());
  if (options_.store_dir) {
    // A transactor's data directory holds its store under "store", where peers look for it,
    // and its transaction log beside it.
    const std::filesystem::path root = *options_.store_dir / "store";
    where = "the store at " + root.string();
    auto fs_writer = FsStoreWriter::create(root, /*durable=*/true);
    if (!fs_writer) return std::unexpected("cannot open the store: " + fs_writer.error().message());
    // The data directory belongs to one database: its log and its snapshot.
    auto names = fs_writer->root_names();
    if (!names) return std::unexpected(where + ": cannot list its roots: " + names.error().message());
    for (const std::string& name : *names) {
      // Roots without the "db:" prefix are ignored; `substr(3)` below cuts that prefix for the
      // message.
      if (name.starts_with("db:") && name != store::db_root_name(database))
        return std::unexpected(where + " holds the snapshot of database " +
                               core::quoted(name.substr(3)) + ", not of " + core::quoted(database));
    }
    // The directory store tells the publisher which blobs exist already; for PostgreSQL `present`
    // stays empty.
    auto ids = fs_writer->blob_ids();
    if (!ids) return std::unexpected(where + ": cannot list its blobs: " + ids.error().message());
    present = std::move(*ids);
    writer = std::make_unique<FsStoreWriter>(std::move(*fs_writer));
    log = open_file_tx_log(*options_.store_dir / "txlog", database);
  } else {
    where = "the PostgreSQL store";
    // libpq's own text; it does not repeat the connection string.
    auto pg_writer = PgStoreWriter::create(*options_.postgres);
    if (!pg_writer) return std::unexpected("cannot open the store: " + pg_writer.error().message());
    writer = std::make_unique<PgStoreWriter>(std::move(*pg_writer));
    log = open_pg_tx_log(*options_.postgres, database);
  }
  auto publisher = SnapshotPublisher::open(std::move(writer), database, where, options_.retention,
                                           present);
  if (!publisher) return std::unexpected(publisher.error());
  publisher_ = std::move(*publisher);
  // Checked after the publisher, so when both fail the publisher's error is the one reported.
  if (!log) return std::unexpected(log.error());
  // A warning does not stop the start; it is kept beside the recovered state.
  recovery_warning_ = log->warning;
  tx_log_ = std::move(log->log);
  // A reference into the publisher, empty when the store has no snapshot. `recover` must be done
  // with it before `release_loaded` below.
  const auto& loaded = publisher_->loaded();
  auto r = recover(loaded ? &*loaded : nullptr, std::move(log->records));
  publisher_->release_loaded();
  return r;
}

// Appends one transaction. `t` must be `log_.size() + 1`, since lookups index the log by `t - 1`.
// `datoms_end` is the exclusive end of its datoms in `datoms_`: transactions of 3 and then 2
// datoms get the ends 3 and 5.
void StandInTransactor::add_entry(std::uint64_t t, std::int64_t instant,
                                  const std::string& datoms_payload,
                                  std::span<const core::Datom> datoms, bool naming_changed,
                                  std::shared_ptr<const std::string> schema) {
  datoms_.insert(datoms_.end(), datoms.begin(), datoms.end());
  Entry entry;
  entry.t = t;
  entry.instant = instant;
  entry.datoms = datoms_payload;
  entry.naming_changed = naming_changed;
  // A null `schema` means the naming did not change, so the entry shares the pointer of the one
  // before it, or the bootstrap schema when it is the first.
  entry.schema = schema ? std::move(schema) : (log_.empty() ? bootstrap_schema_ : log_.back().schema);
  entry.datoms_end = datoms_.size();
  log_.push_back(std::move(entry));
}

// The snapshot gives the transactions up to its basis (its datoms grouped by transaction; the
// replay handshake carries the schema, so their reports need none of their own), the log those
// after it.
std::expected<void, std::string> StandInTransactor::recover(const LoadedSnapshot* snapshot,
                                                            std::vector<LogRecord> records) {
  std::uint64_t basis = 0;
  core::EntityId next = kFirstUserEntity;
  if (snapshot) {
    auto metadata = protocol::decode_metadata(snapshot->metadata);
    if (!metadata)
      return std::unexpected("the snapshot's metadata cannot be read: " + metadata.error().message());
    basis = snapshot->basis_t;
    // A copy, because the snapshot's own order is still handed to `from_current_snapshot`. The
    // stable sort keeps that order among the datoms of one transaction.
    std::vector<core::Datom> by_tx = snapshot->datoms;
    std::stable_sort(by_tx.begin(), by_tx.end(), [](const core::Datom& a, const core::Datom& b) {
      return a.tx < b.tx;
    });
    db_ = db::Db::from_current_snapshot(basis, std::move(metadata->schema),
                                        std::move(metadata->idents), std::move(metadata->interner),
                                        snapshot->datoms);
    auto schema = schema_payload(db_);
    std::size_t at = 0;
    // Each t up to the basis gets an entry even if no datom of it is left, which keeps `log_[t -
    // 1]` right. With basis 3 and datoms of 1 and 3 alone, t 2 gets an empty group and instant 0.
    for (std::uint64_t t = 1; t <= basis; ++t) {
      const std::size_t from = at;
      while (at < by_tx.size() && by_tx[at].tx == core::tx_entity_id(t)) ++at;
      std::span<const core::Datom> group(by_tx.data() + from, at - from);
      std::int64_t instant = 0;
      for (const core::Datom& d : group) {
        // The instant is read from the datom the transaction entity holds about itself.
        if (d.a == db::kTxInstantAttr && d.e == d.tx && d.added) instant = d.v.as_instant();
      }
      auto payload = encode_datoms(group, db_.interner());
      if (!payload)
        return std::unexpected("the snapshot's datoms cannot be encoded: " + payload.error().message());
      add_entry(t, instant, *payload, group, false, schema);
      // The maximum keeps an entry with instant 0 from pulling the last instant back.
      last_instant_ = std::max(last_instant_, instant);
    }
    if (at != by_tx.size())
      return std::unexpected("the snapshot holds datoms of transactions after its basis " +
                             std::to_string(basis));
    // Entity ids are never given out twice: past every entity and every entity a ref names.
    for (const core::Datom& d : by_tx) {
      // Transaction entities have ids of their own kind and must not push the counter up. A user
      // entity 5000 moves `next` to at least 5001; an entity named just by a ref is covered by the
      // next check.
      if (!core::is_tx_entity_id(d.e)) next = std::max(next, d.e + 1);
      if (d.v.type() == core::ValueType::Ref && !core::is_tx_entity_id(d.v.as_ref()))
        next = std::max(next, d.v.as_ref() + 1);
    }
  }
  // An empty log is accepted and the snapshot stands alone, but a log that stops short of the
  // snapshot is refused.
  if (!records.empty() && records.back().t < basis)
    return std::unexpected("the transaction log ends at t " + std::to_string(records.back().t) +
                           ", before the snapshot's basis " + std::to_string(basis));
  // With basis 5 and records 1 to 7, records 6 and 7 remain to be replayed.
  std::erase_if(records, [&](const LogRecord& r) { return r.t <= basis; });
  // A log that starts at 8 after basis 5 would leave 6 and 7 unknown and break the indexing of
  // `log_`.
  if (!records.empty() && records.front().t != basis + 1)
    return std::unexpected("the transaction log resumes at t " + std::to_string(records.front().t) +
                           ", after the snapshot's basis " + std::to_string(basis));
  for (LogRecord& r : records) {
    // Decoding may add keywords, so it works on a copy and `db_` keeps its own interner until the
    // record is applied.
    core::KeywordInterner interner = db_.interner();
    auto datoms = protocol::decode_datoms(r.datoms, interner);
    if (!datoms)
      return std::unexpected("the log record of t " + std::to_string(r.t) +
                             " cannot be read: " + datoms.error().message());
    std::shared_ptr<const std::string> schema;
    db::Db next_db = db_;
    if (r.schema) {
      auto decoded = protocol::decode_schema(*r.schema);
      if (!decoded)
        return std::unexpected("the log record of t " + std::to_string(r.t) +
                               " holds a schema that cannot be read: " + decoded.error().message());
      next_db = next_db.with_schema(std::move(decoded->schema), std::move(decoded->idents),
                                    std::make_shared<const core::KeywordInterner>(std::move(interner)));
      // Moves the text out but leaves the optional engaged, so `r.schema.has_value()` still
      // reports the naming change to `add_entry` below.
      schema = std::make_shared<const std::string>(std::move(*r.schema));
    } else if (interner.size() != db_.interner().size()) {
      // The record brought new keywords but no schema. Comparing sizes is enough because the
      // interner only grows.
      next_db = next_db.with_schema(db_.schema(), db_.idents(),
                                    std::make_shared<const core::KeywordInterner>(std::move(interner)));
    }
    db_ = std::move(next_db).with_transaction_at(r.t, r.instant, *datoms);
    add_entry(r.t, r.instant, r.datoms, *datoms, r.schema.has_value(), std::move(schema));
    last_instant_ = std::max(last_instant_, r.instant);
    // The log keeps the counter itself, so ids given out by a replayed transaction are not given
    // out again, even if its datoms do not show them.
    next = std::max(next, r.next_entity_id);
  }
  next_entity_id_ = next;
  // Recovered transactions count as published at once, as no subscriber exists yet.
  // `handed_datoms_` stops at the snapshot's basis, so the first `write_snapshot` hands over what
  // the log added.
  published_t_ = db_.basis_t();
  // The snapshot's datoms are in the store already.
  handed_datoms_ = basis == 0 ? 0 : log_[basis - 1].datoms_end;
  return {};
}

StandInTransactor::~StandInTransactor() {
  {
    // Streams are ended under `mu_`, together with `stopping_`, so a subscribe that gets the lock
    // later is refused and not left open.
    std::lock_guard lock(mu_);
    stopping_ = true;
    const grpc::Status stopped(grpc::StatusCode::UNAVAILABLE, "transactor stopped");
    for (Subscriber& s : subscribers_) s.sink->end(stopped);
    subscribers_.clear();
  }
  changed_.notify_all();
  // Joined without `mu_`: both threads need it to see `stopping_` and finish, so joining under the
  // lock would deadlock.
  if (heartbeats_.joinable()) heartbeats_.join();
  // The publisher thread publishes what is left before it ends.
  if (publisher_thread_.joinable()) publisher_thread_.join();
}

// Writes `status` just when it returns false.
bool StandInTransactor::open_database(const std::string& name, grpc::Status& status) const {
  if (name == options_.database) return true;
  status = grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown database " + core::quoted(name));
  return false;
}

v1::SubscribeItem StandInTransactor::handshake_item(
    std::uint64_t basis, const std::shared_ptr<const std::string>& schema) const {
  v1::SubscribeItem item;
  v1::Handshake* h = item.mutable_handshake();
  h->set_basis_t(basis);
  h->set_index_basis_t(0);
  h->set_schema(*schema);
  h->set_heartbeat_interval_ms(options_.heartbeat_interval_ms);
  return item;
}

// The schema as subscribers know it, which can be older than that of `db_` while reports are held.
// Call it and use the result under `mu_`.
const std::shared_ptr<const std::string>& StandInTransactor::published_schema() const {
  return published_t_ == 0 ? bootstrap_schema_ : log_[published_t_ - 1].schema;
}

// Sends `s` every published report it has not had. Live delivery announces a naming change
// with a handshake before the report; a replay does not need to, since the opening handshake
// already carries the published schema.
void StandInTransactor::deliver(Subscriber& s, bool live) {
  // A silent stream stays in the list and counts as open, but its `next_t` no longer moves.
  if (s.silent) return;
  // `next_t` advances after a successful send. A failed send just marks the subscriber; `prune`
  // removes it later, since erasing here would upset the caller's loop over `subscribers_`.
  for (; s.next_t <= published_t_; ++s.next_t) {
    const Entry& e = log_[s.next_t - 1];
    // If t 8 changes the naming, a live subscriber gets a handshake with basis 7 and the new
    // schema, then report 8, so it can read the report's datoms.
    if (live && e.naming_changed && !s.sink->send(handshake_item(e.t - 1, e.schema))) {
      s.gone = true;
      return;
    }
    v1::SubscribeItem item;
    v1::TxReport* r = item.mutable_tx_report();
    r->set_t(e.t);
    r->set_tx_instant(e.instant);
    r->set_datoms(e.datoms);
    if (!s.sink->send(item)) {
      s.gone = true;
      return;
    }
  }
}

// Requires `mu_`. `published_t_` is set first because `deliver` sends up to it.
void StandInTransactor::publish_up_to(std::uint64_t t) {
  published_t_ = t;
  for (Subscriber& s : subscribers_) deliver(s, true);
  prune();
  if (!publisher_ || published_t_ != log_.size()) return;
  if (options_.publish_interval) {
    changed_.notify_all();  // the publisher thread takes it from here
    return;
  }
  // Runs with `mu_` held, so the commit waits for the store. A failure does not undo the commit;
  // it is kept for `last_publish_error`, and a success clears it.
  auto r = write_snapshot();
  last_publish_error_ = r ? std::string() : r.error();
}

// Requires `mu_`. Copies the published datoms not yet handed out, so that `publish` can work
// without the lock. After a publication ending at 3, one ending at 5 takes the datoms at 3 and 4.
StandInTransactor::Publication StandInTransactor::take_publication() {
  const std::size_t end = published_t_ == 0 ? 0 : log_[published_t_ - 1].datoms_end;
  Publication p;
  // With nothing new the datoms stay empty, but the basis and the metadata are still filled in.
  if (end > handed_datoms_)
    p.datoms.assign(datoms_.begin() + static_cast<std::ptrdiff_t>(handed_datoms_),
                    datoms_.begin() + static_cast<std::ptrdiff_t>(end));
  handed_datoms_ = std::max(handed_datoms_, end);
  p.basis_t = published_t_;
  // The naming of the committed value covers every keyword of the published datoms: the
  // interner only grows.
  p.metadata = encode_metadata(*published_schema(), encode_naming(db_.interner()));
  return p;
}

// Requires `mu_` and a configured publisher.
std::expected<void, std::string> StandInTransactor::write_snapshot() {
  Publication p = take_publication();
  auto r = publisher_->publish(p.datoms, p.basis_t, p.metadata);
  if (!r) return std::unexpected("cannot publish a snapshot: " + r.error());
  // With an interval the publisher thread does the collecting.
  if (!options_.publish_interval) {
    if (auto collected = publisher_->collect(); !collected)
      return std::unexpected("cannot delete old blobs: " + collected.error());
  }
  return {};
}

// Publishes at most every publish_interval while commits come, deletes blobs whose grace is
// over, and publishes what is left when the transactor stops. A publication runs without mu_
// (commits go on meanwhile) but under publishing_, so publications reach the store in order.
void StandInTransactor::publish_loop() {
  // `create` starts this thread just when the interval is set, so it can be dereferenced.
  const auto interval = *options_.publish_interval;
  while (true) {
    bool last = false;
    {
      std::unique_lock lock(mu_);
      // Wakes after a second even without commits, so that `collect` below still gets its turn
      // while the database is idle.
      changed_.wait_for(lock, std::chrono::seconds(1), [&] {
        return stopping_ || published_t_ > publisher_->published_basis_t();
      });
      // Remembered under the lock and acted on after the publication below, so a stop still gets
      // one last pass.
      last = stopping_;
    }
    std::string error;
    {
      // `publishing_` comes before `mu_`, as in `publish_snapshot`; the opposite order in one of
      // them could deadlock.
      std::lock_guard publishing(publishing_);
      std::unique_lock lock(mu_);
      // Checked again because the wait may have timed out, or `publish_snapshot` may have caught
      // up in between.
      if (published_t_ > publisher_->published_basis_t()) {
        Publication p = take_publication();
        lock.unlock();
        if (auto r = publisher_->publish(p.datoms, p.basis_t, p.metadata); !r)
          error = "cannot publish a snapshot: " + r.error();
      }
    }
    // The object is being destroyed, so `last_publish_error` can no longer be asked and the error
    // goes to stderr.
    if (last) {
      if (!error.empty()) std::fprintf(stderr, "velsar-devserver: %s\n", error.c_str());
      return;
    }
    // `collect` runs even after a failed publication, but the publication's error is the one kept.
    if (auto collected = publisher_->collect(); !collected && error.empty())
      error = "cannot delete old blobs: " + collected.error();
    std::unique_lock lock(mu_);
    // Overwritten in each round, so a round without errors clears an earlier one.
    last_publish_error_ = error;
    // At most one publication per interval; a stop ends the wait.
    changed_.wait_for(lock, interval, [&] { return stopping_; });
  }
}

// Requires `mu_`. Drops streams with a failed send as well as those that ended by themselves, and
// wakes the threads waiting on the subscription count.
void StandInTransactor::prune() {
  std::erase_if(subscribers_, [](const Subscriber& s) { return s.gone || !s.sink->alive(); });
  changed_.notify_all();
}

grpc::Status StandInTransactor::subscribe(const v1::SubscribeRequest& request,
                                          std::shared_ptr<SubscriptionSink> sink) {
  std::lock_guard lock(mu_);
  // Recorded before the checks, so refused requests also count for `wait_subscribe_requests`.
  subscribe_bases_.push_back(request.basis_t());
  changed_.notify_all();
  if (stopping_) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "transactor stopped");
  grpc::Status status;
  if (!open_database(request.database(), status)) return status;
  // A request uses up at most one fault, tried in this order: a refusal, a prepared first item,
  // silence.
  if (auto refusal = take(subscribe_refusals_)) return *refusal;
  // The stream gets this one item and ends; it does not join `subscribers_`.
  if (first_item_count_ > 0) {
    --first_item_count_;
    sink->send(*first_item_);
    sink->end(grpc::Status::OK);
    return grpc::Status::OK;
  }
  // A basis above the published one gets the handshake alone (the subscriber refuses it) and
  // then the reports after the published basis.
  Subscriber s{std::move(sink), std::min(request.basis_t(), published_t_) + 1, false, false};
  // A silent stream does not even get the handshake.
  if (silent_subscribes_ > 0) {
    --silent_subscribes_;
    s.silent = true;
  } else {
    if (!s.sink->send(handshake_item(published_t_, published_schema()))) return grpc::Status::OK;
    // With 10 published, a request basis of 7 starts at 8 and replays 8, 9 and 10; a basis of 15
    // is cut to 10, so nothing is replayed and the next report is 11.
    deliver(s, false);
  }
  // `mu_` has been held since before the replay, so no commit can fall between the replayed
  // reports and the live ones.
  subscribers_.push_back(std::move(s));
  prune();
  return grpc::Status::OK;
}

grpc::Status StandInTransactor::transact(const v1::TransactRequest& request,
                                         v1::TransactResponse& response) {
  {
    std::lock_guard lock(mu_);
    // Counts refused requests too, but not direct calls of `transact_edn`.
    ++transact_requests_;
    grpc::Status status;
    if (!open_database(request.database(), status)) return status;
    if (auto refusal = take(transact_refusals_)) return *refusal;
  }
  // Decoding touches no shared state, so it runs without `mu_`, which `transact_edn` then locks
  // for itself.
  auto forms = protocol::decode_edn(request.tx_data());
  if (!forms)
    return grpc::Status(grpc::StatusCode::ABORTED,
                        "transaction data does not decode: " + forms.error().message());
  return transact_edn(*forms, response);
}

// Holds `mu_` for the whole commit, so transactions run one after another. Whatever can refuse the
// transaction comes before the first change to the members.
grpc::Status StandInTransactor::transact_edn(const core::Edn& forms,
                                             v1::TransactResponse& response) {
  std::lock_guard lock(mu_);
  if (stopping_) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "transactor stopped");
  // Instants do not decrease: with the last at 1000 and the clock at 900, this transaction gets
  // 1000 as well.
  std::int64_t instant = std::max(options_.clock(), last_instant_);
  // A working copy; a refused transaction leaves `next_entity_id_` as it was.
  core::EntityId next = next_entity_id_;
  auto outcome = interpret_transaction(db_, forms, instant, next);
  // A refusal quotes the user's data; ABORTED is never retried by a client.
  if (!outcome) return grpc::Status(grpc::StatusCode::ABORTED, outcome.error());
  auto payload = encode_datoms(outcome->datoms, outcome->db_after.interner());
  if (!payload)
    return grpc::Status(grpc::StatusCode::INTERNAL,
                        "cannot encode the datoms: " + payload.error().message());
  std::shared_ptr<const std::string> schema;
  if (outcome->naming_changed) schema = schema_payload(outcome->db_after);
  // The record is appended before memory changes, so a transaction that could not be kept is
  // neither visible nor reported.
  if (tx_log_) {
    LogRecord record{outcome->db_after.basis_t(), instant, next, *payload,
                     schema ? std::optional<std::string>(*schema) : std::nullopt};
    if (auto r = tx_log_->append(record); !r)
      return grpc::Status(grpc::StatusCode::INTERNAL, "the transaction is not kept: " + r.error());
  }

  const std::uint64_t before = db_.basis_t();
  db_ = std::move(outcome->db_after);
  next_entity_id_ = next;
  last_instant_ = instant;
  add_entry(db_.basis_t(), instant, *payload, outcome->datoms, outcome->naming_changed,
            std::move(schema));
  // While reports are held the commit still succeeds and is answered; `release_reports` sends it
  // later. Otherwise subscribers are sent the report before this reply is complete.
  if (!holding_) publish_up_to(db_.basis_t());

  core::Edn::Entries tempids;
  for (const auto& [name, id] : outcome->tempids)
    tempids.emplace_back(core::Edn::str(name), core::Edn::long_(static_cast<std::int64_t>(id)));
  response.set_basis_before(before);
  response.set_basis_t(db_.basis_t());
  response.set_tx_instant(instant);
  response.set_tempids(protocol::encode_edn(core::Edn::sorted_map(std::move(tempids))));
  // Moved last, after the log record and the entry have taken their copies.
  response.set_tx_data(std::move(*payload));
  return grpc::Status::OK;
}

// Answers with the committed basis, which is ahead of what subscribers have seen while reports are
// held.
grpc::Status StandInTransactor::sync(const v1::SyncRequest& request, v1::SyncResponse& response) {
  std::lock_guard lock(mu_);
  grpc::Status status;
  if (!open_database(request.database(), status)) return status;
  response.set_basis_t(db_.basis_t());
  return grpc::Status::OK;
}

grpc::Status StandInTransactor::storage_info(const v1::GetStorageInfoRequest& request,
                                             v1::GetStorageInfoResponse& response) {
  std::lock_guard lock(mu_);
  grpc::Status status;
  if (!open_database(request.database(), status)) return status;
  response.set_basis_t(db_.basis_t());
  if (options_.store_dir) {
    // Made absolute because a relative path would mean another place to a process with a different
    // working directory.
    response.mutable_storage()->mutable_filesystem()->set_data_dir(
        std::filesystem::absolute(*options_.store_dir).string());
  } else if (options_.postgres) {
    response.mutable_storage()->mutable_postgres()->set_connection_string(*options_.postgres);
  } else {
    response.mutable_storage()->mutable_memory();
  }
  return grpc::Status::OK;
}

std::uint64_t StandInTransactor::basis_t() const {
  std::lock_guard lock(mu_);
  return db_.basis_t();
}

// Lags behind `basis_t` while reports are held.
std::uint64_t StandInTransactor::published_basis_t() const {
  std::lock_guard lock(mu_);
  return published_t_;
}

db::Db StandInTransactor::db() const {
  std::lock_guard lock(mu_);
  return db_;
}

std::vector<core::Datom> StandInTransactor::log_datoms() const {
  std::lock_guard lock(mu_);
  return datoms_;
}

std::vector<std::uint64_t> StandInTransactor::subscribe_bases() const {
  std::lock_guard lock(mu_);
  return subscribe_bases_;
}

// Requires `mu_`. Skips ended streams that `prune` has not removed yet.
std::size_t StandInTransactor::count_open() const {
  return static_cast<std::size_t>(std::count_if(
      subscribers_.begin(), subscribers_.end(),
      [](const Subscriber& s) { return !s.gone && s.sink->alive(); }));
}

std::size_t StandInTransactor::open_subscriptions() const {
  std::lock_guard lock(mu_);
  return count_open();
}

bool StandInTransactor::wait_open_subscriptions(std::size_t n,
                                                std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(mu_);
  while (true) {
    // Looked at before the deadline, so a limit of 0 still makes one check. The count must equal
    // `n`; more streams do not satisfy it.
    if (count_open() == n) return true;
    // Streams end on gRPC's threads without telling us; look again now and then.
    auto wake =
        std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(10));
    if (changed_.wait_until(lock, wake) == std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline)
      return false;
  }
}

bool StandInTransactor::wait_subscribe_requests(std::size_t n,
                                                std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // The recorded bases are not cleared, so `n` counts requests since the transactor was created,
  // not since this call.
  return changed_.wait_for(lock, limit, [&] { return subscribe_bases_.size() >= n; });
}

// Waits for a publication of the publisher thread to finish, then writes what is published;
// transactions still held back are left out.
std::expected<void, std::string> StandInTransactor::publish_snapshot() {
  std::lock_guard publishing(publishing_);
  std::lock_guard lock(mu_);
  if (!publisher_) return std::unexpected(std::string("no store is configured"));
  return write_snapshot();
}

// Needs no `mu_` for the pointer: `publisher_` is set before the threads start and not replaced.
// Without a store the answer is 0.
std::uint64_t StandInTransactor::store_basis_t() const {
  return publisher_ ? publisher_->published_basis_t() : 0;
}

std::size_t StandInTransactor::transact_requests() const {
  std::lock_guard lock(mu_);
  return transact_requests_;
}

std::string StandInTransactor::last_publish_error() const {
  std::lock_guard lock(mu_);
  return last_publish_error_;
}

// Adds to refusals already queued, so repeated calls are served in the order they were made.
void StandInTransactor::refuse_subscribes(grpc::Status status, std::size_t count) {
  std::lock_guard lock(mu_);
  subscribe_refusals_.insert(subscribe_refusals_.end(), count, status);
}

void StandInTransactor::silence_subscribes(std::size_t count) {
  std::lock_guard lock(mu_);
  silent_subscribes_ += count;
}

// Lasts for the life of these streams: `clear_faults` does not make them speak again.
void StandInTransactor::silence_open_streams() {
  std::lock_guard lock(mu_);
  for (Subscriber& s : subscribers_) s.silent = true;
}

// Replaces an earlier item and its count, unlike the refusals, which add up.
void StandInTransactor::open_with(v1::SubscribeItem item, std::size_t count) {
  std::lock_guard lock(mu_);
  first_item_ = std::move(item);
  first_item_count_ = count;
}

// The list is emptied at once, so clients must subscribe again to get further reports.
void StandInTransactor::end_streams(grpc::Status status) {
  std::lock_guard lock(mu_);
  for (Subscriber& s : subscribers_) s.sink->end(status);
  subscribers_.clear();
  changed_.notify_all();
}

// Open streams stay open and still receive reports.
void StandInTransactor::stop_heartbeats(bool stopped) {
  std::lock_guard lock(mu_);
  heartbeats_stopped_ = stopped;
}

// Taken from the queue by `transact` alone; a direct `transact_edn` is not refused by it.
void StandInTransactor::refuse_transacts(grpc::Status status, std::size_t count) {
  std::lock_guard lock(mu_);
  transact_refusals_.insert(transact_refusals_.end(), count, status);
}

void StandInTransactor::standby(std::size_t count) {
  refuse_transacts(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "standby"), count);
}

void StandInTransactor::hold_reports() {
  std::lock_guard lock(mu_);
  holding_ = true;
}

void StandInTransactor::release_reports() {
  std::lock_guard lock(mu_);
  holding_ = false;
  // With 4 published and 7 committed, subscribers get the reports 5, 6 and 7 in order, followed by
  // one snapshot at most.
  if (published_t_ < log_.size()) publish_up_to(log_.size());
}

void StandInTransactor::clear_faults() {
  std::lock_guard lock(mu_);
  subscribe_refusals_.clear();
  silent_subscribes_ = 0;
  first_item_.reset();
  first_item_count_ = 0;
  heartbeats_stopped_ = false;
  transact_refusals_.clear();
  holding_ = false;
  // Ending the hold must also send what piled up, or it would wait for the next commit.
  if (published_t_ < log_.size()) publish_up_to(log_.size());
}

void StandInTransactor::heartbeat_loop() {
  const auto period = std::chrono::milliseconds(options_.heartbeat_interval_ms);
  std::unique_lock lock(mu_);
  auto next = std::chrono::steady_clock::now() + period;
  while (!stopping_) {
    // An interval of 0 means no heartbeats; the thread just waits for the stop.
    if (options_.heartbeat_interval_ms == 0) {
      changed_.wait(lock, [&] { return stopping_; });
      break;
    }
    // `changed_` is notified for many reasons, but the predicate looks at the stop alone and
    // `next` is a fixed time, so other wake-ups do not delay the beat.
    if (changed_.wait_until(lock, next, [&] { return stopping_; })) break;
    // Counted from now and not from the missed time, so a late beat is not followed by a burst.
    next = std::chrono::steady_clock::now() + period;
    if (heartbeats_stopped_) continue;
    v1::SubscribeItem item;
    // The published basis, so a heartbeat does not give away transactions whose reports are held.
    item.mutable_heartbeat()->set_basis_t(published_t_);
    for (Subscriber& s : subscribers_) {
      if (!s.silent && !s.gone && !s.sink->send(item)) s.gone = true;
    }
    prune();
  }
}

}  // namespace velsar::standin
