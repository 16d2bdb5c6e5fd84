/*
 * Checks the refusal texts and the rule for opening a filesystem store that must already exist.
 * Each case lays out directories, files or links under a temporary root, opens it, and looks at
 * the result and, after a refusal, at what is on disk.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "store/discovery.hpp"
#include "tests/cpp/support/temp_dir.hpp"

namespace velsar::store {
namespace {

namespace fs = std::filesystem;
using Spec = DiscoveredStoreSpec;
using test::TempDir;

TEST(DiscoveredStoreSpec, RefusalTexts) {
  EXPECT_EQ(kMemoryRefusal, "memory storage is confined to the transactor process");
  EXPECT_EQ(kTursoRefusal, "this build lacks Turso direct-storage support");
  EXPECT_EQ(kS3Refusal, "this build lacks S3 direct-storage support");
  EXPECT_EQ(kNoBackendRefusal, "transactor returned no direct-storage backend");
}

TEST(DiscoveredStoreSpec, OpenExistingFilesystemNeedsBothDirectoriesAndCreatesNothing) {
  TempDir dir;
  const fs::path root = dir.path() / "store";
  struct Case {
    const char* what;
    std::vector<const char*> dirs;  // directories to make under root
    std::vector<const char*> files; // files to make under root
    bool opens;
  };
  const std::vector<Case> cases = {
      {"nothing there", {}, {}, false},
      {"blobs only", {"blobs"}, {}, false},
      {"roots only", {"roots"}, {}, false},
      {"roots is a file", {"blobs"}, {"roots"}, false},
      {"both", {"blobs", "roots"}, {}, true},
  };
  for (const auto& c : cases) {
    // The rows share one root, so leftovers of the previous row must go first. Directories are
    // made before files because they also create the root that the files need.
    fs::remove_all(root);
    for (const char* d : c.dirs) fs::create_directories(root / d);
    for (const char* f : c.files) std::ofstream(root / f).put('x');
    auto store = Spec::open_existing_filesystem(root);
    EXPECT_EQ(store.has_value(), c.opens) << c.what;
    if (!store) {
      EXPECT_EQ(store.error().message(), "the transactor's local storage at " + root.string() +
                                             " is not reachable from this process")
          << c.what;
      // Nothing was created on the way.
      for (const char* name : {"blobs", "roots"}) {
        // The names are compared as string views because comparing two char pointers would compare
        // addresses.
        bool made = std::find_if(c.dirs.begin(), c.dirs.end(), [&](const char* d) {
                      return std::string_view(d) == name;
                    }) != c.dirs.end();
        if (!made) {
          // For the row where roots is a file, this also shows that the file was not replaced by a
          // directory.
          EXPECT_FALSE(fs::is_directory(root / name)) << c.what << " " << name;
        }
      }
    }
  }
}

TEST(DiscoveredStoreSpec, OpenExistingFollowsSymbolicLinks) {
  TempDir dir;
  fs::create_directories(dir.path() / "real" / "blobs");
  fs::create_directories(dir.path() / "store" / "roots");
  fs::create_directory_symlink(dir.path() / "real" / "blobs", dir.path() / "store" / "blobs");
  EXPECT_TRUE(Spec::open_existing_filesystem(dir.path() / "store"));
  fs::create_directories(dir.path() / "broken" / "roots");
  // The link can be created although its target does not exist. Opening follows it, finds no
  // directory and refuses, even though roots is in place.
  fs::create_directory_symlink(dir.path() / "gone", dir.path() / "broken" / "blobs");
  EXPECT_FALSE(Spec::open_existing_filesystem(dir.path() / "broken"));
}

}  // namespace
}  // namespace velsar::store
