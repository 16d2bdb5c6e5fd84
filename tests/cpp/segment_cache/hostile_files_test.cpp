// The segment cache against links and special files where it expects its own files: LOCK, index,
// index.tmp, tmp, objects, a prefix directory and an object. Each is an I/O error (a failed open
// or admission), a quarantined index, or a miss for an object read; nothing waits, and what a link
// points to, outside the cache directory, stays as it was.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/cpp/segment_cache/cache_fixture.hpp"
#include "tests/cpp/support/hostile_files.hpp"

namespace velsar::store::test {
namespace {

// A directory beside the cache directory, with a file in it, that links in the cache point to.
struct Outside {
  fs::path dir;
  explicit Outside(const CacheDir& cache) : dir(cache.tmp().path() / "outside") {
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    write_file(file(), "precious");
    fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
  }
  fs::path file() const { return dir / "file"; }
  std::vector<FileState> state() const {
    return {state_of(dir), state_of(file()), state_of(dir / "absent")};
  }
};

TEST(SegmentCacheHostileFiles, AtOpen) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& d, const Outside& outside)> place;
    bool opens;
  };
  const std::vector<Case> cases = {
      {"link at tmp",
       [](const fs::path& d, const Outside& o) {
         fs::remove_all(d / "tmp");
         fs::create_directory_symlink(o.dir, d / "tmp");
       },
       false},
      {"link at objects",
       [](const fs::path& d, const Outside& o) {
         fs::remove_all(d / "objects");
         fs::create_directory_symlink(o.dir, d / "objects");
       },
       false},
      {"link at LOCK",
       [](const fs::path& d, const Outside& o) {
         fs::remove(d / "LOCK");
         fs::create_symlink(o.file(), d / "LOCK");
       },
       false},
      {"dangling link at LOCK",
       [](const fs::path& d, const Outside& o) {
         fs::remove(d / "LOCK");
         fs::create_symlink(o.dir / "absent", d / "LOCK");
       },
       false},
      {"FIFO at LOCK",
       [](const fs::path& d, const Outside&) {
         fs::remove(d / "LOCK");
         make_fifo(d / "LOCK");
       },
       false},
      // An index that cannot be read is quarantined, as a malformed one is.
      {"FIFO at index",
       [](const fs::path& d, const Outside&) {
         fs::remove(d / "index");
         make_fifo(d / "index");
       },
       true},
      {"link at index",
       [](const fs::path& d, const Outside& o) {
         fs::remove(d / "index");
         fs::create_symlink(o.file(), d / "index");
       },
       true},
      {"link at index.tmp", [](const fs::path& d, const Outside& o) {
         fs::create_symlink(o.file(), d / "index.tmp");
       },
       true},
      {"FIFO at index.tmp", [](const fs::path& d, const Outside&) { make_fifo(d / "index.tmp"); },
       true},
  };
  for (const Case& c : cases) {
    CacheDir dir;
    const Outside outside(dir);
    dir.open(100000).reset();
    c.place(dir.path(), outside);
    const auto before = outside.state();
    auto opened = within_time_out([&] { return SegmentCache::open({dir.path(), 100000, 0}); },
                                  {dir.path() / "LOCK", dir.path() / "index"});
    ASSERT_TRUE(opened) << c.what;
    ASSERT_EQ(opened->has_value(), c.opens)
        << c.what << ": " << (opened->has_value() ? "" : opened->error().message());
    if (c.opens) {
      auto& cache = **opened;
      // The cache works: an admission, its index written, the object read back.
      const std::string b = blob(1, 100);
      cache->disk_admit(digest(b), b);
      cache->flush_index();
      EXPECT_TRUE(parse_cache_index(read_file(dir.path() / "index"))->contains(digest(b))) << c.what;
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "index.tmp"))) << c.what;
      auto got = block_on(cache->disk_get(digest(b)));
      ASSERT_TRUE(got) << c.what;
      EXPECT_EQ(got->view(), b) << c.what;
    }
    opened.reset();
    EXPECT_EQ(outside.state(), before) << c.what;
  }
}

