// StandInTransactor: the state and behaviour of the development transactor, apart from gRPC.
//
// It keeps one database: a transaction log (one entry per committed transaction, its datom
// payload and the schema payload after it) and the current database value. It orders
// transactions (interpret_transaction), serves subscriptions (a handshake, the replay of the
// log after the subscriber's basis, then live reports and heartbeats), answers sync and storage
// questions, publishes snapshots into a file-system or PostgreSQL store, and injects faults on
// request.
//
// A transaction that defines or changes an attribute or an ident is announced to live
// subscribers by a handshake carrying the new schema just before its report, so that a
// subscriber knows an attribute before the first datom that uses it.
//
// Published basis: reports, handshakes, replays and snapshots show the log up to the published
// basis. It follows the committed basis at once, except while reports are held
// (hold_reports), when it stays behind until release_reports. Transact and Sync answer with the
// committed basis.
//
// Durability (with a store): a transaction is acknowledged only once its log record is durable
// (tx_log.hpp: a file beside the file-system store, a table beside the PostgreSQL one). create
// recovers from what the store holds: the latest published snapshot, then the log records after
// its basis, so t, entity ids, instants and the schema continue. Snapshots are published
// incrementally (snapshot_publisher.hpp): after every commit, or with publish_interval by a
// thread of their own at most that often and once more at destruction; subscribers between two
// publications catch up through their stream.
//
// The object outlives the gRPC servers that serve it (DevServer), so a test can stop a server
// and start another on the same port over the same log. Thread-safe: every public function may
// be called from any thread. One mutex guards the state; sinks are called with it held, so a
// sink must not call back into the transactor.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <deque>
#include <vector>

#include <grpcpp/support/status.h>

#include "core/edn.hpp"
#include "db/db.hpp"
#include "testing/snapshot_publisher.hpp"
#include "testing/tx_log.hpp"
#include "velsar/v1/velsar.pb.h"

namespace velsar::standin {

// Where one subscription's items go; the gRPC stream implements it.
class SubscriptionSink {
 public:
  virtual ~SubscriptionSink() = default;
  // Queues `item` for sending. False when the stream is gone; the transactor then drops the sink.
  virtual bool send(const v1::SubscribeItem& item) = 0;
  // Ends the stream with `status` after the items queued so far.
  virtual void end(const grpc::Status& status) = 0;
  // False once the stream is gone (ended, cancelled or its client left).
  virtual bool alive() const = 0;
};

struct StandInOptions {
  std::string database;
  // Period of heartbeats and the interval the handshake announces; 0 sends none.
  std::uint64_t heartbeat_interval_ms = 1000;
  // Publish snapshots into the file-system store under this data directory, in its
  // subdirectory "store" (created when missing), and keep the transaction log in its file
  // "txlog", or
  std::optional<std::filesystem::path> store_dir;
  // into the PostgreSQL database of this connection string, the log in its table
  // velsar_tx_log (the tables created when missing). The string goes to peers that ask for the
  // storage; it never appears in a message.
  std::optional<std::string> postgres;
  // Milliseconds since the Unix epoch; the system clock when empty. Instants never decrease:
  // a transaction gets the later of the clock and the previous instant.
  std::function<std::int64_t()> clock;
  // With a store: publish at most this often, from a thread of the transactor's own (and at
  // destruction). None publishes after every commit, before the commit's reply.
  std::optional<std::chrono::milliseconds> publish_interval;
  // How long blobs no publication reaches any more are kept (snapshot_publisher.hpp).
  PublisherOptions retention;
};

class StandInTransactor {
 public:
  // Fails with a message when the store cannot be opened, or holds what the transactor cannot
  // recover from (the message names the file, table, root or blob and what is wrong: a damaged
  // log record, another database's snapshot or log, a newer format), or when the first snapshot
  // cannot be written. REQUIRES: not both store_dir and postgres.
  static std::expected<std::shared_ptr<StandInTransactor>, std::string> create(
      StandInOptions options);
  ~StandInTransactor();
  StandInTransactor(const StandInTransactor&) = delete;
  StandInTransactor& operator=(const StandInTransactor&) = delete;

  const StandInOptions& options() const { return options_; }
  // What recovery dropped (a torn last log record), or empty.
  const std::string& recovery_warning() const { return recovery_warning_; }

  // ---- the services ----

  // Starts a subscription into `sink` (a handshake, the replay, then live items), or returns
  // the status that refuses it (an unknown database, an injected refusal); `sink` is then unused.
  grpc::Status subscribe(const v1::SubscribeRequest& request,
                         std::shared_ptr<SubscriptionSink> sink);
  grpc::Status transact(const v1::TransactRequest& request, v1::TransactResponse& response);
  grpc::Status sync(const v1::SyncRequest& request, v1::SyncResponse& response);
  grpc::Status storage_info(const v1::GetStorageInfoRequest& request,
                            v1::GetStorageInfoResponse& response);

  // Transacts `forms` (a Vector of forms) as a Transact call would, without the wire.
  grpc::Status transact_edn(const core::Edn& forms, v1::TransactResponse& response);

  // ---- state for tests ----

  std::uint64_t basis_t() const;            // committed
  std::uint64_t published_basis_t() const;  // what subscribers and snapshots show
  db::Db db() const;                        // the committed value
  // Every datom of the log in commit order.
  std::vector<core::Datom> log_datoms() const;
  // Transact calls that reached the transactor, refused ones included.
  std::size_t transact_requests() const;
  // The basis_t of every Subscribe request received, refused ones included, in arrival order.
  std::vector<std::uint64_t> subscribe_bases() const;
  // Open subscriptions (those a stream still serves).
  std::size_t open_subscriptions() const;
  // Waits until exactly `n` subscriptions are open, or `limit` passes; true when they are.
  bool wait_open_subscriptions(std::size_t n, std::chrono::milliseconds limit) const;
  // Waits until `n` Subscribe requests in total have arrived, or `limit` passes.
  bool wait_subscribe_requests(std::size_t n, std::chrono::milliseconds limit) const;

