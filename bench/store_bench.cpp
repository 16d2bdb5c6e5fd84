// Storage reads: the throughput of digest against the BLAKE3 library called directly on the
// same buffer, and reading plus verifying every blob of a published 1,000,000-datom snapshot from
// the file-system store against cat-style reading of the same files plus hashing. Reported as
// bytes per second of blob content; the files are in the page cache after the first iteration.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "blake3.h"
#include "core/datom.hpp"
#include "core/value.hpp"
#include "store/blob_id.hpp"
#include "store/digest.hpp"
#include "store/fs_store.hpp"
#include "runtime/runtime.hpp"
#include "testing/store_writer.hpp"
#include "tests/cpp/support/block_on.hpp"

namespace {

namespace fs = std::filesystem;
using velsar::core::Datom;
using velsar::core::Value;
using velsar::store::BlobId;

std::string pattern_buffer(std::size_t size) {
  std::string buf(size, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ULL;
  for (char& c : buf) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return buf;
}

void BM_Digest(benchmark::State& state) {
  const std::string buf = pattern_buffer(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    BlobId id = velsar::store::digest(buf);
    benchmark::DoNotOptimize(id);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Digest)->Arg(4 << 10)->Arg(256 << 10)->Arg(16 << 20);

void BM_Blake3Direct(benchmark::State& state) {
  const std::string buf = pattern_buffer(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    blake3_hasher h;
    blake3_hasher_init(&h);
    blake3_hasher_update(&h, buf.data(), buf.size());
    std::uint8_t out[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&h, out, sizeof(out));
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Blake3Direct)->Arg(4 << 10)->Arg(256 << 10)->Arg(16 << 20);

// A published snapshot of 1,000,000 datoms (250,000 entities with a long, a string, a ref and a
// double each) in a temporary store, made once and removed at exit.
struct SnapshotFixture {
  fs::path root;
  std::vector<BlobId> blobs;  // every blob of the snapshot: segments and manifests of 4 indexes
  std::int64_t total_bytes = 0;

  SnapshotFixture() {
    std::string dir = (fs::temp_directory_path() / "velsar-store-bench-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    root = dir;
    std::vector<Datom> datoms;
    datoms.reserve(1'000'000);
    const auto tx = velsar::core::tx_entity_id(1);
    for (std::uint64_t e = 1; e <= 250'000; ++e) {
      datoms.push_back({e, 10, Value::of_long(static_cast<std::int64_t>(e * 7919 % 100'003)), tx, true});
      datoms.push_back({e, 11, Value::of_str("user-" + std::to_string(e)), tx, true});
      datoms.push_back({e, 12, Value::of_ref(e % 1000 + 1), tx, true});
      datoms.push_back({e, 13, Value::of_double(static_cast<double>(e) * 0.25), tx, true});
    }
    auto writer = velsar::standin::FsStoreWriter::create(root);
    if (!writer) std::abort();
    auto published = velsar::standin::publish_snapshot(*writer, "bench", datoms, 1, "");
    if (!published) std::abort();
    for (const auto& entry : fs::directory_iterator(root / "blobs")) {
      blobs.push_back(*BlobId::from_hex(entry.path().filename().string()));
      total_bytes += static_cast<std::int64_t>(entry.file_size());
    }
  }
  ~SnapshotFixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

SnapshotFixture& snapshot() {
  static SnapshotFixture fixture;
  return fixture;
}

void BM_ReadVerifySnapshotFsStore(benchmark::State& state) {
  auto& snap = snapshot();
  for (auto _ : state) {
    for (const auto& id : snap.blobs) {
      auto bytes = velsar::store::FsStore::read_blob(snap.root, id);
      if (!bytes || !*bytes) state.SkipWithError("blob read failed");
      benchmark::DoNotOptimize(bytes);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * snap.total_bytes);
  state.counters["blobs"] = static_cast<double>(snap.blobs.size());
}
BENCHMARK(BM_ReadVerifySnapshotFsStore)->Unit(benchmark::kMillisecond);

// The same reads through the store's awaitable get, one blob after another as the snapshot load
// reads them: each read is a task on the blocking pool, resumed on the run time.
asio::awaitable<bool> read_all_async(const velsar::store::FsStore& store,
                                     const std::vector<BlobId>& ids) {
  for (const auto& id : ids) {
    auto bytes = co_await store.get(id);
    if (!bytes || !*bytes) co_return false;
  }
  co_return true;
}

void BM_ReadVerifySnapshotFsStoreGet(benchmark::State& state) {
  auto& snap = snapshot();
  auto store = velsar::store::FsStore::open(snap.root);
  if (!store) std::abort();
  for (auto _ : state) {
    bool ok = velsar::runtime::support::spawn_future(velsar::runtime::executor(),
                                                     read_all_async(*store, snap.blobs))
                  .get();
    if (!ok) state.SkipWithError("blob read failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * snap.total_bytes);
}
// Wall time: the calling thread only waits while the pool and the run time work.
BENCHMARK(BM_ReadVerifySnapshotFsStoreGet)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline: each file read in 128 KiB pieces into one reused buffer and hashed as it comes,
// the digest then compared with the file name.
void BM_ReadVerifySnapshotCatAndHash(benchmark::State& state) {
  auto& snap = snapshot();
  std::vector<char> buf(128 << 10);
  static constexpr char kHex[] = "0123456789abcdef";
  for (auto _ : state) {
    for (const auto& id : snap.blobs) {
      const fs::path path = snap.root / "blobs" / std::string(id.text());
      int fd = ::open(path.c_str(), O_RDONLY);
      if (fd < 0) state.SkipWithError("open failed");
      blake3_hasher h;
      blake3_hasher_init(&h);
      ssize_t got;
      while ((got = ::read(fd, buf.data(), buf.size())) > 0) {
        blake3_hasher_update(&h, buf.data(), static_cast<std::size_t>(got));
      }
      ::close(fd);
      std::uint8_t out[BLAKE3_OUT_LEN];
      blake3_hasher_finalize(&h, out, sizeof(out));
      char text[64];
      for (int i = 0; i < 32; ++i) {
        text[2 * i] = kHex[out[i] >> 4];
        text[2 * i + 1] = kHex[out[i] & 15];
      }
      if (std::string_view(text, 64) != id.text()) state.SkipWithError("digest mismatch");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * snap.total_bytes);
}
BENCHMARK(BM_ReadVerifySnapshotCatAndHash)->Unit(benchmark::kMillisecond);

}  // namespace
