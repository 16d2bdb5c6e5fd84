// PostgreSQL store reads: 10,000 reads of 64 KiB blobs by 64 concurrent tasks through the store's
// pool, against the same reads (statement, binary result, digest check) one after another on one
// synchronous libpq connection. Reported as blobs per second (items) and bytes per second.
//
// Runs only when a server is given: run it under scripts/with-postgres, which exports the
// server's address (VELSAR_PG_*); otherwise every benchmark reports that it was skipped.
// Pin it with taskset to compare at a given number of cores.
#include <benchmark/benchmark.h>

#include <libpq-fe.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>

#include "runtime/runtime.hpp"
#include "store/blob_id.hpp"
#include "store/digest.hpp"
#include "store/postgres_store.hpp"
#include "testing/pg_store_writer.hpp"
#include "testing/pg_test_server.hpp"

namespace {

using velsar::store::BlobId;
using velsar::store::PostgresBlobStore;

constexpr std::size_t kBlobSize = 64 * 1024;
constexpr std::size_t kDistinctBlobs = 1000;
// Ten times the distinct blobs, so one iteration reads each blob ten times.
constexpr std::size_t kReads = 10000;
constexpr std::size_t kTasks = 64;

// An empty error means that the database is filled and ids is complete; the benchmarks check it
// before touching db. Members are destroyed in reverse order, so db goes before the server it was
// created on.
struct Fixture {
  std::optional<velsar::standin::PgTestServer> server;
  std::optional<velsar::standin::PgTestDatabase> db;
  std::vector<BlobId> ids;
  std::string error;
};

// One database of 1,000 distinct 64 KiB blobs for the whole run.
Fixture& fixture() {
  // Set up once, on the first call. A failure is kept as well, so a later benchmark reports the
  // same error instead of trying again.
  static Fixture f = [] {
    Fixture f;
    f.server = velsar::standin::PgTestServer::from_environment();
    if (!f.server) {
      f.error = "no PostgreSQL server given: run under scripts/with-postgres";
      return f;
    }
    auto db = velsar::standin::PgTestDatabase::create(*f.server);
    if (!db) {
      f.error = db.error();
      return f;
    }
    f.db.emplace(std::move(*db));
    auto writer = velsar::standin::PgStoreWriter::create(f.db->conninfo("sslmode=disable"));
    if (!writer) {
      f.error = writer.error().message();
      return f;
    }
    // A fixed, nonzero seed for a xorshift generator, which would stay at zero if started there.
    // The state runs on from one blob to the next, so the blobs differ from each other but are the
    // same in every run.
    std::uint64_t x = 0x9E3779B97F4A7C15ULL;
    for (std::size_t i = 0; i < kDistinctBlobs; ++i) {
      std::string blob(kBlobSize, '\0');
      for (char& c : blob) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x);
      }
      auto id = writer->put_blob(blob);
      if (!id) {
        f.error = id.error().message();
        return f;
      }
      f.ids.push_back(*id);
    }
    return f;
  }();
  return f;
}

// One task's share of the reads: reads ids[first], ids[first + step], ... until `count` are done.
asio::awaitable<void> read_share(PostgresBlobStore store, const std::vector<BlobId>* ids,
                                 std::size_t first, std::size_t count,
                                 std::atomic<std::size_t>* failures,
                                 std::atomic<std::size_t>* left, std::promise<void>* done) {
  for (std::size_t i = 0; i < count; ++i) {
    // Positions step by kTasks, so the tasks interleave without overlap: task 15, with 157 reads,
    // ends at position 15 + 156 * 64 = 9999, which wraps to ids[999].
    auto blob = co_await store.get((*ids)[(first + i * kTasks) % ids->size()]);
    // An error, an absent blob and a wrong size each count as one failure. The loop carries on, so
    // the task still reaches the countdown below.
    if (!blob || !*blob || (*blob)->size() != kBlobSize) failures->fetch_add(1);
  }
  // fetch_sub returns the value before the subtraction, so just the last task to finish sees 1. A
  // promise can be set only once.
  if (left->fetch_sub(1) == 1) done->set_value();
}

void BM_PoolReads64Tasks(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  auto store = PostgresBlobStore::create_pool(f.db->conninfo("sslmode=disable"));
  if (!store) {
    state.SkipWithError(store.error().message().c_str());
    return;
  }
  // Declared outside the loop to gather failures over all iterations.
  std::atomic<std::size_t> failures{0};
  for (auto _ : state) {
    // Both are new for each iteration, since a promise cannot be used again.
    std::atomic<std::size_t> left{kTasks};
    std::promise<void> done;
    for (std::size_t t = 0; t < kTasks; ++t) {
      // The remainder goes to the first tasks: 10000 / 64 is 156 with 16 left over, so tasks 0 to
      // 15 read 157 blobs and the other 48 read 156.
      const std::size_t count = kReads / kTasks + (t < kReads % kTasks ? 1 : 0);
      velsar::runtime::spawn(read_share(*store, &f.ids, t, count, &failures, &left, &done));
    }
    // The tasks hold pointers to left and done, which are locals of this iteration, so it must not
    // end before the last task has signalled.
    done.get_future().wait();
  }
  if (failures.load() != 0) state.SkipWithError("some reads failed");
  state.counters["connections"] = static_cast<double>(store->pool().open());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kReads));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kReads * kBlobSize));
}
// The benchmark thread mostly sleeps while the tasks run, so its CPU time would say little; wall
// time is what counts.
BENCHMARK(BM_PoolReads64Tasks)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_OneSyncConnection(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  // libpq wants PQfinish even after a failed connection attempt, so the owner is in place before
  // the status is checked.
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(
      PQconnectdb(f.db->conninfo("sslmode=disable").c_str()), &PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    state.SkipWithError(PQerrorMessage(conn.get()));
    return;
  }
  std::size_t failures = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < kReads; ++i) {
      const BlobId& id = f.ids[i % f.ids.size()];
      // values points into this string, so it has to live until PQexecParams returns.
      const std::string text(id.text());
      const char* values[1] = {text.c_str()};
      const int lengths[1] = {static_cast<int>(text.size())};
      // Format 1 is binary, for which libpq takes the size from lengths. The final 1 in the call
      // asks for a binary result, so the blob arrives as raw bytes without text escaping.
      const int formats[1] = {1};
      const Oid types[1] = {25};
      PGresult* r = PQexecParams(conn.get(), velsar::store::kBlobQuery, 1, types, values, lengths,
                                 formats, 1);
      // The order matters: the value is read only once the result is known to hold exactly one
      // row.
      if (PQresultStatus(r) != PGRES_TUPLES_OK || PQntuples(r) != 1 ||
          !velsar::store::digest_matches(
              id, std::string_view(PQgetvalue(r, 0, 0),
                                   static_cast<std::size_t>(PQgetlength(r, 0, 0))))) {
        ++failures;
      }
      // The digest check views memory owned by r, so r is cleared after it, and on failed reads
      // too.
      PQclear(r);
    }
  }
  if (failures != 0) state.SkipWithError("some reads failed");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kReads));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kReads * kBlobSize));
}
BENCHMARK(BM_OneSyncConnection)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
