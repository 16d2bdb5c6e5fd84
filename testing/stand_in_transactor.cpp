#include "testing/stand_in_transactor.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include "core/format.hpp"
#include "protocol/codec.hpp"
#include "store/store_error.hpp"
#include "testing/pg_store_writer.hpp"
#include "testing/store_writer.hpp"
#include "testing/tx_interpreter.hpp"
#include "testing/wire_encoders.hpp"

namespace velsar::testing {
namespace {

std::int64_t system_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::shared_ptr<const std::string> schema_payload(const db::Db& db) {
  return std::make_shared<const std::string>(encode_schema(db.schema(), db.idents()));
}

// Takes the first of a queue of injected statuses, if any.
std::optional<grpc::Status> take(std::vector<grpc::Status>& queue) {
  if (queue.empty()) return std::nullopt;
  grpc::Status s = queue.front();
  queue.erase(queue.begin());
  return s;
}

}  // namespace

StandInTransactor::StandInTransactor(StandInOptions options)
    : options_(std::move(options)),
      db_(bootstrap_db()),
      next_entity_id_(kFirstUserEntity),
      bootstrap_schema_(schema_payload(db_)) {
  if (!options_.clock) options_.clock = system_millis;
}

std::expected<std::shared_ptr<StandInTransactor>, std::string> StandInTransactor::create(
    StandInOptions options) {
  std::shared_ptr<StandInTransactor> t(new StandInTransactor(std::move(options)));
  if (t->options_.store_dir) {
    // A transactor's data directory holds its store under "store", where peers look for it.
    auto writer = FsStoreWriter::create(*t->options_.store_dir / "store");
    if (!writer) return std::unexpected("cannot open the store: " + writer.error().message());
    t->store_ = std::make_unique<FsStoreWriter>(std::move(*writer));
  } else if (t->options_.postgres) {
    // libpq's own text; it does not repeat the connection string.
    auto writer = PgStoreWriter::create(*t->options_.postgres);
    if (!writer) return std::unexpected("cannot open the store: " + writer.error().message());
    t->store_ = std::make_unique<PgStoreWriter>(std::move(*writer));
  }
  if (t->store_) {
    std::lock_guard lock(t->mu_);
    if (auto r = t->write_snapshot(); !r) return std::unexpected(r.error());
  }
  t->heartbeats_ = std::thread([raw = t.get()] { raw->heartbeat_loop(); });
  return t;
}

StandInTransactor::~StandInTransactor() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    const grpc::Status stopped(grpc::StatusCode::UNAVAILABLE, "transactor stopped");
    for (Subscriber& s : subscribers_) s.sink->end(stopped);
    subscribers_.clear();
  }
  changed_.notify_all();
  if (heartbeats_.joinable()) heartbeats_.join();
}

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

const std::shared_ptr<const std::string>& StandInTransactor::published_schema() const {
  return published_t_ == 0 ? bootstrap_schema_ : log_[published_t_ - 1].schema;
}

// Sends `s` every published report it has not had. Live delivery announces a naming change
// with a handshake before the report; a replay does not need to, since the opening handshake
// already carries the published schema.
void StandInTransactor::deliver(Subscriber& s, bool live) {
  if (s.silent) return;
  for (; s.next_t <= published_t_; ++s.next_t) {
    const Entry& e = log_[s.next_t - 1];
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

void StandInTransactor::publish_up_to(std::uint64_t t) {
  published_t_ = t;
  for (Subscriber& s : subscribers_) deliver(s, true);
  prune();
  if (store_ && published_t_ == log_.size()) {
    auto r = write_snapshot();
    last_publish_error_ = r ? std::string() : r.error();
  }
}

std::expected<void, std::string> StandInTransactor::write_snapshot() {
  std::size_t end = published_t_ == 0 ? 0 : log_[published_t_ - 1].datoms_end;
  std::span<const core::Datom> datoms(datoms_.data(), end);
  // The naming of the committed value covers every keyword of the published datoms: the
  // interner only grows.
  std::string metadata = encode_metadata(*published_schema(), encode_naming(db_.interner()));
  auto published =
      testing::publish_snapshot(*store_, options_.database, datoms, published_t_, metadata);
  if (!published)
    return std::unexpected("cannot publish a snapshot: " + published.error().message());
  return {};
}

void StandInTransactor::prune() {
  std::erase_if(subscribers_, [](const Subscriber& s) { return s.gone || !s.sink->alive(); });
  changed_.notify_all();
}

grpc::Status StandInTransactor::subscribe(const v1::SubscribeRequest& request,
                                          std::shared_ptr<SubscriptionSink> sink) {
  std::lock_guard lock(mu_);
  subscribe_bases_.push_back(request.basis_t());
  changed_.notify_all();
  if (stopping_) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "transactor stopped");
  grpc::Status status;
  if (!open_database(request.database(), status)) return status;
  if (auto refusal = take(subscribe_refusals_)) return *refusal;
  if (first_item_count_ > 0) {
    --first_item_count_;
    sink->send(*first_item_);
    sink->end(grpc::Status::OK);
    return grpc::Status::OK;
  }
  // A basis above the published one gets the handshake alone (the subscriber refuses it) and
  // then the reports after the published basis.
  Subscriber s{std::move(sink), std::min(request.basis_t(), published_t_) + 1, false, false};
  if (silent_subscribes_ > 0) {
    --silent_subscribes_;
    s.silent = true;
  } else {
    if (!s.sink->send(handshake_item(published_t_, published_schema()))) return grpc::Status::OK;
    deliver(s, false);
  }
  subscribers_.push_back(std::move(s));
  prune();
  return grpc::Status::OK;
}

grpc::Status StandInTransactor::transact(const v1::TransactRequest& request,
                                         v1::TransactResponse& response) {
  {
    std::lock_guard lock(mu_);
    grpc::Status status;
    if (!open_database(request.database(), status)) return status;
    if (auto refusal = take(transact_refusals_)) return *refusal;
  }
  auto forms = protocol::decode_edn(request.tx_data());
  if (!forms)
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                        "transaction data does not decode: " + forms.error().message());
  return transact_edn(*forms, response);
}

