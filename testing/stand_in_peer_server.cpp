/*
 * Answers the peer gRPC service from an in-process LocalPeer, with refusals and faults a test can
 * switch on. Each handler creates or fetches a reactor, puts it under a reply guard, passes
 * admission and hands the guard to a coroutine, which checks the database name, decodes the
 * request, awaits the peer and answers through the guard. For the four reads a CallTask links the
 * client's cancellation to that coroutine; a transaction has no such link. One mutex guards the
 * peer, the task list, the pending faults and the call count. Calls are turned away as UNAVAILABLE
 * until a peer has been set, and again once the server is stopped.
 */
#include "testing/stand_in_peer_server.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include "client/local_db_backend.hpp"
#include "protocol/codec.hpp"
#include "testing/wire_encoders.hpp"

namespace velsar::standin {

// Ties a call's cancellation to the task working on it: whichever of the two comes second
// aborts the task, which stops its read (LocalDbBackend). Shared by the call's reactor and the
// server.
class CallTask {
 public:
  // Marks the call cancelled and copies the handle in one locked step, so a concurrent attach()
  // either has stored its task already or will see the flag. The abort itself runs with mu_
  // released.
  void cancel() {
    runtime::TaskHandle task;
    {
      std::lock_guard lock(mu_);
      cancelled_ = true;
      task = task_;
    }
    task.abort();
  }
  void attach(runtime::TaskHandle task) {
    bool cancelled = false;
    {
      std::lock_guard lock(mu_);
      task_ = task;
      cancelled = cancelled_;
    }
    // The call was cancelled between the spawn and this point, when cancel() had no handle of this
    // task yet, so the abort falls to attach().
    if (cancelled) task.abort();
  }

 private:
  std::mutex mu_;
  bool cancelled_ = false;
  runtime::TaskHandle task_;
};

namespace {

using core::Edn;

// Compares in time independent of where the texts differ.
bool same_secret(std::string_view a, std::string_view b) {
  // A length mismatch is recorded up front and the loop still walks the whole of `a`. With "ab"
  // against "abc" the loop finds no difference, but diff is already 1, so the result is false. The
  // running time follows the length of `a`, which is the client's value.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
  return diff == 0;
}

grpc::Status invalid(std::string text) {
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::move(text));
}

// The status a failed read or transaction answers with: a refusal of the transactor unchanged,
// a fault of the request INVALID_ARGUMENT, anything else UNAVAILABLE.
grpc::Status status_of(const client::ClientError& e) {
  using K = client::ClientError::Kind;
  // A peer error that carries a gRPC status passes it on as it is, code and text; the other peer
  // errors become UNAVAILABLE with their message.
  if (e.kind() == K::Peer) {
    const peer::PeerError& p = e.as<client::ClientError::Peer>().error;
    if (p.kind() == peer::PeerError::Kind::Status) return p.as<peer::PeerError::Status>().status;
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, e.message());
  }
  if (e.kind() == K::Query || e.kind() == K::Decode) return invalid(e.message());
  // Kinds other than Peer, Query and Decode end here.
  return grpc::Status(grpc::StatusCode::INTERNAL, e.message());
}

client::ViewSelector selector_of(const v1::DbViewSpec& spec) {
  using client::ViewSelector;
  switch (spec.view_case()) {
    case v1::DbViewSpec::kAsOf:
      return ViewSelector::as_of(spec.as_of());
    case v1::DbViewSpec::kSince:
      return ViewSelector::since(spec.since());
    case v1::DbViewSpec::kHistory:
      return ViewSelector::history();
    case v1::DbViewSpec::kAsOfInstant:
      return ViewSelector::as_of_instant(spec.as_of_instant());
    case v1::DbViewSpec::kSinceInstant:
      return ViewSelector::since_instant(spec.since_instant());
    case v1::DbViewSpec::VIEW_NOT_SET:
      break;
  }
  // A spec that sets no view reads the current database.
  return ViewSelector::current();
}

