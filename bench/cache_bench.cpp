// Segment cache: memory-tier hit latency; disk-tier hit throughput against reading and verifying
// the same files directly; admission of a new blob and re-admission of a cached one into a full
// cache of 10,000 and 100,000 entries, beside the object's own write and flush; the batched index
// write that flushes the directories of admitted objects; opening a cache of 100,000 entries; a
// cold load of a 10,000-segment snapshot with and without the cache in front of the store (the
// cache's share is 1 - without / with); and the snapshot's segments read through the cache one at
// a time and several at once.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/datom.hpp"
#include "core/value.hpp"
#include "peer/cached_peer_storage.hpp"
#include "peer/peer_storage.hpp"
#include "peer/snapshot_load.hpp"
#include "runtime/runtime.hpp"
#include "store/digest.hpp"
#include "store/disk_tier.hpp"
#include "store/fs_store.hpp"
#include "store/segment_cache.hpp"
#include "testing/store_writer.hpp"
#include "testing/wire_encoders.hpp"
#include "tests/cpp/support/block_on.hpp"
#include "tests/cpp/support/temp_dir.hpp"

namespace {

using namespace velsar;
using store::BlobId;
namespace fs = std::filesystem;

std::string bytes_of(std::uint64_t seed, std::size_t n) {
  std::string out(n, '\0');
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return out;
}

template <class T>
T run(asio::awaitable<T> task) {
  return velsar::runtime::support::spawn_future(asio::make_strand(runtime::io_context()),
                                                std::move(task))
      .get();
}

fs::path object_path(const fs::path& cache, const BlobId& id) {
  return cache / "objects" / std::string(id.text().substr(0, 2)) / std::string(id.text().substr(2));
}

void BM_MemoryHit(benchmark::State& state) {
  store::test::TempDir dir;
  auto cache = std::move(*store::SegmentCache::open({dir.path() / "c", 1 << 30, 1 << 28}));
  std::vector<BlobId> ids;
  for (int i = 0; i < 1024; ++i) {
    const std::string b = bytes_of(i, static_cast<std::size_t>(state.range(0)));
    ids.push_back(store::digest(b));
    cache->memory_insert(ids.back(), core::SharedBytes(b));
  }
  std::size_t i = 0;
  for (auto _ : state) {
    auto hit = cache->memory_get(ids[i++ & 1023]);
    benchmark::DoNotOptimize(hit);
  }
}
BENCHMARK(BM_MemoryHit)->Arg(4096)->Arg(65536);

// A hit as the caching layer hands it out: the shared bytes, then one copy for the caller.
void BM_MemoryHitWithCopy(benchmark::State& state) {
  store::test::TempDir dir;
  auto cache = std::move(*store::SegmentCache::open({dir.path() / "c", 1 << 30, 1 << 28}));
  std::vector<BlobId> ids;
  for (int i = 0; i < 1024; ++i) {
    const std::string b = bytes_of(i, static_cast<std::size_t>(state.range(0)));
    ids.push_back(store::digest(b));
    cache->memory_insert(ids.back(), core::SharedBytes(b));
  }
  std::size_t i = 0;
  for (auto _ : state) {
    auto hit = cache->memory_get(ids[i++ & 1023]);
    std::string copy(hit->view());
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MemoryHitWithCopy)->Arg(4096)->Arg(65536);

constexpr int kDiskObjects = 64;

struct DiskFixture {
  store::test::TempDir dir;
  std::unique_ptr<store::SegmentCache> cache;
  std::vector<BlobId> ids;
  explicit DiskFixture(std::size_t size) {
    cache = std::move(*store::SegmentCache::open({dir.path() / "c", 1ull << 34, 0}));
    for (int i = 0; i < kDiskObjects; ++i) {
      const std::string b = bytes_of(i, size);
      ids.push_back(store::digest(b));
      cache->disk_admit(ids.back(), b);
    }
  }
};

// Disk hits, 64 one after another inside one task (as a snapshot load reads its segments).
void BM_DiskHit(benchmark::State& state) {
  DiskFixture f(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto task = [](store::SegmentCache* cache, const std::vector<BlobId>* ids) -> asio::awaitable<int> {
      int hits = 0;
      for (const BlobId& id : *ids) hits += (co_await cache->disk_get(id)).has_value() ? 1 : 0;
      co_return hits;
    }(f.cache.get(), &f.ids);
    if (run(std::move(task)) != kDiskObjects) state.SkipWithError("miss");
  }
  state.SetBytesProcessed(state.iterations() * kDiskObjects * state.range(0));
}
BENCHMARK(BM_DiskHit)->Arg(65536)->Arg(1 << 20)->UseRealTime();

// The same files read whole and verified on the calling thread: the baseline of a disk hit.
void BM_DirectReadAndVerify(benchmark::State& state) {
  DiskFixture f(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    for (const BlobId& id : f.ids) {
      std::ifstream in(object_path(f.dir.path() / "c", id), std::ios::binary);
      std::string bytes(static_cast<std::size_t>(state.range(0)), '\0');
      in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      if (!store::digest_matches(id, bytes)) state.SkipWithError("bad");
    }
  }
  state.SetBytesProcessed(state.iterations() * kDiskObjects * state.range(0));
}
BENCHMARK(BM_DirectReadAndVerify)->Arg(65536)->Arg(1 << 20)->UseRealTime();

constexpr std::size_t kSmallBlob = 32;

// A cache directory holding `n` small objects, full to its capacity, so that every admission of a
// new blob evicts one entry. Built once per size: the objects are written directly and adopted at
// the first open.
struct FullCache {
  store::test::TempDir dir;
  std::uint64_t next_seed;
  std::vector<BlobId> ids;
  explicit FullCache(std::size_t n) : next_seed(n) {
    for (std::size_t i = 0; i < n; ++i) {
      const std::string b = bytes_of(i, kSmallBlob);
      ids.push_back(store::digest(b));
      const fs::path p = object_path(path(), ids.back());
      fs::create_directories(p.parent_path());
      std::ofstream(p, std::ios::binary).write(b.data(), static_cast<std::streamsize>(b.size()));
    }
  }
  fs::path path() const { return dir.path() / "c"; }
  static std::uint64_t capacity(std::size_t n) {
    return n * (kSmallBlob + store::kDiskEntryOverhead);
  }
  std::unique_ptr<store::SegmentCache> open(std::size_t n) const {
    auto cache = store::SegmentCache::open({path(), capacity(n), 0});
    return cache ? std::move(*cache) : nullptr;
  }
};

FullCache& full_cache(std::size_t n) {
  static std::map<std::size_t, std::unique_ptr<FullCache>> built;
  auto& slot = built[n];
  if (!slot) slot = std::make_unique<FullCache>(n);
  return *slot;
}

// One admission of a blob the cache already holds: its generation is refreshed, nothing written.
// Runs before BM_AdmitNew, while every object the cache was built with is still held.
void BM_Readmit(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  FullCache& full = full_cache(n);
  auto cache = full.open(n);
  std::size_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::size_t k = (i++ * 7919) % n;
    const std::string b = bytes_of(k, kSmallBlob);
    state.ResumeTiming();
    cache->disk_admit(full.ids[k], b);
  }
  if (cache->metrics()->disk_admission_failures.load() != 0) state.SkipWithError("failed");
  cache.reset();  // after the timed loop: closing is not part of an admission
}
BENCHMARK(BM_Readmit)->Arg(10000)->Arg(100000)->Iterations(200)->Unit(benchmark::kMillisecond);

// One admission of a new blob into a full cache: it evicts the oldest entry and writes the object.
void BM_AdmitNew(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  FullCache& full = full_cache(n);
  auto cache = full.open(n);
  for (auto _ : state) {
    state.PauseTiming();
    const std::string b = bytes_of(full.next_seed++, kSmallBlob);
    const BlobId id = store::digest(b);
    state.ResumeTiming();
    cache->disk_admit(id, b);
  }
  if (cache->metrics()->disk_admission_failures.load() != 0) state.SkipWithError("failed");
  state.counters["entries"] = static_cast<double>(cache->disk_entries().size());
  cache.reset();  // after the timed loop: closing is not part of an admission
}
BENCHMARK(BM_AdmitNew)->Arg(10000)->Arg(100000)->Iterations(200)->Unit(benchmark::kMillisecond);

// What an admission of a new blob cannot avoid: the object written to a temporary file, flushed
// and renamed into place; with the argument 1, its directory flushed as well (which the cache
// leaves to its next index write).
void BM_ObjectWriteAndFlush(benchmark::State& state) {
  store::test::TempDir dir;
  const fs::path objects = dir.path() / "objects";
  fs::create_directories(objects);
  std::uint64_t seed = 0;
  for (auto _ : state) {
    const std::string b = bytes_of(seed++, kSmallBlob);
    const fs::path tmp = dir.path() / ("t" + std::to_string(seed));
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, b.data(), b.size()) != static_cast<ssize_t>(b.size()) ||
        ::fsync(fd) != 0) {
      state.SkipWithError("write failed");
    }
    ::close(fd);
    fs::rename(tmp, objects / std::to_string(seed));
    if (state.range(0) == 1) {
      const int d = ::open(objects.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::fsync(d);
      ::close(d);
    }
  }
}
BENCHMARK(BM_ObjectWriteAndFlush)->Arg(0)->Arg(1)->Iterations(200)->Unit(benchmark::kMillisecond);

