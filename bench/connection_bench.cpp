// The connection's hot paths: applying streamed transactions into a replica whose indexes are
// built (100,000 single-datom transactions; 1,000 transactions of 1,000 datoms), reported as
// datoms per second; and loading a published 1,000,000-datom snapshot from a file-system store
// against building the same value from the datoms already in memory.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/datom.hpp"
#include "core/value.hpp"
#include "peer/apply_item.hpp"
#include "peer/handshake.hpp"
#include "peer/inner.hpp"
#include "peer/peer_storage.hpp"
#include "peer/segment.hpp"
#include "peer/snapshot_load.hpp"
#include "protocol/service_clients.hpp"
#include "runtime/runtime.hpp"
#include "store/discovery.hpp"
#include "testing/store_writer.hpp"
#include "testing/wire_encoders.hpp"
#include "tests/cpp/support/block_on.hpp"

namespace {

namespace fs = std::filesystem;
using velsar::core::Attribute;
using velsar::core::Datom;
using velsar::core::Keyword;
using velsar::core::Value;
using velsar::core::ValueType;
namespace peer = velsar::peer;
namespace wt = velsar::standin;

// Attributes 100 (long, indexed), 101 (string), 102 (ref).
std::string bench_schema() {
  // Ids are set by hand because bench_datom writes the same numbers into its datoms; the two must
  // stay in step.
  auto attribute = [](velsar::core::EntityId id, ValueType type) {
    Attribute a;
    a.id = id;
    a.value_type = type;
    return a;
  };
  // Only attribute 100 is marked indexed, so the three attributes do not all put the same kinds of
  // keys into the indexes.
  Attribute n = attribute(100, ValueType::Long);
  n.indexed = true;
  const std::vector<Attribute> attrs = {n, attribute(101, ValueType::Str),
                                        attribute(102, ValueType::Ref)};
  const std::vector<wt::IdentPair> idents = {
      {Keyword::parse("b/n"), 100}, {Keyword::parse("b/s"), 101}, {Keyword::parse("b/r"), 102}};
  return wt::encode_schema(attrs, idents);
}

// Deterministic in i: the remainder by 3 picks the attribute and 1000 + i is the entity, so no two
// values of i share an entity. For example, i = 4 gives entity 1004, attribute 101, value "v-4".
Datom bench_datom(std::uint64_t i, std::uint64_t t) {
  const auto tx = velsar::core::tx_entity_id(t);
  switch (i % 3) {
    case 0:
      // Multiplying and reducing keeps the values within 0 to 100,002 but out of step with entity
      // order: i = 3 gives 23,757 while i = 15 gives 18,782.
      return {1'000 + i, 100, Value::of_long(static_cast<std::int64_t>(i * 7919 % 100'003)), tx, true};
    case 1:
      return {1'000 + i, 101, Value::of_str("v-" + std::to_string(i)), tx, true};
    default:
      // The target is an entity with a smaller number: i = 5 makes entity 1005 point at 1002.
      return {1'000 + i, 102, Value::of_ref(1'000 + i / 2), tx, true};
  }
}

// `transactions` reports of `per_transaction` datoms each, t = 1, 2, ...
std::vector<velsar::v1::SubscribeItem> reports(std::uint64_t transactions,
                                               std::uint64_t per_transaction) {
  std::vector<velsar::v1::SubscribeItem> items;
  items.reserve(transactions);
  // Runs on across transactions, so entities never repeat: with 1,000 datoms each, t = 2 covers i
  // = 1000 to 1999.
  std::uint64_t i = 0;
  for (std::uint64_t t = 1; t <= transactions; ++t) {
    std::vector<Datom> datoms;
    for (std::uint64_t k = 0; k < per_transaction; ++k) datoms.push_back(bench_datom(i++, t));
    velsar::v1::SubscribeItem item;
    auto* r = item.mutable_tx_report();
    r->set_t(t);
    r->set_tx_instant(static_cast<std::int64_t>(t));
    // No value here is a keyword, so an empty interner is enough.
    r->set_datoms(*wt::encode_datoms(datoms, velsar::core::KeywordInterner()));
    items.push_back(std::move(item));
  }
  return items;
}

// A connection state after the handshake, its (empty) value's indexes built.
std::shared_ptr<peer::Inner> replica() {
  // gRPC channels connect lazily, so nothing has to listen at this address; the handshake below is
  // built locally.
  auto channel = grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials());
  auto inner = std::make_shared<peer::Inner>(
      peer::ConnectConfig::create("http://127.0.0.1:1", "bench"), 0, std::nullopt,
      velsar::protocol::make_client(channel, std::nullopt), 0);
  velsar::v1::SubscribeItem h;
  h.mutable_handshake()->set_schema(bench_schema());
  auto accepted = peer::check_first_message(h, 0);
  if (!accepted) std::abort();
  // The message must pass check_first_message first, since that yields the handshake and the
  // schema installed here. The indexes are then built at once, while apply_stream has the timer
  // paused.
  peer::install_handshake(*inner, accepted->handshake, std::move(accepted->schema));
  (void)inner->db()->indexes();
  return inner;
}