// The elements of an EDN payload that must hold a Vector (`what` names it in the refusal).
std::expected<Edn::Items, grpc::Status> decode_items(std::string_view payload, std::string_view what) {
  auto value = protocol::decode_edn(payload);
  if (!value) return std::unexpected(invalid(std::string(what) + ": " + value.error().message()));
  if (!value->is_vector()) return std::unexpected(invalid(std::string(what) + " must be a vector"));
  return std::move(value->as_vector());
}

std::expected<Edn, grpc::Status> decode_value(std::string_view payload, std::string_view what) {
  auto value = protocol::decode_edn(payload);
  if (!value) return std::unexpected(invalid(std::string(what) + ": " + value.error().message()));
  return std::move(*value);
}

// A call's database must be the peer's.
grpc::Status check_database(const client::LocalPeer& peer, const std::string& database) {
  if (database == peer.db_name()) return grpc::Status::OK;
  return grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown database " + database);
}

using StopCount = std::shared_ptr<std::atomic<std::uint64_t>>;

// Counts a read whose run ended by its stop signal.
void count_stop(const client::ClientError& e, const StopCount& stopped) {
  // The kind must be tested first, since as<Query>() is meaningful only for a Query error. Relaxed
  // order is enough because the counter publishes no other data.
  if (e.kind() == client::ClientError::Kind::Query &&
      e.as<client::ClientError::Query>().error.kind() == query::QueryErrorKind::Stopped) {
    stopped->fetch_add(1, std::memory_order_relaxed);
  }
}

// Made anew for each call from what the connection's db() returns at that moment, so a read keeps
// working on that one value while later transactions go on.
std::shared_ptr<const client::LocalDbBackend> backend_of(const client::LocalPeer& peer) {
  return client::LocalDbBackend::make(peer.connection()->db(), std::string(peer.db_name()));
}

// One server stream: the chunks of a prepared answer written in order, then its end. Frees
// itself when gRPC is done with it.
template <class Chunk>
class ChunkStream final : public grpc::ServerWriteReactor<Chunk> {
 public:
  const std::shared_ptr<CallTask>& task() const { return task_; }

  // Writes `chunks`, then ends with `end`, or with `stall` waits for the call to be cancelled.
  // Called exactly once.
  void start(std::vector<Chunk> chunks, grpc::Status end, bool stall) {
    std::unique_lock lock(mu_);
    chunks_ = std::move(chunks);
    end_ = std::move(end);
    stall_ = stall;
    started_ = true;
    // If the cancellation came first, cancelled_ is already set and this step ends the call with
    // CANCELLED without writing a chunk. OnCancel relies on that when it finds the stream not
    // started.
    step(lock);
  }

  void OnWriteDone(bool ok) override {
    std::unique_lock lock(mu_);
    writing_ = false;
    // A failed write means the stream is broken, so it is handled like a cancellation: next_ stays
    // put and step() ends the call.
    if (!ok) cancelled_ = true;
    else ++next_;
    step(lock);
  }

  void OnCancel() override {
    // Done before mu_ is taken, because aborting the task can lead its StreamReply to call
    // start(), which locks mu_ itself.
    task_->cancel();
    std::unique_lock lock(mu_);
    cancelled_ = true;
    // A stream not started yet is ended by start(), which the reply guard is bound to call. With a
    // write pending, OnWriteDone takes the next step instead. Stepping here in either case could
    // end the call twice or overlap a write.
    if (started_ && !writing_) step(lock);
  }

  void OnDone() override { delete this; }

