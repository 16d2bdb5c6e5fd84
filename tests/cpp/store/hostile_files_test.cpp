// The file-system store against special files and links where a blob or a root should be: each is
// an I/O error at once, never a wait, and what a link points to stays as it was.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "store/digest.hpp"
#include "store/fs_store.hpp"
#include "tests/cpp/support/block_on.hpp"
#include "tests/cpp/support/hostile_files.hpp"
#include "tests/cpp/support/temp_dir.hpp"

namespace velsar::store::test {
namespace {

namespace fs = std::filesystem;
using runtime::support::block_on;

TEST(FsStoreHostileFiles, SpecialFilesAndLinksAreIoErrors) {
  struct Case {
    const char* what;
    bool root;                 // read as the root "db:x", else as the blob of `content`
    // Puts the hostile entry at `at`, the path the store will read, and may create what it links
    // to under `outside`.
    std::function<void(const fs::path& at, const fs::path& outside)> place;
    fs::path target;           // outside the store; must not change (empty: none)
    const char* message;
  };
  const std::string content = "segment bytes";
  // The message tells which check refused the entry. A FIFO in place is "not a regular file", but
  // a link to a FIFO gives the system's text for ELOOP, so it is the link that is refused and not
  // its target.
  const std::vector<Case> cases = {
      {"FIFO blob", false, [](const fs::path& at, const fs::path&) { make_fifo(at); }, {},
       "store I/O failed: not a regular file"},
      {"FIFO root", true, [](const fs::path& at, const fs::path&) { make_fifo(at); }, {},
       "store I/O failed: not a regular file"},
      {"link to /dev/zero in blobs", false,
       [](const fs::path& at, const fs::path&) { fs::create_symlink("/dev/zero", at); }, "/dev/zero",
       "store I/O failed: Too many levels of symbolic links"},
      {"link to /dev/zero in roots", true,
       [](const fs::path& at, const fs::path&) { fs::create_symlink("/dev/zero", at); }, "/dev/zero",
       "store I/O failed: Too many levels of symbolic links"},
      {"link to a FIFO outside", false,
       [](const fs::path& at, const fs::path& outside) {
         make_fifo(outside / "fifo");
         fs::create_symlink(outside / "fifo", at);
       },
       "fifo", "store I/O failed: Too many levels of symbolic links"},
      {"link to a file outside", true,
       [](const fs::path& at, const fs::path& outside) { fs::create_symlink(outside / "file", at); },
       "file", "store I/O failed: Too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(outside);
    // The temporary stream closes at the end of the statement, so the file is complete before its
    // state is recorded.
    std::ofstream(outside / "file") << content;
    auto store = FsStore::open(dir.path() / "store");
    ASSERT_TRUE(store) << c.what;
    const BlobId id = digest(content);
    // The blob path uses the digest of `content`, the id requested below, so the read meets the
    // planted entry.
    const fs::path at = c.root ? dir.path() / "store" / "roots" / "db:x"
                               : dir.path() / "store" / "blobs" / std::string(id.text());
    c.place(at, outside);
    // A relative target such as "fifo" lies under this round's `outside`, which did not exist when
    // the table was built; "/dev/zero" is taken as it stands.
    const fs::path target = c.target.empty() || c.target.is_absolute() ? c.target
                                                                       : outside / c.target;
    const FileState before = target.empty() ? FileState{} : state_of(target);
    // Opening a FIFO for reading normally waits for a writer, so both paths where one may stand
    // are handed over: the entry and its target.
    std::vector<fs::path> fifos = {at};
    if (!target.empty()) fifos.push_back(target);
    auto got = within_time_out(
        [&] { return c.root ? block_on(store->get_root("db:x")) : block_on(store->get(id)); },
        fifos);
    // The outer check is that a result came back at all, the inner one that it is an error.
    ASSERT_TRUE(got) << c.what;
    ASSERT_FALSE(*got) << c.what;
    EXPECT_EQ(got->error().kind(), StoreError::Kind::Io) << c.what;
    EXPECT_EQ(got->error().message(), c.message) << c.what;
    if (!target.empty()) {
      EXPECT_EQ(state_of(target), before) << c.what;
    }
  }
}

}  // namespace
}  // namespace velsar::store::test
