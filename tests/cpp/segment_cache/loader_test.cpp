// The memory tier and the single-flight loader: what each tier keeps, and how concurrent
// requests for one blob share one origin read.
#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "tests/cpp/segment_cache/cache_fixture.hpp"
#include "tests/cpp/segment_cache/test_origin.hpp"

namespace velsar::store::test {
namespace {

using runtime::support::eventually;

core::SharedBytes shared(const std::string& s) { return core::SharedBytes(s); }

// Starts get_or_load(id) as a task of its own that stores its result in `out`.
runtime::TaskHandle request(SegmentCache& cache, const SegmentReader& origin, BlobId id,
                            CachedRead* out) {
  // The lambda captures nothing and takes all it needs as parameters: parameters are copied into
  // the coroutine frame, whereas captures would die with the temporary lambda as soon as `request`
  // returns. Cache, origin and `out` travel as pointers, so they must outlive the task.
  return runtime::spawn([](SegmentCache* cache, const SegmentReader* origin, BlobId id,
                           CachedRead* out) -> asio::awaitable<void> {
    *out = co_await cache->get_or_load(std::move(id), *origin);
  }(&cache, &origin, std::move(id), out));
}

// Results stored through `out` may be read only after this. ASSERT_TRUE returns from the helper
// alone, so a failed join leaves the remaining tasks unjoined while the calling test carries on.
void join_all(const std::vector<runtime::TaskHandle>& tasks) {
  for (const runtime::TaskHandle& t : tasks) ASSERT_TRUE(block_on(t.join()));
}

// The memory budget counts blob lengths only, without the 96 bytes per entry that the disk tier
// adds: two blobs of 40 use 80 of the 100, and a third would make 120.
TEST(MemoryTier, BudgetAndUseOrder) {
  CacheDir dir;
  auto cache = dir.open(100000, 100);
  const std::string a = blob(1, 40), b = blob(2, 40), c = blob(3, 40), whole = blob(4, 100),
                    over = blob(5, 101);
  cache->memory_insert(digest(a), shared(a));
  cache->memory_insert(digest(b), shared(b));
  // A hit moves a to the back, so c pushes out b.
  ASSERT_TRUE(cache->memory_get(digest(a)).has_value());
  cache->memory_insert(digest(c), shared(c));
  // memory_ids lists the next entry to be pushed out first and the most recently used last.
  EXPECT_EQ(cache->memory_ids(), (std::vector<BlobId>{digest(a), digest(c)}));
  EXPECT_EQ(get(cache->metrics()->memory_used_bytes), 80u);

  // Inserting a again replaces it, moves it to the back and counts its length once.
  cache->memory_insert(digest(a), shared(a));
  EXPECT_EQ(cache->memory_ids(), (std::vector<BlobId>{digest(c), digest(a)}));
  EXPECT_EQ(get(cache->metrics()->memory_used_bytes), 80u);

  // Longer than the budget: not stored, nothing pushed out.
  cache->memory_insert(digest(over), shared(over));
  EXPECT_EQ(cache->memory_ids().size(), 2u);
  // Exactly the budget: stored, everything else pushed out.
  cache->memory_insert(digest(whole), shared(whole));
  EXPECT_EQ(cache->memory_ids(), std::vector<BlobId>{digest(whole)});
  EXPECT_EQ(get(cache->metrics()->memory_used_bytes), 100u);
  EXPECT_EQ(get(cache->metrics()->memory_entry_count), 1u);

  // This hit adds 100 bytes to the 40 of the earlier hit on a, which makes 140 over two hits. The
  // one miss is the lookup of a, which `whole` pushed out.
  auto hit = cache->memory_get(digest(whole));
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->view(), whole);
  EXPECT_FALSE(cache->memory_get(digest(a)).has_value());
  EXPECT_EQ(get(cache->metrics()->memory_hits), 2u);
  EXPECT_EQ(get(cache->metrics()->memory_misses), 1u);
  EXPECT_EQ(get(cache->metrics()->memory_hit_bytes), 140u);
}

// A hit hands out the very block that was inserted, not a copy with equal contents; comparing
// views could not tell the two apart.
TEST(MemoryTier, HitSharesTheBytes) {
  CacheDir dir;
  auto cache = dir.open(100000, 1000);
  const core::SharedBytes a = shared(blob(1, 40));
  cache->memory_insert(digest(std::string(a.view())), a);
  EXPECT_TRUE(cache->memory_get(digest(std::string(a.view())))->same_block(a));
}

TEST(MemoryTier, OffWhenBudgetIsZero) {
  CacheDir dir;
  auto cache = dir.open(100000, 0);
  TestOrigin origin;
  const std::string a = blob(1, 40);
  origin.add(a);
  for (int i = 0; i < 3; ++i) {
    auto got = block_on(cache->get_or_load(digest(a), origin));
    // A CachedRead has two layers: the outer one is empty when the load failed, the inner one when
    // the origin has no such blob. Both must hold a value before `**got` may be read.
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ((*got)->view(), a);
  }
  EXPECT_TRUE(cache->memory_ids().empty());
  // Only the first round reaches the origin; it leaves the blob on disk, which serves the other
  // two. The memory lookup still counts a miss in each of the three rounds, although nothing could
  // ever be stored there.
  EXPECT_EQ(origin.calls(), 1);
  EXPECT_EQ(get(cache->metrics()->memory_misses), 3u);
  EXPECT_EQ(get(cache->metrics()->disk_hits), 2u);
  EXPECT_EQ(get(cache->metrics()->memory_used_bytes), 0u);
}

TEST(MemoryTier, DiskEvictionRemovesFromMemory) {
  CacheDir dir;
  // Each 4-byte blob is charged 4 + 96 = 100 on disk, so the third needs an eviction. In memory
  // all three take 12 of 200 bytes, so the budget there pushes nothing out and a missing id can
  // only come from the disk eviction.
  auto cache = dir.open(200, 200);  // two disk entries of 4 bytes
  TestOrigin origin;
  std::vector<std::string> blobs;
  for (int i = 0; i < 3; ++i) {
    blobs.push_back(blob(i, 4));
    origin.add(blobs.back());
  }
  for (const std::string& b : blobs) ASSERT_TRUE(block_on(cache->get_or_load(digest(b), origin)));
  // The third load evicted the first from disk, and so from memory.
  EXPECT_EQ(cache->memory_ids(), (std::vector<BlobId>{digest(blobs[1]), digest(blobs[2])}));
  EXPECT_EQ(get(cache->metrics()->memory_entry_count), 2u);
  EXPECT_EQ(get(cache->metrics()->disk_evictions), 1u);
}

TEST(GetOrLoad, TiersInOrder) {
  CacheDir dir;
  auto cache = dir.open(100000, 100000);
  TestOrigin origin;
  const std::string a = blob(1, 64);
  origin.add(a);
  auto first = block_on(cache->get_or_load(digest(a), origin));
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(get(cache->metrics()->origin_loads), 1u);
  EXPECT_EQ(get(cache->metrics()->loaded_bytes), 64u);
  EXPECT_TRUE(has_entry(*cache, digest(a)));
  // From memory now.
  ASSERT_TRUE(block_on(cache->get_or_load(digest(a), origin)));
  EXPECT_EQ(get(cache->metrics()->memory_hits), 1u);
  EXPECT_EQ(origin.calls(), 1);
  // The old cache must go before the new one opens: the assignment below evaluates its right side
  // first, so without the reset both would have the directory open at once.
  cache.reset();
  // After a restart, from disk, and then from memory.
  cache = dir.open(100000, 100000);
  ASSERT_TRUE(block_on(cache->get_or_load(digest(a), origin)));
  ASSERT_TRUE(block_on(cache->get_or_load(digest(a), origin)));
  // The counters start from zero with the new cache: the first read after the restart is the disk
  // hit, the second the memory hit.
  EXPECT_EQ(get(cache->metrics()->disk_hits), 1u);
  EXPECT_EQ(get(cache->metrics()->memory_hits), 1u);
  EXPECT_EQ(origin.calls(), 1);
}

TEST(GetOrLoad, CorruptDiskCopyIsReloadedFromOrigin) {
  CacheDir dir;
  TestOrigin origin;
  const std::string a = blob(1, 64);
  origin.add(a);
  {
    // With no memory tier the later read has to go through the disk copy. The scope closes this
    // cache before its object file is altered.
    auto cache = dir.open(100000, 0);
    ASSERT_TRUE(block_on(cache->get_or_load(digest(a), origin)));
  }
  std::string altered = a;
  // One flipped bit keeps the length at 64, so a size check passes and only the digest gives the
  // damage away.
  altered[0] ^= 0x40;
  write_file(dir.object(digest(a)), altered);
  auto cache = dir.open(100000, 0);
  auto got = block_on(cache->get_or_load(digest(a), origin));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->view(), a);
  EXPECT_EQ(origin.calls(), 2);
  EXPECT_EQ(get(cache->metrics()->disk_corrupt_discards), 1u);
  // The reload also repairs the disk tier: the object file holds the right bytes again.
  EXPECT_EQ(read_file(dir.object(digest(a))), a);
}

