// Crash safety: a writer process admits objects in a loop and is killed with SIGKILL at random
// moments; after every kill the cache opens cleanly, every object it holds verifies, and nothing
// outside the cache directory has changed.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "tests/cpp/segment_cache/cache_fixture.hpp"

extern char** environ;

namespace velsar::store::test {
namespace {

// A running writer; killed with SIGKILL and reaped on destruction at the latest.
class Writer {
 public:
  Writer(const fs::path& dir, std::uint64_t capacity, std::uint64_t seed) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    const std::string d = dir.string(), cap = std::to_string(capacity), s = std::to_string(seed);
    const char* argv[] = {VELSAR_CACHE_CRASH_WRITER, d.c_str(), cap.c_str(), s.c_str(), nullptr};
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

TEST(CrashSafety, KilledWriterLeavesAConsistentCache) {
  CacheDir dir;
  write_file(dir.tmp().path() / "sentinel", "outside the cache");
  fs::create_directories(dir.path());
  const Outside before = look_outside(dir.tmp().path());
  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 random(seed);
  constexpr std::uint64_t kCapacity = 200000;  // small enough that the writer keeps evicting
  int kills = 0;
  std::size_t most_entries = 0;
  for (int round = 0; round < 60; ++round) {
    {
      Writer writer(dir.path(), kCapacity, random());
      ASSERT_TRUE(writer.started());
      // Even rounds kill once the writer is admitting; odd rounds count from the start, so some
      // kills land in the open itself (while it reconciles what the last kill left).
      if (round % 2 == 0) {
        ASSERT_TRUE(writer.wait_ready()) << "round " << round;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 30000));
      if (writer.kill()) ++kills;
    }
    auto cache = SegmentCache::open({dir.path(), kCapacity, 0});
    ASSERT_TRUE(cache.has_value()) << "round " << round << ": " << cache.error().message();
    const auto held = (*cache)->disk_entries();
    most_entries = std::max(most_entries, held.size());
    std::uint64_t used = 0;
    for (const auto& [id, entry] : held) {
      const std::string bytes = read_file(dir.object(id));
      EXPECT_EQ(bytes.size(), entry.size) << "round " << round;
      EXPECT_TRUE(digest_matches(id, bytes)) << "round " << round << " " << id.text();
      used += entry.size + 96;
      auto served = block_on((*cache)->disk_get(id));
      EXPECT_TRUE(served.has_value()) << "round " << round;
    }
    EXPECT_LE(used, kCapacity) << "round " << round;
    EXPECT_EQ(get((*cache)->metrics()->disk_corrupt_discards), 0u) << "round " << round;
    EXPECT_TRUE(fs::is_empty(dir.path() / "tmp")) << "round " << round;
    EXPECT_EQ(parse_cache_index(read_file(dir.path() / "index"))->size(), held.size());
    EXPECT_EQ(look_outside(dir.tmp().path()), before) << "round " << round;
    if (HasFailure()) return;
  }
  EXPECT_GE(kills, 50);
  EXPECT_GT(most_entries, 0u);
}

}  // namespace
}  // namespace velsar::store::test