 private:
  // Writes the next chunk or ends the call. REQUIRES: `lock` holds mu_, and no write is pending.
  void step(std::unique_lock<std::mutex>& lock) {
    // start(), OnWriteDone and OnCancel all come through here, and gRPC accepts Finish once per
    // call, so finished_ turns later arrivals into no-ops. Cancellation is tested before the
    // chunks, which drops those not written yet.
    if (finished_) return;
    if (cancelled_) return finish(lock, grpc::Status::CANCELLED);
    if (next_ < chunks_.size()) {
      // Set before the lock is released, so an OnCancel that slips in between leaves the next step
      // to OnWriteDone. The pointer stays valid during the write because chunks_ is not changed
      // after start().
      writing_ = true;
      const Chunk* chunk = &chunks_[next_];
      lock.unlock();
      this->StartWrite(chunk);
      return;
    }
    // A stalled stream leaves the call open here with no write pending, so end_ goes unused and
    // only OnCancel can finish it.
    if (!stall_) finish(lock, end_);
  }

  void finish(std::unique_lock<std::mutex>& lock, grpc::Status status) {
    finished_ = true;
    // Released before Finish, since OnDone may then run on another thread and delete this object
    // together with the mutex. No member may be touched after the call below.
    lock.unlock();
    this->Finish(std::move(status));
  }

  const std::shared_ptr<CallTask> task_ = std::make_shared<CallTask>();
  std::mutex mu_;
  std::vector<Chunk> chunks_;
  grpc::Status end_;
  std::size_t next_ = 0;
  bool stall_ = false;
  bool started_ = false;
  bool writing_ = false;
  bool cancelled_ = false;
  bool finished_ = false;
};

// Owns the duty to start a stream exactly once: a task that is aborted, or never runs, ends its
// stream with CANCELLED when this is destroyed.
template <class Chunk>
class StreamReply {
 public:
  explicit StreamReply(ChunkStream<Chunk>* stream) : stream_(stream) {}
  // Emptying the source makes its destructor do nothing, so the duty travels with the guard from
  // the handler into the coroutine frame.
  StreamReply(StreamReply&& o) noexcept : stream_(std::exchange(o.stream_, nullptr)) {}
  StreamReply& operator=(StreamReply&&) = delete;
  ~StreamReply() { fail(grpc::Status::CANCELLED); }

  void send(std::vector<Chunk> chunks, grpc::Status end, bool stall) {
    // The exchange lets the first answer win: a later send() or fail(), and the destructor's own,
    // find a null pointer and do nothing.
    if (auto* s = std::exchange(stream_, nullptr)) s->start(std::move(chunks), std::move(end), stall);
  }
  void fail(grpc::Status status) { send({}, std::move(status), false); }

 private:
  ChunkStream<Chunk>* stream_;
};

// A unary read's reactor: a cancelled call aborts its task. Frees itself when gRPC is done with
// it.
class UnaryCall final : public grpc::ServerUnaryReactor {
 public:
  const std::shared_ptr<CallTask>& task() const { return task_; }
  // Does not finish the call itself. The aborted task destroys its UnaryReply, and that answers
  // CANCELLED, which keeps Finish to a single call.
  void OnCancel() override { task_->cancel(); }
  void OnDone() override { delete this; }

 private:
  const std::shared_ptr<CallTask> task_ = std::make_shared<CallTask>();
};

// The same duty for a unary call.
class UnaryReply {
 public:
  explicit UnaryReply(grpc::ServerUnaryReactor* reactor) : reactor_(reactor) {}
  UnaryReply(UnaryReply&& o) noexcept : reactor_(std::exchange(o.reactor_, nullptr)) {}
  UnaryReply& operator=(UnaryReply&&) = delete;
  ~UnaryReply() { finish(grpc::Status::CANCELLED); }

  void finish(grpc::Status status) {
    if (auto* r = std::exchange(reactor_, nullptr)) r->Finish(std::move(status));
  }

 private:
  grpc::ServerUnaryReactor* reactor_;
};