// A link or a FIFO in place of an indexed object: the read is a miss, the entry and the link are
// discarded, and what the link points to is untouched.
TEST(SegmentCacheHostileFiles, ObjectReadsMiss) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& object, const Outside& outside, const std::string& bytes)>
        place;
  };
  const std::vector<Case> cases = {
      {"link to a file with the object's bytes",
       [](const fs::path& p, const Outside& o, const std::string& bytes) {
         write_file(o.file(), bytes);
         fs::create_symlink(o.file(), p);
       }},
      {"link to /dev/zero",
       [](const fs::path& p, const Outside&, const std::string&) {
         fs::create_symlink("/dev/zero", p);
       }},
      {"FIFO", [](const fs::path& p, const Outside&, const std::string&) { make_fifo(p); }},
  };
  for (const Case& c : cases) {
    CacheDir dir;
    const Outside outside(dir);
    auto cache = dir.open(100000);
    const std::string b = blob(2, 100);
    const BlobId id = digest(b);
    cache->disk_admit(id, b);
    fs::remove(dir.object(id));
    c.place(dir.object(id), outside, b);
    const auto before = outside.state();
    const FileState zero = state_of("/dev/zero");
    auto got = within_time_out([&] { return block_on(cache->disk_get(id)); }, {dir.object(id)});
    ASSERT_TRUE(got) << c.what;
    EXPECT_FALSE(got->has_value()) << c.what;
    EXPECT_FALSE(has_entry(*cache, id)) << c.what;
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.object(id)))) << c.what;
    EXPECT_EQ(get(cache->metrics()->disk_corrupt_discards), 1u) << c.what;
    EXPECT_EQ(outside.state(), before) << c.what;
    EXPECT_EQ(state_of("/dev/zero"), zero) << c.what;
  }
}

// A prefix directory replaced by a link: an admission into it fails, counted and logged, and
// writes nothing through the link nor changes the mode of what it points to.
TEST(SegmentCacheHostileFiles, AdmissionNeverWritesThroughALinkedPrefix) {
  CacheDir dir;
  const Outside outside(dir);
  auto cache = dir.open(100000);
  const std::string b = blob(3, 100);
  const BlobId id = digest(b);
  fs::create_directories(dir.path() / "objects");
  fs::create_directory_symlink(outside.dir, dir.object(id).parent_path());
  const auto before = outside.state();
  cache->disk_admit(id, b);
  EXPECT_FALSE(has_entry(*cache, id));
  EXPECT_EQ(get(cache->metrics()->disk_admission_failures), 1u);
  EXPECT_EQ(outside.state(), before);
  EXPECT_TRUE(fs::is_empty(dir.path() / "tmp"));
}

// A prefix directory replaced by a link (or a file) after an object was admitted into it and
// before the index write that flushes it: the write flushes nothing through the link, still
// writes the index, and does not fail again and again.
TEST(SegmentCacheHostileFiles, IndexWriteSkipsAReplacedPrefix) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& prefix, const Outside& outside)> place;
  };
  const std::vector<Case> cases = {
      {"link to a directory outside",
       [](const fs::path& p, const Outside& o) { fs::create_directory_symlink(o.dir, p); }},
      {"regular file", [](const fs::path& p, const Outside&) { write_file(p, "not a directory"); }},
      {"nothing", [](const fs::path&, const Outside&) {}},
  };
  for (const Case& c : cases) {
    LogCapture::instance().clear();
    CacheDir dir;
    const Outside outside(dir);
    auto cache = dir.open(100000);
    cache->flush_index();
    const std::string a = blob(4, 100), b = blob(5, 100);
    cache->disk_admit(digest(a), a);
    cache->disk_admit(digest(b), b);
    const fs::path prefix = dir.object(digest(a)).parent_path();
    fs::remove_all(prefix);
    c.place(prefix, outside);
    const auto before = outside.state();
    cache->flush_index();
    const auto written = parse_cache_index(read_file(dir.path() / "index"));
    ASSERT_TRUE(written) << c.what;
    EXPECT_TRUE(written->contains(digest(b))) << c.what;
    EXPECT_TRUE(LogCapture::instance().with_message("segment cache could not write its index").empty())
        << c.what;
    EXPECT_EQ(outside.state(), before) << c.what;
    // The entry whose object went is a miss, and the cache goes on.
    EXPECT_FALSE(block_on(cache->disk_get(digest(a))).has_value()) << c.what;
    EXPECT_EQ(outside.state(), before) << c.what;
  }
}

}  // namespace
}  // namespace velsar::store::test
