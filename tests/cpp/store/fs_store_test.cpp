/*
 * Exercises the file-system store against real directories: opening a store, turning a root name
 * into a path, and reading blobs and roots. The tests plant files, directories, links and
 * permission bits directly through the file system, past the store, and then compare what a read
 * reports. A read has three outcomes that are kept apart throughout: bytes, absence (an empty
 * optional inside a successful result) and a StoreError. Checks that depend on permission bits run
 * through unprivileged(), with the result first flattened to text by outcome() so that it can
 * cross a process boundary.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "store/digest.hpp"
#include "store/fs_store.hpp"
#include "tests/cpp/support/temp_dir.hpp"

namespace velsar::store {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Binary mode and the explicit size let NULs and line ends reach the file unchanged. The stream
// closes when it leaves scope, so the bytes are in the file before the caller reads them back.
// Inside this namespace the name hides the POSIX call, which is why unprivileged() spells that one
// ::write.
void write(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The text `read` returns, computed where permission bits bind: in this process when it does not
// run as root, otherwise in a child that gives up root for the unprivileged uid and gid 65534
// first (the tests run as root in CI, and root reads whatever the mode bits say). The child only
// reads files and writes to a pipe. Paths the child uses must be searchable by anyone.
template <class Read>
std::string unprivileged(Read&& read) {
  if (::geteuid() != 0) return read();
  // After fork the child works on its own copy of memory, so its string can reach the parent only
  // as bytes through a pipe.
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The group has to change first: once setuid has given up root, the process may no longer
    // switch to another group. If either call fails, `read` is not run and the text "setuid
    // failed" is sent in place of an outcome.
    std::string out = ::setgid(65534) == 0 && ::setuid(65534) == 0 ? read() : "setuid failed";
    const ssize_t written = ::write(fds[1], out.data(), out.size());
    ::_exit(written == static_cast<ssize_t>(out.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[256];
  // A pipe may deliver the text in pieces, so they are appended until read returns 0. That end
  // comes only when no write end is open any more, which is why the parent closed its own copy
  // above; otherwise this loop would wait forever.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The child exits with 0 only when the whole text went into the pipe. A short write or a death
  // by signal adds a prefix that no expected text has, so the comparison fails and shows whatever
  // did arrive.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "child failed: " + out;
}

// `result` as text: "absent", the bytes, or "error: " and the error's message.
std::string outcome(const ReadResult& result) {
  // The error sits on the outer level and absence on the inner one, so the error must be ruled out
  // before `*result` is looked at.
  if (!result) return "error: " + result.error().message();
  return *result ? **result : "absent";
}

// Makes a store in `dir` whose directories anyone may search, for reads made by unprivileged().
void open_searchable_store(const TempDir& dir) {
  // This is mode 0711: others may pass through the directory to a name they know but may not list
  // it, which is all that uid 65534 needs for a read.
  constexpr auto searchable = fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec;
  fs::permissions(dir.path(), searchable);
  ASSERT_TRUE(FsStore::open(dir.path()));
  // open() creates the two subdirectories, so their bits can be set only after it.
  fs::permissions(dir.path() / "blobs", searchable);
  fs::permissions(dir.path() / "roots", searchable);
}

TEST(FsStoreOpen, CreatesTheTreeOrAcceptsAnExistingOne) {
  TempDir dir;
  // Neither "a" nor "b" exists yet, so opening has to create the missing parents as well.
  const fs::path root = dir.path() / "a" / "b" / "store";
  auto store = FsStore::open(root);
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ(store->root(), root);
  EXPECT_TRUE(fs::is_directory(root / "blobs"));
  EXPECT_TRUE(fs::is_directory(root / "roots"));

  // A root written between two opens must survive the second one.
  write(root / "roots" / "db:x", "kept");
  ASSERT_TRUE(FsStore::open(root));
  EXPECT_EQ(*FsStore::read_root(root, "db:x"), std::optional<std::string>("kept"));
}

TEST(FsStoreOpen, FailsWithIoWhenAFileIsInTheWay) {
  TempDir dir;
  write(dir.path() / "blobs", "not a directory");
  auto store = FsStore::open(dir.path());
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().kind(), StoreError::Kind::Io);
  // "roots" is not attempted once "blobs" failed.
  EXPECT_FALSE(fs::exists(dir.path() / "roots"));

  // The reverse case shows the order of creation: "blobs" comes first and stays behind when
  // "roots" then fails.
  TempDir second;
  write(second.path() / "roots", "");
  auto other = FsStore::open(second.path());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "store I/O failed: Not a directory");
  EXPECT_TRUE(fs::is_directory(second.path() / "blobs"));
}

TEST(FsStoreRootPath, RefusesNamesThatLeaveTheRootsDirectory) {
  TempDir dir;
  auto store = *FsStore::open(dir.path());
  struct Case {
    std::string name;
    bool refused;
  };
  // A name is refused when it is empty, is exactly "." or "..", or holds a slash, a backslash or a
  // NUL. Leading dots alone are no reason, so "..a" and "..." pass. The names with a NUL need an
  // explicit length: from the bare literal "db\0x" the string would stop at the NUL and become
  // "db", an acceptable name.
  const std::vector<Case> cases = {
      {"", true},
      {".", true},
      {"..", true},
      {"a/b", true},
      {"/etc", true},
      {"x/", true},
      {"a\\b", true},
      {std::string("db\0x", 4), true},
      {std::string("..\0", 3), true},
      {"..a", false},
      {"...", false},
      {".hidden", false},
      {"db:x", false},
      {"name with spaces", false},
      {"k\xc3\xa4se", false},
  };
  for (const auto& c : cases) {
    auto path = store.root_path(c.name);
    EXPECT_EQ(!path, c.refused) << ::testing::PrintToString(c.name);
    if (!path) {
      EXPECT_EQ(path.error().kind(), StoreError::Kind::InvalidRootName);
      // The error carries the refused name byte for byte, an embedded NUL included.
      EXPECT_EQ(path.error().text(), c.name);
    } else {
      EXPECT_EQ(*path, dir.path() / "roots" / c.name);
    }
  }
  EXPECT_EQ(store.root_path("a/b").error().message(), "invalid root name \"a/b\"");
}

TEST(FsStoreReadBlob, OutcomesByWhatLiesAtThePath) {
  TempDir dir;
  const fs::path root = dir.path();
  ASSERT_TRUE(FsStore::open(root));
  const std::string content = "segment bytes";
  const BlobId id = digest(content);
  const BlobId empty_id = digest("");
  const BlobId other = digest("something else");
  // Written past the store, a file's name and content can be made to disagree: the file named for
  // `other` holds "tampered", whose digest is a different one.
  write(root / "blobs" / std::string(id.text()), content);
  write(root / "blobs" / std::string(empty_id.text()), "");
  write(root / "blobs" / std::string(other.text()), "tampered");
  fs::create_directory(root / "blobs" / std::string(digest("dir").text()));
  // A symbolic link whose target, outside the store, holds the right bytes.
  const std::string link_content = "via link";
  write(dir.path() / "outside", link_content);
  fs::create_symlink(dir.path() / "outside", root / "blobs" / std::string(digest(link_content).text()));
  fs::create_symlink(dir.path() / "nowhere", root / "blobs" / std::string(digest("dangling").text()));

  // The upper-case id parses but must find nothing although the blob is there, so ids are matched
  // as spelled and not folded to one case. The cast to unsigned char is needed because toupper is
  // undefined for negative values other than EOF.
  std::string upper(id.text());
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  struct Case {
    const char* what;
    BlobId id;
    std::optional<std::string> bytes;  // the expected bytes when the read succeeds
    // When set, `bytes` is not looked at. When both are empty, the read must succeed and report
    // the blob as absent.
    std::optional<StoreError::Kind> error;
  };
  // An empty blob is present with zero bytes and is written std::string(), while std::nullopt in
  // its place would mean absent.
  const std::vector<Case> cases = {
      {"present", id, content, std::nullopt},
      {"empty blob", empty_id, std::string(), std::nullopt},
      {"missing", digest("absent"), std::nullopt, std::nullopt},
      {"upper-case id of a present blob", *BlobId::from_hex(upper), std::nullopt, std::nullopt},
      {"bytes of another digest", other, std::nullopt, StoreError::Kind::DigestMismatch},
      {"a directory", digest("dir"), std::nullopt, StoreError::Kind::Io},
      // Links are never followed to open a blob; a dangling one fails the metadata check first.
      {"symbolic link to the right bytes", digest(link_content), std::nullopt, StoreError::Kind::Io},
      {"dangling symbolic link", digest("dangling"), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = FsStore::read_blob(root, c.id);
    if (c.error) {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().kind(), *c.error) << c.what;
    } else {
      ASSERT_TRUE(got) << c.what << ": " << got.error().message();
      EXPECT_EQ(*got, c.bytes) << c.what;
    }
  }
  auto mismatch = FsStore::read_blob(root, other);
  EXPECT_EQ(mismatch.error().message(),
            "blob content did not match digest " + std::string(other.text()));
  EXPECT_EQ(FsStore::read_blob(root, digest("dir")).error().message(),
            "store I/O failed: Is a directory");
}

TEST(FsStoreReadBlob, EmptyFileUnderAnotherIdIsADigestMismatch) {
  TempDir dir;
  ASSERT_TRUE(FsStore::open(dir.path()));
  const BlobId id = digest("x");
  // A file of zero length gets no shortcut past the digest check: the digest of nothing is not the
  // digest of "x".
  write(dir.path() / "blobs" / std::string(id.text()), "");
  auto got = FsStore::read_blob(dir.path(), id);
  ASSERT_FALSE(got);
  EXPECT_EQ(*got.error().blob_id(), id);
}

TEST(FsStoreReadBlob, MissingBlobsDirectoryIsAbsent) {
  TempDir dir;
  // No store was opened here, so "blobs" does not exist; a read neither needs the directory nor
  // reports its absence as an error.
  EXPECT_EQ(*FsStore::read_blob(dir.path(), digest("a")), std::nullopt);
  EXPECT_EQ(*FsStore::read_blob(dir.path() / "no" / "such", digest("a")), std::nullopt);
}

TEST(FsStoreReadBlob, UnreadableMetadataIsAbsent) {
  TempDir dir;
  open_searchable_store(dir);
  write(dir.path() / "blobs" / std::string(digest("a").text()), "a");
  // The blob has to be written before this line, since without search permission its owner could
  // not create it either. The same missing permission keeps a reader from looking up the file's
  // metadata.
  fs::permissions(dir.path() / "blobs", fs::perms::none);
  EXPECT_EQ(unprivileged([&] { return outcome(FsStore::read_blob(dir.path(), digest("a"))); }),
            "absent");
}

TEST(FsStoreReadBlob, PresentButUnreadableFileIsAnIoError) {
  TempDir dir;
  open_searchable_store(dir);
  const auto path = dir.path() / "blobs" / std::string(digest("a").text());
  write(path, "a");
  // Here "blobs" stays searchable, so the file is known to exist and only opening it is refused;
  // that must not pass for absence.
  fs::permissions(path, fs::perms::none);
  EXPECT_EQ(unprivileged([&] { return outcome(FsStore::read_blob(dir.path(), digest("a"))); }),
            "error: store I/O failed: Permission denied");
}

TEST(FsStoreReadRoot, OutcomesByNameAndWhatLiesAtThePath) {
  TempDir dir;
  const fs::path root = dir.path();
  ASSERT_TRUE(FsStore::open(root));
  write(root / "roots" / "db:x", "7\n42\n");
  write(root / "roots" / "..a", "dots");
  write(root / "roots" / "empty", "");
  // The file "../outside" would lead to does exist, so the expected InvalidRootName shows that the
  // name itself is refused.
  write(root / "outside", "secret");
  fs::create_directory(root / "roots" / "dir");
  fs::create_symlink(root / "roots" / "db:x", root / "roots" / "alias");
  // Among the roots a dangling link is an error, while the same kind of link among the blobs reads
  // as absent.
  fs::create_symlink(root / "nowhere", root / "roots" / "dangling");

  struct Case {
    std::string name;
    std::optional<std::string> bytes;
    std::optional<StoreError::Kind> error;
  };
  // "db:x\0" is built with length 5 to keep its NUL. Cut at the NUL it would be "db:x", a root
  // that exists, and the read would wrongly succeed.
  const std::vector<Case> cases = {
      {"db:x", "7\n42\n", std::nullopt},
      {"..a", "dots", std::nullopt},
      {"empty", std::string(), std::nullopt},
      {"missing", std::nullopt, std::nullopt},
      // Links are never followed to open a root, dangling or not.
      {"alias", std::nullopt, StoreError::Kind::Io},
      {"dangling", std::nullopt, StoreError::Kind::Io},
      {"dir", std::nullopt, StoreError::Kind::Io},
      {std::string(300, 'n'), std::nullopt, StoreError::Kind::Io},  // longer than NAME_MAX
      {"", std::nullopt, StoreError::Kind::InvalidRootName},
      {".", std::nullopt, StoreError::Kind::InvalidRootName},
      {"..", std::nullopt, StoreError::Kind::InvalidRootName},
      {"../outside", std::nullopt, StoreError::Kind::InvalidRootName},
      {"a\\b", std::nullopt, StoreError::Kind::InvalidRootName},
      {std::string("db:x\0/../../outside", 20), std::nullopt, StoreError::Kind::InvalidRootName},
      {std::string("db:x\0", 5), std::nullopt, StoreError::Kind::InvalidRootName},
  };
  for (const auto& c : cases) {
    auto got = FsStore::read_root(root, c.name);
    if (c.error) {
      ASSERT_FALSE(got) << ::testing::PrintToString(c.name);
      EXPECT_EQ(got.error().kind(), *c.error) << ::testing::PrintToString(c.name);
    } else {
      ASSERT_TRUE(got) << ::testing::PrintToString(c.name) << got.error().message();
      EXPECT_EQ(*got, c.bytes) << ::testing::PrintToString(c.name);
    }
  }
  EXPECT_EQ(FsStore::read_root(root, "dir").error().message(), "store I/O failed: Is a directory");
}

TEST(FsStoreReadRoot, PresentButUnreadableFileIsAnIoError) {
  TempDir dir;
  open_searchable_store(dir);
  write(dir.path() / "roots" / "db:x", "x");
  fs::permissions(dir.path() / "roots" / "db:x", fs::perms::none);
  EXPECT_EQ(unprivileged([&] { return outcome(FsStore::read_root(dir.path(), "db:x")); }),
            "error: store I/O failed: Permission denied");
}

TEST(FsStoreReadBlob, LargeBlobIsReadWhole) {
  TempDir dir;
  ASSERT_TRUE(FsStore::open(dir.path()));
  // That is 3145745 bytes, 17 past a round 3 MiB, so reading in blocks of a power of two above 16
  // would end with a partial block.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // Byte i is i * 31 modulo 256. As 31 is odd, all 256 values occur before the pattern repeats,
  // NUL and line feed among them.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
  write(dir.path() / "blobs" / std::string(digest(big).text()), big);
  auto got = FsStore::read_blob(dir.path(), digest(big));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, big);
}

}  // namespace
}  // namespace velsar::store
