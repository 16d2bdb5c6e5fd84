// Opening a cache directory: argument checks, the directory's preparation and lock, the refusal
// to take over a foreign directory, and the reconciliation of the index with the objects.
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/cpp/segment_cache/cache_fixture.hpp"

namespace velsar::store::test {
namespace {

using Kind = CacheIoError::Kind;

// The rows sit on both sides of each limit: a memory share equal to the capacity (1000/1000) is
// accepted, one unit more is refused, and a memory share of zero is allowed.
TEST(SegmentCacheOpen, ArgumentChecks) {
  struct Case {
    std::uint64_t capacity, memory;
    const char* error;  // nullptr: accepted
  };
  // The {0, 5} row breaks both rules, since 5 also exceeds a capacity of 0, so it fixes that the
  // zero-capacity check answers first.
  const Case cases[] = {
      {0, 0, "cache capacity must be non-zero"},
      {0, 5, "cache capacity must be non-zero"},
      {1000, 1000, nullptr},
      {1000, 1001, "memory cache exceeds total capacity"},
      {1000, 0, nullptr},
  };
  for (const Case& c : cases) {
    CacheDir dir;
    auto cache = SegmentCache::open({dir.path(), c.capacity, c.memory});
    if (c.error == nullptr) {
      EXPECT_TRUE(cache.has_value()) << c.capacity << "/" << c.memory;
      continue;
    }
    ASSERT_FALSE(cache.has_value());
    EXPECT_EQ(cache.error().kind(), Kind::InvalidInput);
    EXPECT_EQ(cache.error().message(), c.error);
    // Refused before anything is created.
    EXPECT_FALSE(fs::exists(dir.path()));
  }
}

// CacheDir does not create its own path, so the open has to make the missing parents of the nested
// directory too. Owner-only mode is checked for the cache directory, objects and tmp, not for the
// parents in between.
TEST(SegmentCacheOpen, PreparesPrivateDirectories) {
  CacheDir dir;
  const fs::path nested = dir.path() / "deeper" / "still";
  auto cache = SegmentCache::open({nested, 1000, 0});
  ASSERT_TRUE(cache.has_value());
  for (const fs::path& p : {nested, nested / "objects", nested / "tmp"}) {
    EXPECT_EQ(mode_of(p), 0700u) << p;
  }
  EXPECT_TRUE(fs::is_regular_file(nested / "LOCK"));
  EXPECT_EQ(read_file(nested / "index"), "");
  EXPECT_EQ(get((*cache)->metrics()->disk_entry_count), 0u);
}

TEST(SegmentCacheOpen, ModesAreResetOnEveryOpen) {
  CacheDir dir;
  // Destroying the returned cache at once leaves the layout on disk and gives up ownership; while
  // it lived, the second open below would fail with WouldBlock.
  dir.open(1000).reset();
  // Both directories are widened to 0777, so 0700 afterwards proves that the mode is enforced on
  // existing directories and not just set at creation.
  fs::permissions(dir.path() / "objects", fs::perms::all);
  fs::permissions(dir.path(), fs::perms::all);
  dir.open(1000).reset();
  EXPECT_EQ(mode_of(dir.path()), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "objects"), 0700u);
}

// Ownership lasts as long as the cache object, not the process. While the first lives, a second
// open fails with an error instead of waiting, and after the reset the same directory opens again.
TEST(SegmentCacheOpen, OneOwnerPerDirectoryInThisProcess) {
  CacheDir dir;
  auto first = dir.open(1000);
  auto second = SegmentCache::open({dir.path(), 1000, 0});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), Kind::WouldBlock);
  EXPECT_TRUE(second.error().message().starts_with("segment cache directory is already owned: "))
      << second.error().message();
  first.reset();
  EXPECT_TRUE(SegmentCache::open({dir.path(), 1000, 0}).has_value());
}

TEST(SegmentCacheOpen, TakesOverOnlyEmptyOrCacheDirectories) {
  struct Case {
    const char* name;
    std::vector<const char*> files;  // created before the open
    bool accepted;
  };
  // A LOCK or index file marks the directory as a cache's even beside a foreign file. The name
  // objects counts as part of the layout when it is a directory, so a regular file of that name is
  // refused.
  const Case cases[] = {
      {"missing directory", {}, true},
      {"holds LOCK", {"LOCK", "something-else"}, true},
      {"holds index", {"index", "something-else"}, true},
      {"holds unrelated files", {"notes.txt"}, false},
      {"holds a file named objects", {"objects"}, false},
  };
  for (const Case& c : cases) {
    CacheDir dir;
    // The index row also holds just the text "keep", so acceptance rests on the presence of the
    // file and not on its content.
    for (const char* f : c.files) write_file(dir.path() / f, "keep");
    auto cache = SegmentCache::open({dir.path(), 1000, 0});
    EXPECT_EQ(cache.has_value(), c.accepted) << c.name;
    if (!c.accepted) {
      EXPECT_EQ(cache.error().kind(), Kind::InvalidInput) << c.name;
      // Nothing was added to the refused directory.
      EXPECT_FALSE(fs::exists(dir.path() / "LOCK")) << c.name;
      EXPECT_FALSE(fs::exists(dir.path() / "tmp")) << c.name;
    }
  }
  // An empty directory, and one left with only the layout directories by an interrupted first
  // open, are accepted.
  CacheDir empty;
  fs::create_directories(empty.path());
  EXPECT_TRUE(SegmentCache::open({empty.path(), 1000, 0}).has_value());
  CacheDir interrupted;
  fs::create_directories(interrupted.path() / "objects");
  fs::create_directories(interrupted.path() / "tmp");
  EXPECT_TRUE(SegmentCache::open({interrupted.path(), 1000, 0}).has_value());
}