TEST(GetOrLoad, AbsentAndFailedLoadsAreNotCached) {
  CacheDir dir;
  auto cache = dir.open(100000, 100000);
  TestOrigin origin;
  const BlobId missing = digest("never stored");
  for (int i = 1; i <= 2; ++i) {
    auto got = block_on(cache->get_or_load(missing, origin));
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->has_value());
    // The call count rises with each request, so the absence was not remembered. An absent blob is
    // a successful read with an empty inner value, not an error.
    EXPECT_EQ(origin.calls(), i);
  }
  EXPECT_EQ(get(cache->metrics()->origin_absent), 2u);

  const StoreError boom = StoreError::io(IoError::other("origin is down"));
  origin.set_script([&](const BlobId&, int) { return std::optional<ReadResult>(std::unexpected(boom)); });
  const std::string a = blob(1, 10);
  auto failed = block_on(cache->get_or_load(digest(a), origin));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), boom);
  EXPECT_EQ(get(cache->metrics()->origin_errors), 1u);
  EXPECT_TRUE(cache->disk_entries().empty());
  EXPECT_TRUE(cache->memory_ids().empty());
}

// Twenty requests for one blob arriving while its load is in progress: one origin read.
TEST(GetOrLoad, ConcurrentMissesShareOneLoad) {
  CacheDir dir;
  auto cache = dir.open(100000, 100000);
  TestOrigin origin;
  const std::string a = blob(1, 50);
  origin.add(a);
  // Sized up front, because the tasks keep pointers to the elements and a growing vector would
  // move them.
  std::vector<CachedRead> results(20);
  std::vector<runtime::TaskHandle> tasks;
  {
    // While `held` lives, origin reads are counted but do not finish. It has to last until the
    // other requests have joined; a load that finished sooner would let late ones hit memory, and
    // the join count would fall short.
    auto held = origin.hold();
    tasks.push_back(request(*cache, origin, digest(a), &results[0]));
    // Waiting for the first origin call makes results[0] the request that created the flight; the
    // rest can then only join it.
    ASSERT_TRUE(eventually([&] { return origin.calls() == 1; }));
    for (int i = 1; i < 20; ++i) tasks.push_back(request(*cache, origin, digest(a), &results[i]));
    // The creator is not counted as a join: 20 requests give 19.
    ASSERT_TRUE(eventually([&] { return get(cache->metrics()->flight_joins) == 19; }));
  }
  join_all(tasks);
  EXPECT_EQ(origin.calls(), 1);
  for (const CachedRead& r : results) {
    ASSERT_TRUE(r.has_value() && r->has_value());
    EXPECT_EQ((*r)->view(), a);
  }
  // loaded_bytes counts the 50 bytes once for each request served, 1000 in all, while origin_loads
  // counts the single read.
  EXPECT_EQ(get(cache->metrics()->loaded_bytes), 20u * 50);
  EXPECT_EQ(get(cache->metrics()->origin_loads), 1u);
}