// Applies a stream fault to a prepared answer and sends it. `set_payload(chunk, payload, shape)`
// puts a replacement into a chunk.
template <class Chunk, class SetPayload>
void send_with_fault(StreamReply<Chunk>& reply, std::vector<Chunk> chunks,
                     const std::optional<StreamFault>& fault, SetPayload set_payload) {
  if (!fault) return reply.send(std::move(chunks), grpc::Status::OK, false);
  switch (fault->kind) {
    case StreamFault::Kind::Fail:
      // Keeps at most `after` chunks. With 5 chunks and after = 2, the first two are written and
      // then the fault's status, so the client never sees the chunk marked last; with after = 9
      // all five go out before the status.
      chunks.resize(std::min(chunks.size(), fault->after));
      return reply.send(std::move(chunks), fault->status, false);
    case StreamFault::Kind::Stall:
      chunks.resize(std::min(chunks.size(), fault->after));
      // The OK is never sent: step() skips the end of a stalled stream, and the call ends as
      // CANCELLED.
      return reply.send(std::move(chunks), grpc::Status::OK, true);
    case StreamFault::Kind::Replace:
      // An index at or past the end appends exactly one chunk, however far past it lies: with 3
      // chunks and after = 7 the replacement becomes chunk 3. This also puts a chunk into an
      // otherwise empty stream. The last marks stay as they were, since set_payload does not touch
      // them.
      if (fault->after >= chunks.size()) {
        chunks.emplace_back();
        set_payload(chunks.back(), fault->payload, fault->shape);
      } else {
        set_payload(chunks[fault->after], fault->payload, fault->shape);
      }
      return reply.send(std::move(chunks), grpc::Status::OK, false);
  }
}

// Chunks stay well below the 4 MiB a client receives in one message.
constexpr std::size_t kChunkBytes = 1 << 20;

// The payloads of `count` items cut into runs of at most `rows` items, `encode(at, n)` giving the
// payload of items [at, at + n); a run whose payload passes kChunkBytes is halved (a single item
// goes whatever its size). At least one payload, of no items when `count` is 0.
template <class Encode>
protocol::CodecResult<std::vector<std::string>> split_encoded(std::size_t count, std::size_t rows,
                                                              Encode encode) {
  std::vector<std::string> payloads;
  std::size_t at = 0;
  // REQUIRES: rows >= 1, or `at` would never advance. The size carries over from run to run, so
  // once halved it stays small for the rest. 10 items with rows = 4 give runs of 4, 4 and 2; if
  // the first run is too large and runs of 2 fit, the result is five runs of 2.
  std::size_t n = rows;
  // The body runs before the test so that count = 0 still encodes one payload, of no items.
  do {
    n = std::min(n, count - at);
    protocol::CodecResult<std::string> payload = encode(at, n);
    if (!payload) return std::unexpected(payload.error());
    if (payload->size() > kChunkBytes && n > 1) {
      // Rounding up keeps n at 1 or more while still shrinking it: 5, 3, 2, 1. The `continue` goes
      // to the loop's condition, which holds because items remain, and the same `at` is encoded
      // again.
      n = (n + 1) / 2;
      continue;
    }
    payloads.push_back(std::move(*payload));
    at += n;
  } while (at < count);
  return payloads;
}

// A query answer as chunks: a collection result (a Vector) in slices, at least one chunk; a
// tuple or scalar result whole in one chunk. The shape is the code plus one.
std::vector<v1::QueryResultChunk> query_chunks(const client::QueryOutput& output,
                                               std::size_t rows) {
  const auto shape = static_cast<std::int32_t>(output.shape) + 1;
  std::vector<std::string> payloads;
  if (!output.result.is_vector()) {
    payloads.push_back(protocol::encode_edn(output.result));
  } else {
    const Edn::Items& all = output.result.as_vector();
    // Dereferenced without a check because split_encoded fails only when `encode` does, and this
    // lambda always returns a payload.
    payloads = *split_encoded(all.size(), rows, [&](std::size_t at, std::size_t n) {
      Edn::Items slice(all.begin() + static_cast<std::ptrdiff_t>(at),
                       all.begin() + static_cast<std::ptrdiff_t>(at + n));
      return protocol::CodecResult<std::string>(protocol::encode_edn(Edn::vector(std::move(slice))));
    });
  }
  std::vector<v1::QueryResultChunk> chunks;
  for (std::string& payload : payloads) {
    v1::QueryResultChunk& c = chunks.emplace_back();
    c.set_shape(shape);
    c.set_rows(std::move(payload));
  }
  // There is a chunk to mark even for an empty result, as split_encoded gives at least one
  // payload.
  chunks.back().set_last(true);
  return chunks;
}