// One batched index write at 100,000 entries after `range(0)` new admissions: the directories
// that received them flushed, then the index file written, flushed and renamed into place. The
// cache runs it in the background at most once a second.
void BM_IndexWriteAfterAdmissions(benchmark::State& state) {
  constexpr std::size_t n = 100000;
  FullCache& full = full_cache(n);
  auto cache = full.open(n);
  for (auto _ : state) {
    state.PauseTiming();
    for (std::int64_t i = 0; i < state.range(0); ++i) {
      const std::string b = bytes_of(full.next_seed++, kSmallBlob);
      cache->disk_admit(store::digest(b), b);
    }
    state.ResumeTiming();
    cache->flush_index();
  }
  if (cache->metrics()->disk_admission_failures.load() != 0) state.SkipWithError("failed");
  cache.reset();
}
BENCHMARK(BM_IndexWriteAfterAdmissions)
    ->Arg(1)
    ->Arg(256)
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

// Opening a cache of 100,000 entries whose index matches its objects (as after a clean close).
void BM_OpenCache(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  FullCache& full = full_cache(n);
  for (auto _ : state) {
    auto cache = full.open(n);
    if (!cache) state.SkipWithError("open failed");
    state.PauseTiming();
    cache.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OpenCache)->Arg(100000)->Iterations(5)->Unit(benchmark::kMillisecond);

// The bottom of the storage stack over a file-system store.
class FsPeerStorage final : public peer::PeerStorage {
 public:
  explicit FsPeerStorage(store::FsStore store) : store_(std::move(store)) {}
  asio::awaitable<store::ReadResult> get_blob(BlobId id) const override {
    return store_.get(std::move(id));
  }
  asio::awaitable<store::ReadResult> get_peer_root(std::string name) const override {
    return store_.get_root(std::move(name));
  }

 private:
  store::FsStore store_;
};

constexpr std::uint64_t kColdLoadDatoms = 1'000'000;

// A published snapshot whose EAVT index has 10,000 segments of 100 datoms.
struct ColdSnapshot {
  store::test::TempDir dir;
  ColdSnapshot() {
    std::vector<core::Datom> datoms;
    datoms.reserve(kColdLoadDatoms);
    const auto tx = core::tx_entity_id(1);
    for (std::uint64_t e = 1; e <= kColdLoadDatoms / 2; ++e) {
      datoms.push_back({e, 10, core::Value::of_long(static_cast<std::int64_t>(e * 7919 % 100'003)),
                        tx, true});
      datoms.push_back({e, 11, core::Value::of_str("user-" + std::to_string(e)), tx, true});
    }
    auto writer = standin::FsStoreWriter::create(root());
    if (!writer) std::abort();
    standin::PublishOptions options;
    options.keys_per_segment = 100;
    auto published = standin::publish_snapshot(*writer, "bench", datoms, 1, metadata(), options);
    if (!published || published->eavt_segments.size() != 10'000) std::abort();
    segments = std::move(published->eavt_segments);
  }
  std::vector<BlobId> segments;  // in manifest order
  fs::path root() const { return dir.path() / "store"; }
  // Attributes 10 (a long) and 11 (a string).
  static std::string metadata() {
    auto attribute = [](core::EntityId id, core::ValueType type) {
      core::Attribute a;
      a.id = id;
      a.value_type = type;
      return a;
    };
    const std::vector<core::Attribute> attrs = {attribute(10, core::ValueType::Long),
                                                attribute(11, core::ValueType::Str)};
    const std::vector<standin::IdentPair> idents = {{core::Keyword::parse("b/n"), 10},
                                                    {core::Keyword::parse("b/s"), 11}};
    return standin::encode_metadata(standin::encode_schema(attrs, idents),
                                    standin::encode_naming(core::KeywordInterner()));
  }
  std::shared_ptr<const peer::PeerStorage> storage() const {
    auto store = store::FsStore::open(root());
    if (!store) std::abort();
    return std::make_shared<FsPeerStorage>(std::move(*store));
  }
};

ColdSnapshot& cold_snapshot() {
  static ColdSnapshot snapshot;
  return snapshot;
}

asio::awaitable<bool> load(std::shared_ptr<const peer::PeerStorage> storage) {
  auto loaded = co_await peer::load_current_snapshot(std::move(storage), "bench");
  co_return loaded && *loaded && (*loaded)->recorded().size() == kColdLoadDatoms;
}

void BM_ColdLoadWithoutCache(benchmark::State& state) {
  auto storage = cold_snapshot().storage();
  for (auto _ : state) {
    if (!run(load(storage))) state.SkipWithError("load failed");
  }
}
BENCHMARK(BM_ColdLoadWithoutCache)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The caching layer over `inner` with an empty cache directory of its own, for one timed run.
// Removing the directory afterwards (10,000 files) is not part of the run.
struct ColdCache {
  std::unique_ptr<store::test::TempDir> dir = std::make_unique<store::test::TempDir>();
  std::shared_ptr<peer::CachedPeerStorage> storage;
  explicit ColdCache(std::shared_ptr<const peer::PeerStorage> inner) {
    auto cache = store::SegmentCache::open({dir->path() / "c", 1ull << 34, 64ull << 20});
    if (!cache) std::abort();
    storage = std::make_shared<peer::CachedPeerStorage>(std::move(*cache), std::move(inner));
  }
  // Ends the timed run: closes the cache (index written, directory released), then removes the
  // directory untimed.
  void close(benchmark::State& state) {
    storage.reset();
    state.PauseTiming();
    dir.reset();
    state.ResumeTiming();
  }
};

// The same load through the caching layer over an empty cache directory: every segment misses,
// is read from the store and admitted to both tiers. Closing the cache is part of the load.
void BM_ColdLoadThroughCache(benchmark::State& state) {
  auto inner = cold_snapshot().storage();
  for (auto _ : state) {
    state.PauseTiming();
    ColdCache cold(inner);
    state.ResumeTiming();
    if (!run(load(cold.storage))) state.SkipWithError("load failed");
    cold.close(state);
  }
}
BENCHMARK(BM_ColdLoadThroughCache)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The snapshot's segments read through the caching layer over an empty cache directory, with
// `range(0)` reads in flight at once (the snapshot load has one): with 1, what a cold load spends
// in the cache without its decoding; with more, whether admissions of different segments
// overlap or wait for each other.
asio::awaitable<bool> read_segments(std::shared_ptr<const peer::PeerStorage> storage,
                                    const std::vector<BlobId>* ids,
                                    std::shared_ptr<std::atomic<std::size_t>> next) {
  for (std::size_t i; (i = next->fetch_add(1)) < ids->size();) {
    auto got = co_await storage->get_blob((*ids)[i]);
    if (!got || !*got) co_return false;
  }
  co_return true;
}

void BM_SegmentReadsThroughCache(benchmark::State& state) {
  const ColdSnapshot& snapshot = cold_snapshot();
  auto inner = snapshot.storage();
  for (auto _ : state) {
    state.PauseTiming();
    ColdCache cold(inner);
    state.ResumeTiming();
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    std::vector<std::future<bool>> readers;
    for (std::int64_t r = 0; r < state.range(0); ++r) {
      readers.push_back(velsar::runtime::support::spawn_future(
          asio::make_strand(runtime::io_context()),
          read_segments(cold.storage, &snapshot.segments, next)));
    }
    for (auto& reader : readers) {
      if (!reader.get()) state.SkipWithError("read failed");
    }
    cold.close(state);
  }
}
BENCHMARK(BM_SegmentReadsThroughCache)
    ->Arg(1)
    ->Arg(16)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