// The creator's load fails: the next request in the flight loads again and serves the rest.
TEST(GetOrLoad, FailedLoadIsRetriedByAWaitingRequest) {
  CacheDir dir;
  auto cache = dir.open(100000, 100000);
  TestOrigin origin;
  const std::string a = blob(1, 50);
  origin.add(a);
  const StoreError boom = StoreError::io(IoError::other("transient"));
  origin.set_script([&](const BlobId&, int call) {
    // Only the first call fails. For the later ones nullopt leaves the answer to the blobs added
    // to the origin.
    return call == 1 ? std::optional<ReadResult>(std::unexpected(boom)) : std::nullopt;
  });
  std::vector<CachedRead> results(3);
  std::vector<runtime::TaskHandle> tasks;
  {
    auto held = origin.hold();
    tasks.push_back(request(*cache, origin, digest(a), &results[0]));
    ASSERT_TRUE(eventually([&] { return origin.calls() == 1; }));
    for (int i = 1; i < 3; ++i) tasks.push_back(request(*cache, origin, digest(a), &results[i]));
    ASSERT_TRUE(eventually([&] { return get(cache->metrics()->flight_joins) == 2; }));
  }
  join_all(tasks);
  // The error goes only to the request whose own load failed; the waiters never see it.
  ASSERT_FALSE(results[0].has_value());
  EXPECT_EQ(results[0].error(), boom);
  for (int i = 1; i < 3; ++i) {
    ASSERT_TRUE(results[i].has_value() && results[i]->has_value());
    EXPECT_EQ((*results[i])->view(), a);
  }
  // One failed read and one retry. The retry serves both waiters; had each loaded for itself,
  // there would be 3 calls.
  EXPECT_EQ(origin.calls(), 2);
  EXPECT_EQ(get(cache->metrics()->origin_errors), 1u);
  EXPECT_EQ(get(cache->metrics()->origin_loads), 1u);
}

