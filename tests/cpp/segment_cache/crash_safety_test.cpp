// Crash safety: a writer process admits objects in a loop while its index is written in batches
// and is killed with SIGKILL at random moments (in admissions, evictions and index writes, some
// rounds just as an index write has begun); after every kill the index file is whole, the cache
// opens cleanly, every object it holds verifies and is served, every entry of the last index
// written whose object is still there stays indexed, and nothing outside the cache directory has
// changed.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "tests/cpp/segment_cache/cache_fixture.hpp"

extern char** environ;

namespace velsar::store::test {
namespace {

// A running writer; killed with SIGKILL and reaped on destruction at the latest.
class Writer {
 public:
  Writer(const fs::path& dir, std::uint64_t capacity, std::uint64_t seed, const fs::path& log) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    const std::string d = dir.string(), cap = std::to_string(capacity), s = std::to_string(seed);
    const std::string l = log.string();
    const char* argv[] = {VELSAR_CACHE_CRASH_WRITER, d.c_str(), cap.c_str(), s.c_str(), l.c_str(),
                          nullptr};
    if (::posix_spawn(&pid_, VELSAR_CACHE_CRASH_WRITER, &actions, nullptr,
                      const_cast<char* const*>(argv), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Writer() {
    kill();
    if (out_ >= 0) ::close(out_);
  }
  bool started() const { return pid_ > 0; }
  // Waits for the writer's "ready" line; false when it ended without one.
  bool wait_ready() {
    std::string line;
    char c;
    while (::read(out_, &c, 1) == 1) {
      if (c == '\n') return line == "ready";
      line.push_back(c);
    }
    return false;
  }
  // Kills and reaps the writer; returns whether it was killed by SIGKILL (not ended by itself).
  bool kill() {
    if (pid_ <= 0) return false;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// Reports the files created in a directory from the moment it is made.
class CreationWatch {
 public:
  explicit CreationWatch(const fs::path& dir) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (fd_ >= 0 && ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~CreationWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  CreationWatch(const CreationWatch&) = delete;
  CreationWatch& operator=(const CreationWatch&) = delete;

  // Waits until a file named `name` is created; false when the watch failed or nothing came
  // within a minute (a writer that stopped writing).
  bool wait_for(std::string_view name) {
    if (fd_ < 0) return false;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) return false;
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) continue;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        if (e->len > 0 && std::string_view(e->name) == name) return true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }

 private:
  int fd_;
};

struct Outside {
  std::set<std::string> names;
  std::string sentinel;
  std::int64_t sentinel_mtime;
  friend bool operator==(const Outside&, const Outside&) = default;
};

Outside look_outside(const fs::path& parent) {
  Outside o;
  for (const auto& e : fs::directory_iterator(parent)) o.names.insert(e.path().filename());
  o.sentinel = read_file(parent / "sentinel");
  struct stat st;
  ::stat((parent / "sentinel").c_str(), &st);
  o.sentinel_mtime = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
  return o;
}

// The ids of the complete lines of the writer's admission log.
std::vector<BlobId> logged_ids(const fs::path& log) {
  std::vector<BlobId> ids;
  std::istringstream lines(read_file(log));
  for (std::string line; std::getline(lines, line);) {
    if (auto id = BlobId::from_hex(line)) ids.push_back(*id);
  }
  return ids;
}

TEST(CrashSafety, KilledWriterLeavesAConsistentCache) {
  CacheDir dir;
  TempDir logs;  // outside the watched directory
  write_file(dir.tmp().path() / "sentinel", "outside the cache");
  fs::create_directories(dir.path());
  const Outside before = look_outside(dir.tmp().path());
  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 random(seed);
  // Mostly small enough that the writer keeps evicting; every third round large enough that
  // nothing is evicted, so every admission the writer completed must survive the kill.
  constexpr std::uint64_t kSmallCapacity = 200000;
  constexpr std::uint64_t kLargeCapacity = 1ull << 40;
  int kills = 0;
  int kills_in_index_writes = 0;
  std::size_t most_entries = 0;
  std::size_t survivors_checked = 0;
  for (int round = 0; round < 60; ++round) {
    const bool evicting = round % 3 != 2;
    const std::uint64_t capacity = evicting ? kSmallCapacity : kLargeCapacity;
    const fs::path log = logs.path() / ("round-" + std::to_string(round));
    {
      Writer writer(dir.path(), capacity, random(), log);
      ASSERT_TRUE(writer.started());
      // Most rounds kill once the writer is admitting. Every fourth counts from the start, so
      // some kills land in the open itself (while it reconciles what the last kill left). Every
      // fourth, too, waits for the next index write to begin and kills within a few
      // milliseconds: in the write of the index file, or in the directory flushes of the write
      // after it.
      switch (round % 4) {
        case 1:
          std::this_thread::sleep_for(std::chrono::microseconds(random() % 30000));
          break;
        case 2: {
          ASSERT_TRUE(writer.wait_ready()) << "round " << round;
          CreationWatch watch(dir.path());
          ASSERT_TRUE(watch.wait_for("index.tmp")) << "round " << round;
          std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
          break;
        }
        default:
          ASSERT_TRUE(writer.wait_ready()) << "round " << round;
          std::this_thread::sleep_for(std::chrono::microseconds(random() % 30000));
      }
      if (writer.kill()) ++kills;
    }
    // An index write cut short leaves its temporary file behind.
    if (fs::exists(fs::symlink_status(dir.path() / "index.tmp"))) ++kills_in_index_writes;
    // The index as last written completely before the kill: a kill never leaves a torn one.
    std::optional<std::map<BlobId, CacheEntry>> last_written;
    if (fs::exists(fs::symlink_status(dir.path() / "index"))) {
      last_written = parse_cache_index(read_file(dir.path() / "index"));
      ASSERT_TRUE(last_written.has_value()) << "round " << round << ": torn index";
    }
    auto cache = SegmentCache::open({dir.path(), capacity, 0});
    ASSERT_TRUE(cache.has_value()) << "round " << round << ": " << cache.error().message();
    const auto held = (*cache)->disk_entries();
    most_entries = std::max(most_entries, held.size());
    std::map<BlobId, CacheEntry> indexed(held.begin(), held.end());
    std::uint64_t used = 0;
    for (const auto& [id, entry] : held) {
      const std::string bytes = read_file(dir.object(id));
      EXPECT_EQ(bytes.size(), entry.size) << "round " << round;
      EXPECT_TRUE(digest_matches(id, bytes)) << "round " << round << " " << id.text();
      used += entry.size + 96;
      auto served = block_on((*cache)->disk_get(id));
      ASSERT_TRUE(served.has_value()) << "round " << round;
      EXPECT_EQ(served->view(), bytes) << "round " << round;
    }
    EXPECT_LE(used, capacity) << "round " << round;
    if (last_written && !evicting) {
      // Nothing was evicted this round, so every entry the last index write named is still
      // there, and so is every object whose admission completed.
      for (const auto& [id, entry] : *last_written) {
        EXPECT_TRUE(indexed.contains(id)) << "round " << round << " " << id.text();
        ++survivors_checked;
      }
      for (const BlobId& id : logged_ids(log)) {
        EXPECT_TRUE(indexed.contains(id)) << "round " << round << " admitted " << id.text();
        ++survivors_checked;
      }
    }
    EXPECT_EQ(get((*cache)->metrics()->disk_corrupt_discards), 0u) << "round " << round;
    EXPECT_TRUE(fs::is_empty(dir.path() / "tmp")) << "round " << round;
    EXPECT_EQ(parse_cache_index(read_file(dir.path() / "index"))->size(), held.size());
    EXPECT_EQ(look_outside(dir.tmp().path()), before) << "round " << round;
    if (HasFailure()) return;
  }
  EXPECT_GE(kills, 50);
  EXPECT_GT(kills_in_index_writes, 0);
  RecordProperty("kills", kills);
  RecordProperty("kills_in_index_writes", kills_in_index_writes);
  EXPECT_GT(most_entries, 0u);
  EXPECT_GT(survivors_checked, 0u);
}

}  // namespace
}  // namespace velsar::store::test