// The arguments are taken by value, here and in the tasks below, so that they live in the
// coroutine frame: the handler returns to gRPC while the task may still be running. Each early
// co_return answers through `reply`, and an abort answers through its destructor.
asio::awaitable<void> query_task(std::shared_ptr<client::LocalPeer> peer, v1::QueryRequest request,
                                 StreamReply<v1::QueryResultChunk> reply,
                                 std::optional<StreamFault> fault, std::size_t rows,
                                 StopCount stopped) {
  if (request.sources_size() != 1) co_return reply.fail(invalid("exactly one source is read"));
  if (auto s = check_database(*peer, request.sources(0).database()); !s.ok()) co_return reply.fail(s);
  auto query = decode_value(request.query(), "query");
  if (!query) co_return reply.fail(query.error());
  auto inputs = decode_items(request.args(), "args");
  if (!inputs) co_return reply.fail(inputs.error());
  std::optional<std::uint64_t> fuel;
  // A fuel of 0 in the request is handed on as no value, not as a budget of zero.
  if (request.fuel() != 0) fuel = request.fuel();
  auto backend = backend_of(*peer);
  auto output = co_await backend->query(selector_of(request.sources(0)), std::move(*query),
                                        std::move(*inputs), fuel);
  if (!output) {
    count_stop(output.error(), stopped);
    co_return reply.fail(status_of(output.error()));
  }
  send_with_fault(reply, query_chunks(*output, rows), fault,
                  [](v1::QueryResultChunk& c, const std::string& payload, std::int32_t shape) {
                    c.set_rows(payload);
                    c.set_shape(shape);
                  });
}

asio::awaitable<void> datoms_task(std::shared_ptr<client::LocalPeer> peer,
                                  v1::DatomsRequest request, StreamReply<v1::DatomChunk> reply,
                                  std::optional<StreamFault> fault, std::size_t rows,
                                  StopCount stopped) {
  if (auto s = check_database(*peer, request.db().database()); !s.ok()) co_return reply.fail(s);
  auto index = core::parse_index(request.index());
  if (!index) co_return reply.fail(invalid("unknown index " + request.index()));
  auto components = decode_items(request.components(), "components");
  if (!components) co_return reply.fail(components.error());
  auto backend = backend_of(*peer);
  // Resolved once, so the scan and the encoding below use the same Db and the interner that
  // belongs to its datoms.
  const db::Db source = backend->resolve(selector_of(request.db()));
  const std::uint64_t limit = request.limit();
  // Borrows `source`, `index` and `components` from the coroutine frame, so none of them may be
  // moved or changed before the scan has returned.
  auto scan = [&](std::stop_token stop) {
    return client::LocalDbBackend::scan(source, *index, *components, limit, stop);
  };
  auto datoms = co_await runtime::run_blocking_stoppable(std::move(scan));
  if (!datoms) {
    count_stop(datoms.error(), stopped);
    co_return reply.fail(status_of(datoms.error()));
  }
  auto payloads = split_encoded(datoms->size(), rows, [&](std::size_t at, std::size_t n) {
    return encode_datoms(std::span(*datoms).subspan(at, n), source.interner());
  });
  if (!payloads) {
    // The request has been decoded and the scan has succeeded by now, so the failure is not the
    // client's and is answered INTERNAL.
    co_return reply.fail(grpc::Status(grpc::StatusCode::INTERNAL, payloads.error().message()));
  }
  // An empty scan is an empty stream.
  std::vector<v1::DatomChunk> chunks;
  // split_encoded returns one payload even for no datoms; it is dropped here, whereas a query
  // keeps its empty chunk. Without the test, back() would also run on an empty vector.
  if (!datoms->empty()) {
    for (std::string& payload : *payloads) chunks.emplace_back().set_datoms(std::move(payload));
    chunks.back().set_last(true);
  }
  send_with_fault(reply, std::move(chunks), fault,
                  [](v1::DatomChunk& c, const std::string& payload, std::int32_t) {
                    c.set_datoms(payload);
                  });
}