// Bytes that do not match the id are refused to every request and cached nowhere.
TEST(GetOrLoad, DigestMismatchIsNeverCachedOrShared) {
  CacheDir dir;
  auto cache = dir.open(100000, 100000);
  TestOrigin origin;
  const BlobId id = digest(blob(1, 50));
  origin.set_script([](const BlobId&, int) {
    // The wrong blob has the same 50 bytes of length as the right one, so only the digest can tell
    // them apart.
    return std::optional<ReadResult>(std::optional<std::string>(blob(2, 50)));
  });
  std::vector<CachedRead> results(3);
  std::vector<runtime::TaskHandle> tasks;
  {
    auto held = origin.hold();
    tasks.push_back(request(*cache, origin, id, &results[0]));
    ASSERT_TRUE(eventually([&] { return origin.calls() == 1; }));
    for (int i = 1; i < 3; ++i) tasks.push_back(request(*cache, origin, id, &results[i]));
    ASSERT_TRUE(eventually([&] { return get(cache->metrics()->flight_joins) == 2; }));
  }
  join_all(tasks);
  for (const CachedRead& r : results) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), StoreError::digest_mismatch(id));
  }
  // A mismatch is handled like a failed load: it is not shared, so each of the three requests
  // makes its own read in turn and gets its own error.
  EXPECT_EQ(origin.calls(), 3);
  EXPECT_TRUE(cache->disk_entries().empty());
  EXPECT_TRUE(cache->memory_ids().empty());
  EXPECT_TRUE(fs::is_empty(dir.path() / "tmp"));
}