TEST(SegmentCacheOpen, CleansTmpOfRegularFilesOnly) {
  CacheDir dir;
  dir.open(1000).reset();
  const fs::path tmp = dir.path() / "tmp";
  const fs::path outside = dir.tmp().path() / "outside.txt";
  write_file(outside, "outside");
  write_file(tmp / (std::string(64, 'a') + "-3"), "partial");
  fs::create_directories(tmp / "a-directory");
  // The target is itself a regular file, so a type check that followed links would take a-link for
  // one and delete it. The sweep must judge the directory entry, not what it points to.
  fs::create_symlink(outside, tmp / "a-link");
  dir.open(1000).reset();
  EXPECT_FALSE(fs::exists(tmp / (std::string(64, 'a') + "-3")));
  EXPECT_TRUE(fs::is_directory(tmp / "a-directory"));
  EXPECT_TRUE(fs::is_symlink(tmp / "a-link"));
  EXPECT_EQ(read_file(outside), "outside");
}

TEST(SegmentCacheReconcile, RebuildsFromObjects) {
  CacheDir dir;
  const std::string kept = blob(1, 100), orphan = blob(2, 50), lost = blob(3, 10);
  const BlobId kept_id = digest(kept), orphan_id = digest(orphan), lost_id = digest(lost);
  // The first open only builds the layout. It is closed before objects and index are planted, so
  // that the next open is the one that reconciles them.
  dir.open(100000).reset();
  write_file(dir.object(kept_id), kept);
  write_file(dir.object(orphan_id), orphan);
  // The index names a lost object and gives the kept one a wrong size and generation 40.
  std::string index;
  // An entry holds the size, then the generation. The size 999 must give way to the file's real
  // 100 bytes, while generation 40 survives. The lost entry's 90 is the highest in the index, so
  // the orphan gets 90 + 1 = 91.
  append_cache_index_line(index, kept_id, {999, 40});
  append_cache_index_line(index, lost_id, {10, 90});
  write_file(dir.path() / "index", index);

  auto cache = dir.open(100000);
  auto got = entries(*cache);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FALSE(has_entry(*cache, lost_id));
  EXPECT_EQ(generation_of(*cache, kept_id), 40u);
  // The orphan is adopted above every generation of the previous index (the lost one's too).
  EXPECT_EQ(generation_of(*cache, orphan_id), 91u);
  for (const auto& [id, entry] : got) {
    EXPECT_EQ(entry.size, id == kept_id ? 100u : 50u);
  }
  // Each entry is charged its size plus a fixed 96 bytes, here 196 + 146 = 342 in total.
  EXPECT_EQ(get(cache->metrics()->disk_used_bytes), 100u + 96 + 50 + 96);
  EXPECT_EQ(get(cache->metrics()->disk_entry_count), 2u);
  // The rewritten index lists both in id order.
  std::string want;
  // The wanted text comes from the reconciled entries, so it has size 100 and no line for the lost
  // id. It is compared while the cache is still open, so the write on shutdown cannot be what
  // produced it.
  for (const auto& [id, entry] : got) append_cache_index_line(want, id, entry);
  EXPECT_EQ(read_file(dir.path() / "index"), want);
}

