// The disk tier at work: admissions against the capacity, eviction order, pins, reads that fail
// verification, and failures that are counted and logged instead of returned.
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <asio/post.hpp>
#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "tests/cpp/segment_cache/cache_fixture.hpp"

namespace velsar::store::test {
namespace {

using M = SegmentCacheMetrics;

TEST(DiskAdmit, AgainstTheCapacity) {
  struct Case {
    const char* name;
    std::size_t others;       // entries of 4 bytes (charge 100) admitted first
    std::size_t size;         // then one blob of this size
    std::uint64_t capacity;
    bool admitted;
    std::size_t entries_after;
  };
  const Case cases[] = {
      {"fits beside the others", 2, 4, 300, true, 3},
      {"evicts the oldest to fit", 3, 4, 300, true, 3},
      {"exactly the capacity evicts everything else", 3, 204, 300, true, 1},
      {"one byte more than the capacity is never written", 1, 205, 300, false, 1},
  };
  for (const Case& c : cases) {
    CacheDir dir;
    auto cache = dir.open(c.capacity);
    for (std::size_t i = 0; i < c.others; ++i) {
      const std::string b = blob(static_cast<int>(i), 4);
      cache->disk_admit(digest(b), b);
    }
    const std::string b = blob(99, c.size);
    const BlobId id = digest(b);
    cache->disk_admit(id, b);
    EXPECT_EQ(has_entry(*cache, id), c.admitted) << c.name;
    EXPECT_EQ(fs::exists(dir.object(id)), c.admitted) << c.name;
    if (c.admitted) {
      EXPECT_EQ(read_file(dir.object(id)), b) << c.name;
    }
    EXPECT_EQ(entries(*cache).size(), c.entries_after) << c.name;
    EXPECT_EQ(get(cache->metrics()->disk_admissions_skipped), c.admitted ? 0u : 1u) << c.name;
    EXPECT_LE(get(cache->metrics()->disk_used_bytes), c.capacity) << c.name;
    EXPECT_EQ(get(cache->metrics()->disk_entry_count), c.entries_after) << c.name;
  }
}

TEST(DiskAdmit, ObjectsAndIndexOnDisk) {
  CacheDir dir;
  auto cache = dir.open(100000);
  const std::string a = blob(1, 10), b = blob(2, 20);
  cache->disk_admit(digest(a), a);
  cache->disk_admit(digest(b), b);
  EXPECT_EQ(mode_of(dir.object(digest(a))), 0600u);
  EXPECT_EQ(mode_of(dir.object(digest(a)).parent_path()), 0700u);
  EXPECT_TRUE(fs::is_empty(dir.path() / "tmp"));
  std::map<BlobId, CacheEntry> want{{digest(a), {10, 1}}, {digest(b), {20, 2}}};
  std::string text;
  for (const auto& [id, e] : want) append_cache_index_line(text, id, e);
  // The index file follows in the background; flush_index brings it up to date at once.
  EXPECT_TRUE(runtime::support::eventually(
      [&] { return read_file(dir.path() / "index") == text; }));
  cache->flush_index();
  EXPECT_EQ(read_file(dir.path() / "index"), text);
  // The index is created 0666 before the file-creation mask, like LOCK.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(mode_of(dir.path() / "index"), 0666u & ~mask);
  EXPECT_EQ(get(cache->metrics()->disk_admissions), 2u);
}

// Many changes, few index writes: the file catches up with a burst of admissions and hits in
// the background, and at the latest when the cache goes.
TEST(DiskAdmit, IndexFileFollowsInBatches) {
  CacheDir dir;
  auto cache = dir.open(1000000);
  std::vector<BlobId> ids;
  for (int i = 0; i < 50; ++i) {
    const std::string b = blob(i, 10);
    ids.push_back(digest(b));
    cache->disk_admit(ids.back(), b);
    ASSERT_TRUE(block_on(cache->disk_get(ids.front())).has_value());
  }
  auto file_matches = [&] {
    auto index = parse_cache_index(read_file(dir.path() / "index"));
    const auto held = entries(*cache);
    return index && *index == std::map<BlobId, CacheEntry>(held.begin(), held.end());
  };
  EXPECT_TRUE(runtime::support::eventually(file_matches));
  cache->disk_admit(ids[3], blob(3, 10));
  const auto held = entries(*cache);
  const std::map<BlobId, CacheEntry> last(held.begin(), held.end());
  cache.reset();
  EXPECT_EQ(*parse_cache_index(read_file(dir.path() / "index")), last);
}

// An index write takes its text a slice of entries at a time while admissions and evictions go
// on. Every file written must still be an index: its lines in strictly ascending id order, each
// naming an object the cache held with its size; and once the admissions stop, the next write
// holds exactly the entries.
TEST(DiskAdmit, IndexWrittenInSlicesDuringAdmissions) {
  CacheDir dir;
  constexpr int kAdopted = 2500;  // more than two slices
  std::map<BlobId, std::uint64_t> known;  // every object the cache ever held, with its size
  for (int i = 0; i < kAdopted; ++i) {
    const std::string b = blob(i, 8);
    write_file(dir.object(digest(b)), b);
    known.emplace(digest(b), b.size());
  }
  auto cache = dir.open(kAdopted * (8 + 96));  // full: every new admission evicts
  ASSERT_EQ(entries(*cache).size(), static_cast<std::size_t>(kAdopted));
  std::vector<std::string> fresh;
  for (int i = 0; i < 64; ++i) {
    fresh.push_back(blob(kAdopted + i, 8 + i % 5));
    known.emplace(digest(fresh.back()), fresh.back().size());
  }
  std::atomic<bool> done{false};
  std::thread admitter([&] {
    for (std::size_t i = 0; !done.load(); ++i) {
      const std::string& b = fresh[i % fresh.size()];
      cache->disk_admit(digest(b), b);
      const std::string old = blob(static_cast<int>(i * 7 % kAdopted), 8);
      cache->disk_admit(digest(old), old);  // re-admitted, or new again after its eviction
    }
  });
  for (int round = 0; round < 10; ++round) {
    cache->flush_index();
    const std::string text = read_file(dir.path() / "index");
    const auto parsed = parse_cache_index(text);
    ASSERT_TRUE(parsed.has_value()) << round;
    std::string previous;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      const std::string id = line.substr(0, BlobId::kLength);
      EXPECT_LT(previous, id) << round;
      previous = id;
    }
    for (const auto& [id, entry] : *parsed) {
      ASSERT_TRUE(known.contains(id)) << round << " " << id.text();
      EXPECT_EQ(entry.size, known.at(id)) << round;
    }
  }
  done = true;
  admitter.join();
  cache->flush_index();
  const auto held = entries(*cache);
  const std::map<BlobId, CacheEntry> want(held.begin(), held.end());
  EXPECT_EQ(*parse_cache_index(read_file(dir.path() / "index")), want);
  EXPECT_EQ(get(cache->metrics()->disk_admission_failures), 0u);
}

TEST(DiskAdmit, EvictionFollowsGenerations) {
  CacheDir dir;
  auto cache = dir.open(400);  // four entries of charge 100
  std::vector<BlobId> ids;
  for (int i = 0; i < 4; ++i) {
    const std::string b = blob(i, 4);
    ids.push_back(digest(b));
    cache->disk_admit(ids.back(), b);
  }
  // Reading 0 and re-admitting 1 make 2 and then 3 the oldest.
  ASSERT_TRUE(block_on(cache->disk_get(ids[0])).has_value());
  cache->disk_admit(ids[1], blob(1, 4));
  for (int i = 4; i < 6; ++i) {
    const std::string b = blob(i, 4);
    cache->disk_admit(digest(b), b);
  }
  EXPECT_FALSE(has_entry(*cache, ids[2]));
  EXPECT_FALSE(has_entry(*cache, ids[3]));
  EXPECT_TRUE(has_entry(*cache, ids[0]));
  EXPECT_TRUE(has_entry(*cache, ids[1]));
  EXPECT_EQ(get(cache->metrics()->disk_evictions), 2u);
  EXPECT_EQ(get(cache->metrics()->disk_evicted_bytes), 8u);
  EXPECT_EQ(get(cache->metrics()->disk_admissions), 7u);
}

TEST(DiskAdmit, AlreadyCachedOnlyRefreshesItsGeneration) {
  CacheDir dir;
  auto cache = dir.open(100000);
  const std::string a = blob(1, 10);
  cache->disk_admit(digest(a), a);
  struct stat before;
  ASSERT_EQ(::stat(dir.object(digest(a)).c_str(), &before), 0);
  cache->disk_admit(digest(a), a);
  struct stat after;
  ASSERT_EQ(::stat(dir.object(digest(a)).c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(generation_of(*cache, digest(a)), 2u);
  EXPECT_EQ(get(cache->metrics()->disk_admissions), 2u);
  EXPECT_EQ(get(cache->metrics()->disk_used_bytes), 10u + 96);
}

TEST(DiskAdmit, VictimWhoseFileIsGoneCountsAsEvicted) {
  CacheDir dir;
  auto cache = dir.open(200);
  const std::string a = blob(1, 4), b = blob(2, 4), c = blob(3, 4);
  cache->disk_admit(digest(a), a);
  cache->disk_admit(digest(b), b);
  fs::remove(dir.object(digest(a)));
  cache->disk_admit(digest(c), c);
  EXPECT_TRUE(has_entry(*cache, digest(c)));
  EXPECT_FALSE(has_entry(*cache, digest(a)));
  EXPECT_EQ(get(cache->metrics()->disk_evictions), 1u);
  EXPECT_EQ(get(cache->metrics()->disk_admission_failures), 0u);
}

TEST(DiskAdmit, WriteFailureIsCountedAndLogged) {
  LogCapture::instance().clear();
  CacheDir dir;
  auto cache = dir.open(100000);
  const std::string a = blob(1, 10);
  const BlobId id = digest(a);
  // A file where the prefix directory should be makes the object write fail.
  write_file(dir.path() / "objects" / std::string(id.text().substr(0, 2)), "in the way");
  cache->disk_admit(id, a);
  EXPECT_FALSE(has_entry(*cache, id));
  EXPECT_EQ(get(cache->metrics()->disk_admission_failures), 1u);
  EXPECT_EQ(get(cache->metrics()->disk_admissions), 0u);
  auto events = LogCapture::instance().about(id);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "segment cache admission failed");
  EXPECT_EQ(events[0].target, "velsar_store::segment_cache");
  EXPECT_EQ(events[0].level, core::LogLevel::Warn);
  ASSERT_EQ(events[0].fields.size(), 2u);
  EXPECT_EQ(events[0].fields[0].name, "error");
  EXPECT_FALSE(events[0].fields[0].value.empty());
}

// Occupies every thread of the blocking pool until released, so that a disk read queued behind
// it stays pinned for as long as the test needs.
class BlockingPoolPlug {
 public:
  BlockingPoolPlug() : state_(std::make_shared<State>()) {
    for (int i = 0; i < 256; ++i) {
      asio::post(runtime::blocking_pool(), [state = state_] {
        std::unique_lock lock(state->mu);
        state->cv.wait(lock, [&] { return state->open; });
      });
    }
  }
  ~BlockingPoolPlug() { release(); }
  void release() {
    {
      std::lock_guard lock(state_->mu);
      state_->open = true;
    }
    state_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  std::shared_ptr<State> state_;
};

TEST(DiskAdmit, PinnedEntriesAreNeverEvicted) {
  LogCapture::instance().clear();
  CacheDir dir;
  auto cache = dir.open(200);
  const std::string a = blob(1, 4), b = blob(2, 4), c = blob(3, 4), big = blob(4, 104);
  cache->disk_admit(digest(a), a);
  cache->disk_admit(digest(b), b);

  BlockingPoolPlug plug;
  runtime::TaskHandle reader = runtime::spawn([](SegmentCache* cache, BlobId id) -> asio::awaitable<void> {
    co_await cache->disk_get(id);
  }(cache.get(), digest(a)));
  ASSERT_TRUE(runtime::support::eventually([&] { return cache->disk_pinned(digest(a)); }));

  // a is the oldest but pinned: b goes instead.
  cache->disk_admit(digest(c), c);
  EXPECT_TRUE(has_entry(*cache, digest(a)));
  EXPECT_FALSE(has_entry(*cache, digest(b)));
  EXPECT_TRUE(has_entry(*cache, digest(c)));

  // Room for `big` needs every entry gone, and a is pinned: the admission fails, logged, after
  // evicting what it could.
  cache->disk_admit(digest(big), big);
  EXPECT_FALSE(has_entry(*cache, digest(big)));
  EXPECT_TRUE(has_entry(*cache, digest(a)));
  EXPECT_FALSE(has_entry(*cache, digest(c)));
  EXPECT_EQ(get(cache->metrics()->disk_admission_failures), 1u);
  EXPECT_EQ(get(cache->metrics()->disk_evictions), 2u);
  auto events = LogCapture::instance().about(digest(big));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "segment cache could not make admission space");
  EXPECT_EQ(events[0].fields[0].value, "all cache eviction candidates are being read");

  plug.release();
  ASSERT_TRUE(block_on(reader.join()));
  EXPECT_FALSE(cache->disk_pinned(digest(a)));
  EXPECT_EQ(get(cache->metrics()->disk_hits), 1u);
}

TEST(DiskGet, HitsVerifyAndRefreshGenerations) {
  CacheDir dir;
  auto cache = dir.open(100000);
  const std::string a = blob(1, 1000);
  cache->disk_admit(digest(a), a);
  auto first = block_on(cache->disk_get(digest(a)));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->view(), a);
  const std::uint64_t g1 = generation_of(*cache, digest(a));
  ASSERT_TRUE(block_on(cache->disk_get(digest(a))).has_value());
  EXPECT_GT(generation_of(*cache, digest(a)), g1);
  EXPECT_EQ(get(cache->metrics()->disk_hits), 2u);
  EXPECT_EQ(get(cache->metrics()->disk_hit_bytes), 2000u);
  EXPECT_FALSE(block_on(cache->disk_get(digest(blob(2, 5)))).has_value());
  EXPECT_EQ(get(cache->metrics()->disk_misses), 1u);
}

TEST(DiskGet, DamagedObjectsAreDiscarded) {
  struct Case {
    const char* name;
    void (*damage)(const fs::path&, const std::string&);
  };
  const Case cases[] = {
      {"truncated", [](const fs::path& p, const std::string& b) { write_file(p, b.substr(0, 10)); }},
      {"longer", [](const fs::path& p, const std::string& b) { write_file(p, b + "x"); }},
      {"altered, same length",
       [](const fs::path& p, const std::string& b) {
         std::string changed = b;
         changed[5] ^= 1;
         write_file(p, changed);
       }},
      {"deleted", [](const fs::path& p, const std::string&) { fs::remove(p); }},
  };
  for (const Case& c : cases) {
    CacheDir dir;
    auto cache = dir.open(100000);
    const std::string a = blob(1, 100), b = blob(2, 100);
    cache->disk_admit(digest(a), a);
    cache->disk_admit(digest(b), b);
    c.damage(dir.object(digest(a)), a);
    EXPECT_FALSE(block_on(cache->disk_get(digest(a))).has_value()) << c.name;
    EXPECT_FALSE(has_entry(*cache, digest(a))) << c.name;
    EXPECT_FALSE(fs::exists(dir.object(digest(a)))) << c.name;
    EXPECT_EQ(get(cache->metrics()->disk_corrupt_discards), 1u) << c.name;
    EXPECT_EQ(get(cache->metrics()->disk_misses), 1u) << c.name;
    EXPECT_EQ(get(cache->metrics()->disk_entry_count), 1u) << c.name;
    EXPECT_EQ(get(cache->metrics()->disk_used_bytes), 100u + 96) << c.name;
    // The index file no longer names it once written.
    cache->flush_index();
    EXPECT_FALSE(parse_cache_index(read_file(dir.path() / "index"))->contains(digest(a))) << c.name;
  }
}

}  // namespace
}  // namespace velsar::store::test

namespace velsar::store::test {
namespace {

// A prefix directory swapped for a link to somewhere else: eviction never deletes through it.
TEST(DiskAdmit, EvictionNeverDeletesThroughALink) {
  LogCapture::instance().clear();
  CacheDir dir;
  auto cache = dir.open(100);
  const std::string a = blob(1, 4), b = blob(2, 4);
  cache->disk_admit(digest(a), a);
  const fs::path prefix = dir.object(digest(a)).parent_path();
  const fs::path outside = dir.tmp().path() / "outside";
  fs::rename(prefix, outside);
  fs::create_directory_symlink(outside, prefix);
  cache->disk_admit(digest(b), b);
  EXPECT_FALSE(has_entry(*cache, digest(b)));
  EXPECT_EQ(read_file(outside / dir.object(digest(a)).filename()), a);
  EXPECT_EQ(get(cache->metrics()->disk_admission_failures), 1u);
  ASSERT_EQ(LogCapture::instance().about(digest(b)).size(), 1u);
  EXPECT_EQ(LogCapture::instance().about(digest(b))[0].message,
            "segment cache could not make admission space");
}

}  // namespace
}  // namespace velsar::store::test