TEST(GetOrLoad, AbsentOutcomeServesTheWholeFlight) {
  CacheDir dir;
  auto cache = dir.open(100000, 100000);
  TestOrigin origin;
  const BlobId id = digest("absent");
  std::vector<CachedRead> results(3);
  std::vector<runtime::TaskHandle> tasks;
  {
    auto held = origin.hold();
    tasks.push_back(request(*cache, origin, id, &results[0]));
    ASSERT_TRUE(eventually([&] { return origin.calls() == 1; }));
    for (int i = 1; i < 3; ++i) tasks.push_back(request(*cache, origin, id, &results[i]));
    ASSERT_TRUE(eventually([&] { return get(cache->metrics()->flight_joins) == 2; }));
  }
  join_all(tasks);
  for (const CachedRead& r : results) {
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());
  }
  // Unlike a failure, absence is an outcome the flight shares: one read answers all three
  // requests.
  EXPECT_EQ(origin.calls(), 1);
  EXPECT_EQ(get(cache->metrics()->origin_absent), 1u);
}

// A request aborted while it waits in a flight gives up its place; the others carry on.
TEST(GetOrLoad, AbortedWaiterLeavesTheFlight) {
  CacheDir dir;
  auto cache = dir.open(100000, 100000);
  TestOrigin origin;
  const std::string a = blob(1, 50);
  origin.add(a);
  std::vector<CachedRead> results(3);
  std::vector<runtime::TaskHandle> tasks;
  {
    auto held = origin.hold();
    tasks.push_back(request(*cache, origin, digest(a), &results[0]));
    ASSERT_TRUE(eventually([&] { return origin.calls() == 1; }));
    tasks.push_back(request(*cache, origin, digest(a), &results[1]));
    ASSERT_TRUE(eventually([&] { return get(cache->metrics()->flight_joins) == 1; }));
    tasks[1].abort();
    // The join waits for the abort to finish, so the third request meets a flight that has already
    // lost its waiter.
    ASSERT_TRUE(block_on(tasks[1].join()));
    tasks.push_back(request(*cache, origin, digest(a), &results[2]));
    // flight_joins only goes up: the aborted waiter stays counted, and the third request makes it
    // 2.
    ASSERT_TRUE(eventually([&] { return get(cache->metrics()->flight_joins) == 2; }));
  }
  join_all(tasks);
  EXPECT_EQ(origin.calls(), 1);
  // results[1] is left out, since its task was aborted while the load was still held and so never
  // stored a result.
  for (int i : {0, 2}) {
    ASSERT_TRUE(results[i].has_value() && results[i]->has_value());
    EXPECT_EQ((*results[i])->view(), a);
  }
}

// 64 tasks asking for 16 ids at once: every id is read from the origin once.
TEST(GetOrLoad, ManyTasksManyIds) {
  CacheDir dir;
  // Both tiers have room to spare, so no eviction can force a second read: the 16 blobs of 1000 to
  // 1015 bytes are charged 16120 + 16 * 96 = 17656 on disk, out of 1048576.
  auto cache = dir.open(1 << 20, 1 << 20);
  TestOrigin origin;
  std::vector<std::string> blobs;
  for (int i = 0; i < 16; ++i) {
    blobs.push_back(blob(i, 1000 + i));
    origin.add(blobs.back());
  }
  std::vector<CachedRead> results(64);
  std::vector<runtime::TaskHandle> tasks;
  for (int t = 0; t < 64; ++t) {
    // Four tasks ask for each id. Nothing holds the origin here, so a request may start the load,
    // join it or come after it; the counts below must come out the same for every interleaving.
    tasks.push_back(request(*cache, origin, digest(blobs[t % 16]), &results[t]));
  }
  join_all(tasks);
  for (int t = 0; t < 64; ++t) {
    ASSERT_TRUE(results[t].has_value() && results[t]->has_value()) << t;
    EXPECT_EQ((*results[t])->view(), blobs[t % 16]) << t;
  }
  for (const std::string& b : blobs) EXPECT_EQ(origin.calls_for(digest(b)), 1);
  EXPECT_EQ(get(cache->metrics()->origin_loads), 16u);
  EXPECT_EQ(cache->disk_entries().size(), 16u);
}

}  // namespace
}  // namespace velsar::store::test