grpc::Status StandInTransactor::transact_edn(const core::Edn& forms,
                                             v1::TransactResponse& response) {
  std::lock_guard lock(mu_);
  if (stopping_) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "transactor stopped");
  std::int64_t instant = std::max(options_.clock(), last_instant_);
  core::EntityId next = next_entity_id_;
  auto outcome = interpret_transaction(db_, forms, instant, next);
  if (!outcome) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, outcome.error());
  auto payload = encode_datoms(outcome->datoms, outcome->db_after.interner());
  if (!payload)
    return grpc::Status(grpc::StatusCode::INTERNAL,
                        "cannot encode the datoms: " + payload.error().message());

  const std::uint64_t before = db_.basis_t();
  db_ = std::move(outcome->db_after);
  next_entity_id_ = next;
  last_instant_ = instant;
  datoms_.insert(datoms_.end(), outcome->datoms.begin(), outcome->datoms.end());
  Entry entry;
  entry.t = db_.basis_t();
  entry.instant = instant;
  entry.datoms = *payload;
  entry.naming_changed = outcome->naming_changed;
  entry.schema = outcome->naming_changed ? schema_payload(db_)
                                         : (log_.empty() ? bootstrap_schema_ : log_.back().schema);
  entry.datoms_end = datoms_.size();
  log_.push_back(std::move(entry));
  if (!holding_) publish_up_to(db_.basis_t());

  core::Edn::Entries tempids;
  for (const auto& [name, id] : outcome->tempids)
    tempids.emplace_back(core::Edn::str(name), core::Edn::long_(static_cast<std::int64_t>(id)));
  response.set_basis_before(before);
  response.set_basis_t(db_.basis_t());
  response.set_tx_instant(instant);
  response.set_tempids(protocol::encode_edn(core::Edn::sorted_map(std::move(tempids))));
  response.set_tx_data(std::move(*payload));
  return grpc::Status::OK;
}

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
  return changed_.wait_for(lock, limit, [&] { return subscribe_bases_.size() >= n; });
}

std::expected<void, std::string> StandInTransactor::publish_snapshot() {
  std::lock_guard lock(mu_);
  if (!store_) return std::unexpected(std::string("no store is configured"));
  return write_snapshot();
}

std::string StandInTransactor::last_publish_error() const {
  std::lock_guard lock(mu_);
  return last_publish_error_;
}

void StandInTransactor::refuse_subscribes(grpc::Status status, std::size_t count) {
  std::lock_guard lock(mu_);
  subscribe_refusals_.insert(subscribe_refusals_.end(), count, status);
}

void StandInTransactor::silence_subscribes(std::size_t count) {
  std::lock_guard lock(mu_);
  silent_subscribes_ += count;
}

void StandInTransactor::silence_open_streams() {
  std::lock_guard lock(mu_);
  for (Subscriber& s : subscribers_) s.silent = true;
}

void StandInTransactor::open_with(v1::SubscribeItem item, std::size_t count) {
  std::lock_guard lock(mu_);
  first_item_ = std::move(item);
  first_item_count_ = count;
}

void StandInTransactor::end_streams(grpc::Status status) {
  std::lock_guard lock(mu_);
  for (Subscriber& s : subscribers_) s.sink->end(status);
  subscribers_.clear();
  changed_.notify_all();
}

void StandInTransactor::stop_heartbeats(bool stopped) {
  std::lock_guard lock(mu_);
  heartbeats_stopped_ = stopped;
}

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
  if (published_t_ < log_.size()) publish_up_to(log_.size());
}

void StandInTransactor::heartbeat_loop() {
  const auto period = std::chrono::milliseconds(options_.heartbeat_interval_ms);
  std::unique_lock lock(mu_);
  auto next = std::chrono::steady_clock::now() + period;
  while (!stopping_) {
    if (options_.heartbeat_interval_ms == 0) {
      changed_.wait(lock, [&] { return stopping_; });
      break;
    }
    if (changed_.wait_until(lock, next, [&] { return stopping_; })) break;
    next = std::chrono::steady_clock::now() + period;
    if (heartbeats_stopped_) continue;
    v1::SubscribeItem item;
    item.mutable_heartbeat()->set_basis_t(published_t_);
    for (Subscriber& s : subscribers_) {
      if (!s.silent && !s.gone && !s.sink->send(item)) s.gone = true;
    }
    prune();
  }
}

}  // namespace velsar::testing