asio::awaitable<void> stats_task(std::shared_ptr<client::LocalPeer> peer,
                                 v1::DbStatsRequest request, v1::DbStatsResponse* response,
                                 UnaryReply reply, StopCount stopped) {
  if (auto s = check_database(*peer, request.db().database()); !s.ok()) co_return reply.finish(s);
  auto backend = backend_of(*peer);
  auto stats = co_await backend->stats(selector_of(request.db()));
  if (!stats) {
    count_stop(stats.error(), stopped);
    co_return reply.finish(status_of(stats.error()));
  }
  response->set_basis_t(stats->basis_t);
  response->set_datom_count(stats->datom_count);
  response->set_entity_count(stats->entity_count);
  response->set_attribute_count(stats->attribute_count);
  // Comes last because gRPC sends the response from here on and may release it; the fields must be
  // complete before and left alone after.
  reply.finish(grpc::Status::OK);
}

asio::awaitable<void> pull_task(std::shared_ptr<client::LocalPeer> peer, v1::PullRequest request,
                                v1::PullResponse* response, UnaryReply reply,
                                std::optional<std::string> replacement, StopCount stopped) {
  if (auto s = check_database(*peer, request.db().database()); !s.ok()) co_return reply.finish(s);
  auto pattern = decode_value(request.pattern(), "pattern");
  if (!pattern) co_return reply.finish(pattern.error());
  auto entity = decode_value(request.entity(), "entity");
  if (!entity) co_return reply.finish(entity.error());
  auto backend = backend_of(*peer);
  auto pulled = co_await backend->pull(selector_of(request.db()), std::move(*pattern),
                                       std::move(*entity));
  if (!pulled) {
    count_stop(pulled.error(), stopped);
    co_return reply.finish(status_of(pulled.error()));
  }
  // The replacement is used only when the real pull succeeded. A failing pull answers with its own
  // error, although admission has already used the replacement up.
  response->set_result(replacement ? std::move(*replacement) : protocol::encode_edn(*pulled));
  reply.finish(grpc::Status::OK);
}

asio::awaitable<void> transact_task(std::shared_ptr<client::LocalPeer> peer,
                                    v1::TransactRequest request, v1::TransactResponse* response,
                                    UnaryReply reply, std::optional<std::string> replacement) {
  if (auto s = check_database(*peer, request.database()); !s.ok()) co_return reply.finish(s);
  auto forms = decode_items(request.tx_data(), "tx_data");
  if (!forms) co_return reply.finish(forms.error());
  // No CallTask is attached to this task, so a client that cancels does not abort the transaction;
  // only stop() does.
  auto report = co_await peer->transact(std::move(*forms));
  if (!report) co_return reply.finish(status_of(report.error()));
  Edn::Entries tempids;
  for (const auto& [tempid, id] : report->tempids) {
    tempids.emplace_back(Edn::str(tempid), Edn::long_(static_cast<std::int64_t>(id)));
  }
  response->set_basis_before(report->basis_before);
  response->set_basis_t(report->basis_t);
  response->set_tx_instant(report->tx_instant);
  // Only the tempids payload is replaced. The transaction has really run, and the basis and
  // instant fields above are its true values.
  response->set_tempids(replacement ? std::move(*replacement)
                                    : protocol::encode_edn(Edn::map(std::move(tempids))));
  reply.finish(grpc::Status::OK);
}

}  // namespace

StandInPeerServer::~StandInPeerServer() { stop(); }