TEST(SegmentCacheReconcile, AdoptsOnlyObjectNamesAndNeverFollowsLinks) {
  CacheDir dir;
  dir.open(100000).reset();
  const fs::path objects = dir.path() / "objects";
  const fs::path outside = dir.tmp().path() / "outside";
  write_file(outside / "file", "outside");
  // Behind the prefix "ab" these 62 characters complete a well-formed 64-character id, so the link
  // below is passed over for being a link and not for its name.
  const std::string hex62(62, 'e');
  const std::string good = blob(7, 20);
  const BlobId good_id = digest(good);
  write_file(dir.object(good_id), good);
  write_file(objects / "zz" / "notanid", "junk");                  // deleted
  write_file(objects / "ab" / std::string(61, 'e'), "junk");       // deleted: too short
  // Prefix and name add up to 3 + 61 = 64 characters, so a check of the total length alone would
  // accept this file. The split has to be 2 + 62.
  write_file(objects / "abc" / std::string(61, 'e'), "junk");      // deleted: 3-char prefix
  write_file(objects / "loose-file", "left");                      // left: not in a prefix
  fs::create_directories(objects / "zz" / "subdir");               // left: a directory
  // "ee" is a valid prefix, but following it would expose outside/file to the sweep, which deletes
  // files whose names are not ids. The last check of the test guards that file's text.
  fs::create_symlink(outside, objects / "ee");                     // never listed
  fs::create_symlink(outside / "file", objects / "ab" / hex62);    // neither adopted nor deleted

  auto cache = dir.open(100000);
  auto got = entries(*cache);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, good_id);
  EXPECT_FALSE(fs::exists(objects / "zz" / "notanid"));
  EXPECT_FALSE(fs::exists(objects / "ab" / std::string(61, 'e')));
  EXPECT_FALSE(fs::exists(objects / "abc" / std::string(61, 'e')));
  EXPECT_TRUE(fs::exists(objects / "loose-file"));
  EXPECT_TRUE(fs::is_directory(objects / "zz" / "subdir"));
  EXPECT_TRUE(fs::is_symlink(objects / "ab" / hex62));
  EXPECT_EQ(read_file(outside / "file"), "outside");
}

TEST(SegmentCacheReconcile, QuarantinesUnreadableIndex) {
  struct Case {
    const char* name;
    std::string text;
  };
  // Each text spoils the index in a different way, and one bad line is enough to reject the whole
  // file.
  const Case cases[] = {
      {"only a line feed", "\n"},
      {"four fields", std::string(64, 'a') + " 1 2 3\n"},
      {"truncated line", std::string(40, 'a')},
      {"not UTF-8", std::string(64, 'a') + " 1 \xff\n"},
  };
  for (const Case& c : cases) {
    CacheDir dir;
    dir.open(100000).reset();
    const std::string object = blob(4, 30);
    write_file(dir.object(digest(object)), object);
    write_file(dir.path() / "index", c.text);
    auto cache = dir.open(100000);
    // A damaged index must not make the open fail, because the objects alone are enough to rebuild
    // from.
    ASSERT_NE(cache, nullptr) << c.name;
    // Started over from the objects: the object is adopted with generation 1.
    ASSERT_EQ(entries(*cache).size(), 1u) << c.name;
    EXPECT_EQ(generation_of(*cache, digest(object)), 1u) << c.name;
    int quarantined = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("index.corrupt-")) {
        ++quarantined;
        EXPECT_EQ(read_file(e.path()), c.text) << c.name;
        // The fixed prefix has no digits, so a digit found anywhere in the name must belong to the
        // suffix.
        EXPECT_NE(name.find_first_of("0123456789"), std::string::npos) << name;
      }
    }
    EXPECT_EQ(quarantined, 1) << c.name;
  }
}

TEST(SegmentCacheReconcile, LoweredCapacityEvictsOldestFirst) {
  CacheDir dir;
  std::vector<BlobId> ids;
  {
    // The inner block destroys the cache before the reopen. That frees the directory and writes
    // the index, whose generations carry the order of admission into the next open.
    auto cache = dir.open(100000);
    for (int i = 0; i < 4; ++i) {
      const std::string b = blob(10 + i, 104);  // charge 200 each
      ids.push_back(digest(b));
      cache->disk_admit(ids.back(), b);
    }
  }
  // Four charges of 104 + 96 = 200 make 800, so a capacity of 400 keeps the two newest. Usage may
  // equal the capacity exactly, and an evicted entry loses its object file too.
  auto cache = dir.open(400);
  auto got = entries(*cache);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FALSE(has_entry(*cache, ids[0]));
  EXPECT_FALSE(has_entry(*cache, ids[1]));
  EXPECT_TRUE(has_entry(*cache, ids[2]));
  EXPECT_TRUE(has_entry(*cache, ids[3]));
  EXPECT_FALSE(fs::exists(dir.object(ids[0])));
  EXPECT_EQ(get(cache->metrics()->disk_used_bytes), 400u);
}

TEST(SegmentCacheReconcile, ShutdownWritesRefreshedGenerations) {
  CacheDir dir;
  const std::string a = blob(20, 10), b = blob(21, 10);
  {
    auto cache = dir.open(100000);
    cache->disk_admit(digest(a), a);
    cache->disk_admit(digest(b), b);
    ASSERT_TRUE(block_on(cache->disk_get(digest(a))).has_value());
    // A hit only asks for a write in the background, which may or may not have run by now...
  }
  // ...the drop writes the index whatever the background has done.
  auto index = parse_cache_index(read_file(dir.path() / "index"));
  // The admissions take generations 1 and 2, and the hit then lifts the first object to 3. The
  // refreshed object is now the newer of the two, which eviction after a reopen depends on.
  EXPECT_EQ(index->at(digest(a)).generation, 3u);
  EXPECT_EQ(index->at(digest(b)).generation, 2u);
}

}  // namespace
}  // namespace velsar::store::test