// The reports are encoded once, but each iteration needs a new replica, because the stream starts
// again at t = 1, and new copies, because apply_item is handed each item by move.
void apply_stream(benchmark::State& state, std::uint64_t transactions,
                  std::uint64_t per_transaction) {
  const auto items = reports(transactions, per_transaction);
  for (auto _ : state) {
    state.PauseTiming();
    auto inner = replica();
    auto copies = items;
    state.ResumeTiming();
    for (auto& item : copies) {
      if (!peer::apply_item(*inner, std::move(item))) state.SkipWithError("apply failed");
    }
    benchmark::DoNotOptimize(inner->db()->basis_t());
    // Without built indexes the timing would leave out the cost of maintaining them, so the result
    // is rejected.
    if (!inner->db()->indexes_built()) state.SkipWithError("indexes were not carried forward");
    state.PauseTiming();
    inner.reset();  // freeing the replica is not part of applying
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * transactions *
                                                    per_transaction));
  // kIsRate makes the library divide this total by the measured time.
  state.counters["datoms/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * transactions * per_transaction),
      benchmark::Counter::kIsRate);
}

void BM_ApplySingleDatomTransactions(benchmark::State& state) { apply_stream(state, 100'000, 1); }
BENCHMARK(BM_ApplySingleDatomTransactions)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ApplyThousandDatomTransactions(benchmark::State& state) { apply_stream(state, 1'000, 1'000); }
BENCHMARK(BM_ApplyThousandDatomTransactions)->Unit(benchmark::kMillisecond)->Iterations(3);

// Shared input of the two snapshot benchmarks; it owns the temporary directory from construction
// to destruction.
struct PublishedSnapshot {
  fs::path root;
  std::vector<Datom> datoms;  // in EAVT key order, as the snapshot holds them
  std::string metadata;

  PublishedSnapshot() {
    std::string dir = (fs::temp_directory_path() / "velsar-connection-bench-XXXXXX").string();
    // mkdtemp replaces the trailing X characters in place, so the path has to be a writable string
    // and root is set only afterwards.
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    root = dir;
    datoms.reserve(1'000'000);
    // One transaction per 1,000 datoms: i = 0 gives t = 1 and i = 999,999 gives t = 1000, the
    // basis used for publishing and for the in-memory build.
    for (std::uint64_t i = 0; i < 1'000'000; ++i) datoms.push_back(bench_datom(i, 1 + i / 1000));
    metadata = wt::encode_metadata(bench_schema(), wt::encode_naming(velsar::core::KeywordInterner()));
    auto writer = wt::FsStoreWriter::create(root);
    if (!writer) std::abort();
    if (!wt::publish_snapshot(*writer, "bench", datoms, 1000, metadata)) std::abort();
    // The order the load sees them in.
    const auto keys = wt::sorted_index_keys(datoms, velsar::core::Index::Eavt);
    datoms = *peer::datoms_from_eavt_keys(keys);
  }
  ~PublishedSnapshot() {
    std::error_code ec;
    // The error_code overload reports a failed removal through ec, so the destructor does not
    // throw for it.
    fs::remove_all(root, ec);
  }
};

PublishedSnapshot& published() {
  // Built on the first call, which both benchmarks make before their timed loops, and destroyed at
  // program exit.
  static PublishedSnapshot snapshot;
  return snapshot;
}

// Storage is taken by value so that the coroutine holds its own reference while suspended. Both
// the outer result and the value inside it are tested before the datom count is compared.
asio::awaitable<bool> load(std::shared_ptr<const peer::PeerStorage> storage) {
  auto loaded = co_await peer::load_current_snapshot(std::move(storage), "bench");
  co_return loaded && *loaded && (*loaded)->recorded().size() == 1'000'000;
}

void BM_LoadPublishedSnapshot(benchmark::State& state) {
  auto& snap = published();
  auto spec = velsar::store::DiscoveredStoreSpec::open_existing_filesystem(snap.root);
  if (!spec) std::abort();
  std::shared_ptr<const peer::PeerStorage> storage =
      std::make_shared<peer::DiscoveredPeerStorage>(std::move(*spec));
  for (auto _ : state) {
    // Blocks this thread until the coroutine has finished on the runtime's executor.
    bool ok =
        velsar::runtime::support::spawn_future(velsar::runtime::executor(), load(storage)).get();
    if (!ok) state.SkipWithError("load failed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 1'000'000);
}
// Wall time is needed because the benchmark thread mostly waits, and its own CPU time would miss
// the executor's work.
BENCHMARK(BM_LoadPublishedSnapshot)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline: the same value built from the datoms and naming already decoded in memory.
void BM_BuildSnapshotValueInMemory(benchmark::State& state) {
  auto& snap = published();
  auto metadata = velsar::protocol::decode_metadata(snap.metadata);
  if (!metadata) std::abort();
  for (auto _ : state) {
    state.PauseTiming();
    // The build consumes its vector, so each iteration gets an untimed copy.
    auto datoms = snap.datoms;
    state.ResumeTiming();
    auto value = velsar::db::Db::from_current_snapshot(1000, metadata->schema, metadata->idents,
                                                       metadata->interner, std::move(datoms));
    benchmark::DoNotOptimize(value.basis_t());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 1'000'000);
}
// Wall time again, to be comparable with the load.
BENCHMARK(BM_BuildSnapshotValueInMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