void StandInPeerServer::set_peer(std::shared_ptr<client::LocalPeer> peer) {
  std::lock_guard lock(mu_);
  // A peer that arrives after stop() is not kept, so a late start-up cannot bring the server back
  // to answering.
  if (!stopped_) peer_ = std::move(peer);
}

void StandInPeerServer::stop() {
  std::vector<runtime::TaskHandle> tasks;
  std::shared_ptr<client::LocalPeer> peer;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    // Swapped into locals so that the aborts, and the release of what may be the last reference to
    // the peer, happen with mu_ free. A second stop(), such as the destructor's, finds both empty.
    tasks.swap(tasks_);
    peer.swap(peer_);
  }
  for (const runtime::TaskHandle& task : tasks) task.abort();
}

void StandInPeerServer::set_chunk_rows(std::size_t rows) {
  std::lock_guard lock(mu_);
  // At least 1, because split_encoded would loop for ever on runs of 0 rows.
  chunk_rows_ = std::max<std::size_t>(rows, 1);
}

std::size_t StandInPeerServer::chunk_rows() const {
  std::lock_guard lock(mu_);
  return chunk_rows_;
}

void StandInPeerServer::refuse_calls(grpc::Status status, std::size_t count) {
  std::lock_guard lock(mu_);
  // Queued behind refusals still waiting. Each call that passes the token check takes one, so a
  // count of 2 turns away the next two such calls.
  refusals_.insert(refusals_.end(), count, status);
}

void StandInPeerServer::inject_stream_fault(StreamFault fault) {
  std::lock_guard lock(mu_);
  // One fault is held at a time: a new one replaces an earlier one no stream has taken yet.
  stream_fault_ = std::move(fault);
}

void StandInPeerServer::replace_reply(std::string payload) {
  std::lock_guard lock(mu_);
  reply_payload_ = std::move(payload);
}

void StandInPeerServer::clear_faults() {
  std::lock_guard lock(mu_);
  refusals_.clear();
  stream_fault_.reset();
  reply_payload_.reset();
}

std::uint64_t StandInPeerServer::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::uint64_t StandInPeerServer::reads_stopped() const {
  // Read without mu_: the counter is atomic and shared with the running tasks, which hold their
  // own reference and may outlive the server.
  return reads_stopped_->load(std::memory_order_relaxed);
}

StandInPeerServer::Admission StandInPeerServer::admit(const grpc::CallbackServerContext& ctx,
                                                      CallKind kind) {
  Admission a;
  if (token_) {
    const auto& md = ctx.client_metadata();
    auto it = md.find("authorization");
    if (it == md.end() ||
        !same_secret(std::string_view(it->second.data(), it->second.size()), "Bearer " + *token_)) {
      a.status = grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "missing or invalid bearer token");
    }
  }
  std::lock_guard lock(mu_);
  // Counted before any refusal, so calls() includes the calls turned away.
  ++calls_;
  // Returning here leaves the queued refusals and pending faults for a call with a valid token. A
  // queued refusal or a missing peer likewise leaves the faults in place.
  if (!a.status.ok()) return a;
  if (!refusals_.empty()) {
    a.status = std::move(refusals_.front());
    refusals_.pop_front();
    return a;
  }
  if (!peer_) {
    a.status = grpc::Status(grpc::StatusCode::UNAVAILABLE, "peer server is starting");
    return a;
  }
  a.peer = peer_;
  if (kind == CallKind::Stream) {
    // Taken and cleared in one step under the lock, so exactly one stream gets the fault even when
    // several calls arrive together. Streams leave a pending reply payload alone, and unary calls
    // a pending stream fault.
    a.stream_fault = std::exchange(stream_fault_, std::nullopt);
  } else {
    a.reply_payload = std::exchange(reply_payload_, std::nullopt);
  }
  return a;
}

