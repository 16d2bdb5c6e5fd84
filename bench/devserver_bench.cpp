// The development server as a transactor that keeps its data: 10,000 one-datom transactions,
// each awaited before the next, over loopback gRPC, against a server in memory and one over a
// file-system store (durable log, publication at most every 100 ms, as velsar-devserver runs).
//
// Counters: the rate of the first and of the last 1,000 transactions and their ratio (a store
// whose cost grows with history shows a falling ratio); for the store, its bytes after the
// final publication and 30 s idle (blobs and roots; the log apart) against the bytes of one
// fresh publication of the same database into an empty store. The run with a store takes 30 s
// longer because of the idle wait.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <grpcpp/create_channel.h>

#include "protocol/codec.hpp"
#include "testing/dev_server.hpp"
#include "testing/snapshot_publisher.hpp"
#include "testing/stand_in_transactor.hpp"
#include "testing/store_writer.hpp"
#include "testing/wire_encoders.hpp"
#include "velsar/v1/velsar.grpc.pb.h"

namespace {

namespace fs = std::filesystem;
using velsar::core::Edn;
using velsar::core::Keyword;
using namespace velsar::standin;

constexpr int kTransactions = 10'000;
constexpr int kWindow = 1'000;

std::uintmax_t bytes_under(const fs::path& dir) {
  std::uintmax_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) total += e.file_size();
  }
  return total;
}

Edn kw(std::string_view text) { return Edn::keyword(Keyword::parse(text)); }

void run(benchmark::State& state, bool with_store) {
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir = fs::temp_directory_path() / ("velsar-devserver-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    StandInOptions options;
    options.database = "bench";
    options.heartbeat_interval_ms = 1000;
    if (with_store) {
      options.store_dir = dir;
      options.publish_interval = std::chrono::milliseconds(100);
    }
    auto transactor = StandInTransactor::create(options);
    if (!transactor) {
      state.SkipWithError(transactor.error().c_str());
      return;
    }
    auto server = DevServer::start(*transactor, {});
    auto stub = velsar::v1::Transactor::NewStub(
        grpc::CreateChannel((*server)->address(), grpc::InsecureChannelCredentials()));
    auto transact = [&](const Edn& forms) {
      velsar::v1::TransactRequest request;
      request.set_database("bench");
      request.set_protocol_version(2);
      request.set_tx_data(velsar::protocol::encode_edn(forms));
      velsar::v1::TransactResponse response;
      grpc::ClientContext ctx;
      return stub->Transact(&ctx, request, &response).ok();
    };
    transact(Edn::vector({Edn::map({{kw("db/ident"), kw("item/n")},
                                    {kw("db/valueType"), kw("db.type/long")},
                                    {kw("db/cardinality"), kw("db.cardinality/one")}})}));
    state.ResumeTiming();

    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    auto first_end = start, last_start = start;
    for (int i = 0; i < kTransactions; ++i) {
      if (i == kTransactions - kWindow) last_start = Clock::now();
      if (!transact(Edn::vector({Edn::map({{kw("item/n"), Edn::long_(i)}})}))) {
        state.SkipWithError("a transaction failed");
        return;
      }
      if (i == kWindow - 1) first_end = Clock::now();
    }
    const auto end = Clock::now();
    state.PauseTiming();
    auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    const double first = kWindow / seconds(first_end - start);
    const double last = kWindow / seconds(end - last_start);
    state.counters["tx_per_s"] = kTransactions / seconds(end - start);
    state.counters["first_1000_tx_per_s"] = first;
    state.counters["last_1000_tx_per_s"] = last;
    state.counters["last_over_first"] = last / first;

    if (with_store) {
      StandInTransactor& t = **transactor;
      while (t.store_basis_t() < t.basis_t()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::this_thread::sleep_for(std::chrono::seconds(31));
      const double store_bytes = static_cast<double>(bytes_under(dir / "store"));
      const fs::path fresh = dir / "fresh";
      auto writer = FsStoreWriter::create(fresh);
      auto publisher = SnapshotPublisher::open(std::make_unique<FsStoreWriter>(std::move(*writer)),
                                               "bench", "fresh", {});
      const auto db = t.db();
      const std::string metadata = encode_metadata(encode_schema(db.schema(), db.idents()),
                                                   encode_naming(db.interner()));
      if (!(*publisher)->publish(t.log_datoms(), t.basis_t(), metadata)) {
        state.SkipWithError("the fresh publication failed");
        return;
      }
      const double fresh_bytes = static_cast<double>(bytes_under(fresh));
      state.counters["store_bytes"] = store_bytes;
      state.counters["fresh_publication_bytes"] = fresh_bytes;
      state.counters["store_over_fresh"] = store_bytes / fresh_bytes;
      state.counters["log_bytes"] = static_cast<double>(fs::file_size(dir / "txlog"));
    }
    (*server)->stop();
    server->reset();
    transactor->reset();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
}

void BM_TransactInMemory(benchmark::State& state) { run(state, false); }
void BM_TransactDurableFileStore(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_TransactInMemory)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_TransactDurableFileStore)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
