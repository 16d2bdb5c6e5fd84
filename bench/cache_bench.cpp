// Segment cache: memory-tier hit latency, disk-tier hit throughput against reading and verifying
// the same files directly, and the cost of one admission at 10,000 and 100,000 entries beside the
// index rewrite it contains.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"
#include "store/digest.hpp"
#include "store/disk_tier.hpp"
#include "store/segment_cache.hpp"
#include "tests/cpp/store/temp_dir.hpp"
#include "tests/cpp/runtime/block_on.hpp"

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
  return velsar::runtime::testing::spawn_future(asio::make_strand(runtime::io_context()), std::move(task))
      .get();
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
      const fs::path p = f.dir.path() / "c" / "objects" / std::string(id.text().substr(0, 2)) /
                         std::string(id.text().substr(2));
      std::ifstream in(p, std::ios::binary);
      std::string bytes(static_cast<std::size_t>(state.range(0)), '\0');
      in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      if (!store::digest_matches(id, bytes)) state.SkipWithError("bad");
    }
  }
  state.SetBytesProcessed(state.iterations() * kDiskObjects * state.range(0));
}
BENCHMARK(BM_DirectReadAndVerify)->Arg(65536)->Arg(1 << 20)->UseRealTime();

// A cache directory holding `n` small objects, full to its capacity, so that every admission
// evicts one entry. Built once per size: the objects are written directly and adopted at open.
struct FullCache {
  store::test::TempDir dir;
  std::uint64_t next_seed;
  explicit FullCache(std::size_t n) : next_seed(n) {
    for (std::size_t i = 0; i < n; ++i) {
      const std::string b = bytes_of(i, 32);
      const BlobId id = store::digest(b);
      const fs::path p = path() / "objects" / std::string(id.text().substr(0, 2)) /
                         std::string(id.text().substr(2));
      fs::create_directories(p.parent_path());
      std::ofstream(p, std::ios::binary).write(b.data(), static_cast<std::streamsize>(b.size()));
    }
  }
  fs::path path() const { return dir.path() / "c"; }
  static std::uint64_t capacity(std::size_t n) { return n * (32 + store::kDiskEntryOverhead); }
};

FullCache& full_cache(std::size_t n) {
  static std::map<std::size_t, std::unique_ptr<FullCache>> built;
  auto& slot = built[n];
  if (!slot) slot = std::make_unique<FullCache>(n);
  return *slot;
}

// One admission of a new object into a full cache: an eviction pass (one index rewrite), the
// object write, and a second index rewrite.
void BM_Admission(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  FullCache& full = full_cache(n);
  auto cache = std::move(*store::SegmentCache::open({full.path(), FullCache::capacity(n), 0}));
  for (auto _ : state) {
    state.PauseTiming();
    const std::string b = bytes_of(full.next_seed++, 32);
    const BlobId id = store::digest(b);
    state.ResumeTiming();
    cache->disk_admit(id, b);
  }
  if (cache->metrics()->disk_admission_failures.load() != 0) state.SkipWithError("failed");
  state.counters["entries"] = static_cast<double>(cache->disk_entries().size());
}
BENCHMARK(BM_Admission)->Arg(10000)->Arg(100000)->Iterations(40)->Unit(benchmark::kMillisecond);

// The index rewrite alone (an admission does two).
void BM_IndexRewrite(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  FullCache& full = full_cache(n);
  auto tier = std::move(*store::DiskTier::open({full.path(), FullCache::capacity(n), 0}));
  for (auto _ : state) {
    if (!tier->persist()) state.SkipWithError("failed");
  }
}
BENCHMARK(BM_IndexRewrite)->Arg(10000)->Arg(100000)->Iterations(40)->Unit(benchmark::kMillisecond);

}  // namespace