void StandInPeerServer::run(asio::awaitable<void> task, std::shared_ptr<CallTask> call) {
  runtime::TaskHandle handle = runtime::spawn(std::move(task));
  // Attached before mu_ is taken, so a possible abort inside attach() runs without the server's
  // lock.
  if (call != nullptr) call->attach(handle);
  std::lock_guard lock(mu_);
  // Finished handles are dropped on each new call, which keeps the list near the number of running
  // tasks.
  std::erase_if(tasks_, [](const runtime::TaskHandle& t) { return t.finished(); });
  // stop() has already emptied the list, so a handle added now would never be aborted; the task is
  // ended here instead.
  if (stopped_) {
    handle.abort();
    return;
  }
  tasks_.push_back(std::move(handle));
}

grpc::ServerWriteReactor<v1::QueryResultChunk>* StandInPeerServer::Query(
    grpc::CallbackServerContext* ctx, const v1::QueryRequest* request) {
  auto* stream = new ChunkStream<v1::QueryResultChunk>();
  // From here on each way out of the handler ends the stream, through an explicit answer or the
  // guard's destructor. The stream object itself is freed by OnDone, not here.
  StreamReply<v1::QueryResultChunk> reply(stream);
  Admission a = admit(*ctx, CallKind::Stream);
  if (!a.status.ok()) {
    reply.fail(a.status);
    return stream;
  }
  run(query_task(std::move(a.peer), *request, std::move(reply), std::move(a.stream_fault),
                 chunk_rows(), reads_stopped_),
      stream->task());
  return stream;
}

grpc::ServerWriteReactor<v1::DatomChunk>* StandInPeerServer::Datoms(
    grpc::CallbackServerContext* ctx, const v1::DatomsRequest* request) {
  auto* stream = new ChunkStream<v1::DatomChunk>();
  StreamReply<v1::DatomChunk> reply(stream);
  Admission a = admit(*ctx, CallKind::Stream);
  if (!a.status.ok()) {
    reply.fail(a.status);
    return stream;
  }
  run(datoms_task(std::move(a.peer), *request, std::move(reply), std::move(a.stream_fault),
                  chunk_rows(), reads_stopped_),
      stream->task());
  return stream;
}

grpc::ServerUnaryReactor* StandInPeerServer::DbStats(grpc::CallbackServerContext* ctx,
                                                     const v1::DbStatsRequest* request,
                                                     v1::DbStatsResponse* response) {
  auto* reactor = new UnaryCall();
  UnaryReply reply(reactor);
  Admission a = admit(*ctx, CallKind::Unary);
  if (!a.status.ok()) {
    reply.finish(a.status);
    return reactor;
  }
  run(stats_task(std::move(a.peer), *request, response, std::move(reply), reads_stopped_),
      reactor->task());
  return reactor;
}

grpc::ServerUnaryReactor* StandInPeerServer::Transact(grpc::CallbackServerContext* ctx,
                                                      const v1::TransactRequest* request,
                                                      v1::TransactResponse* response) {
  // The default reactor belongs to the context, so it is not deleted here, and it has no
  // cancellation hook of ours.
  grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
  UnaryReply reply(reactor);
  Admission a = admit(*ctx, CallKind::Unary);
  if (!a.status.ok()) {
    reply.finish(a.status);
    return reactor;
  }
  run(transact_task(std::move(a.peer), *request, response, std::move(reply),
                    std::move(a.reply_payload)));
  return reactor;
}

grpc::ServerUnaryReactor* StandInPeerServer::Pull(grpc::CallbackServerContext* ctx,
                                                  const v1::PullRequest* request,
                                                  v1::PullResponse* response) {
  auto* reactor = new UnaryCall();
  UnaryReply reply(reactor);
  Admission a = admit(*ctx, CallKind::Unary);
  if (!a.status.ok()) {
    reply.finish(a.status);
    return reactor;
  }
  // Passing reactor->task() is what lets a cancelled call stop the pull; the guard has moved into
  // the task and answers from there.
  run(pull_task(std::move(a.peer), *request, response, std::move(reply),
                std::move(a.reply_payload), reads_stopped_),
      reactor->task());
  return reactor;
}

}  // namespace velsar::standin