  // Publishes a snapshot of the published basis into the store now. Fails without a store.
  std::expected<void, std::string> publish_snapshot();
  // The last failure to publish or to delete blobs after a commit (the commit itself stands),
  // or empty.
  std::string last_publish_error() const;
  // The basis of the snapshot last published into the store.
  std::uint64_t store_basis_t() const;

  // ---- faults ----

  // The next `count` Subscribe calls are refused with `status`.
  void refuse_subscribes(grpc::Status status, std::size_t count = 1);
  // The next `count` Subscribe calls are accepted and then get nothing at all.
  void silence_subscribes(std::size_t count = 1);
  // Every open subscription gets nothing more (no reports, no heartbeats) until it ends.
  void silence_open_streams();
  // The next `count` Subscribe calls get `item` as their first and only item, then end.
  void open_with(v1::SubscribeItem item, std::size_t count = 1);
  // Ends every open subscription with `status`.
  void end_streams(grpc::Status status = grpc::Status::OK);
  // Stops (true) or resumes (false) heartbeats; the handshake still announces the interval.
  void stop_heartbeats(bool stopped);
  // The next `count` Transact calls fail with `status` and change nothing.
  void refuse_transacts(grpc::Status status, std::size_t count = 1);
  // Shorthand: FAILED_PRECONDITION "standby" for the next `count` Transact calls.
  void standby(std::size_t count = 1);
  // Keeps the published basis where it is until release_reports; commits go on.
  void hold_reports();
  void release_reports();
  // Clears every pending injected fault (refusals, silences, first items, holds released,
  // heartbeats resumed). Streams already silenced stay silent.
  void clear_faults();

 private:
  struct Entry {
    std::uint64_t t = 0;
    std::int64_t instant = 0;
    std::string datoms;  // datom list payload
    bool naming_changed = false;
    std::shared_ptr<const std::string> schema;  // schema payload after this transaction
    std::size_t datoms_end = 0;  // datoms_ up to here hold the log up to this transaction
  };
  struct Subscriber {
    std::shared_ptr<SubscriptionSink> sink;
    std::uint64_t next_t = 1;  // the next report it gets
    bool silent = false;
    bool gone = false;  // a send failed
  };

  explicit StandInTransactor(StandInOptions options);

  // Opens the store and the log and recovers from them (create's failures).
  std::expected<void, std::string> open_store();
  std::expected<void, std::string> recover(const LoadedSnapshot* snapshot,
                                           std::vector<LogRecord> records);
  // Appends the log entry of transaction `t` for `datoms` and the schema after it.
  void add_entry(std::uint64_t t, std::int64_t instant, const std::string& datoms_payload,
                 std::span<const core::Datom> datoms, bool naming_changed,
                 std::shared_ptr<const std::string> schema);

  // REQUIRES: mu_ held, for all below.
  bool open_database(const std::string& name, grpc::Status& status) const;
  v1::SubscribeItem handshake_item(std::uint64_t basis,
                                   const std::shared_ptr<const std::string>& schema) const;
  const std::shared_ptr<const std::string>& published_schema() const;
  void publish_up_to(std::uint64_t t);
  void deliver(Subscriber& s, bool live);
  // Publishes the published basis into the store.
  std::expected<void, std::string> write_snapshot();
  // What write_snapshot publishes, taken out under mu_ so that a publication can run without it.
  struct Publication {
    std::vector<core::Datom> datoms;
    std::uint64_t basis_t = 0;
    std::string metadata;
  };
  Publication take_publication();
  void prune();
  std::size_t count_open() const;

  void heartbeat_loop();
  void publish_loop();

  StandInOptions options_;
  // Taken before mu_ by a publication that runs without mu_ (publish_loop, publish_snapshot).
  std::mutex publishing_;
  mutable std::mutex mu_;
  std::unique_ptr<SnapshotPublisher> publisher_;  // none without a store
  std::unique_ptr<TxLog> tx_log_;                 // none without a store
  std::string recovery_warning_;
  std::size_t handed_datoms_ = 0;  // datoms_ up to here went to the publisher
  std::size_t transact_requests_ = 0;
  mutable std::condition_variable changed_;  // subscriptions or requests changed; stopping
  db::Db db_;
  core::EntityId next_entity_id_;
  std::int64_t last_instant_ = 0;
  std::vector<Entry> log_;  // log_[t - 1] is transaction t
  std::vector<core::Datom> datoms_;
  std::shared_ptr<const std::string> bootstrap_schema_;
  std::uint64_t published_t_ = 0;
  bool holding_ = false;
  std::vector<Subscriber> subscribers_;
  std::vector<std::uint64_t> subscribe_bases_;
  std::string last_publish_error_;

  std::deque<grpc::Status> subscribe_refusals_;  // front first
  std::size_t silent_subscribes_ = 0;
  std::optional<v1::SubscribeItem> first_item_;
  std::size_t first_item_count_ = 0;
  bool heartbeats_stopped_ = false;
  std::deque<grpc::Status> transact_refusals_;

  bool stopping_ = false;
  std::thread heartbeats_;
  std::thread publisher_thread_;  // with publish_interval only
};

}  // namespace velsar::standin
