// Hostile files for the store and segment cache tests: FIFOs and links where a store or a cache
// expects its own regular files, a record of what a link points to (so that a test can check that
// nothing outside the directory changed), and a time-out for calls that must not wait.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

namespace velsar::store::test {

// What a test can see of a file or directory: whether it exists, its mode, and its bytes (a
// regular file) or its sorted entry names (a directory). Devices are never read.
struct FileState {
  bool exists = false;
  unsigned mode = 0;
  std::string content;
  friend bool operator==(const FileState&, const FileState&) = default;
};

inline FileState state_of(const std::filesystem::path& path) {
  FileState s;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return s;
  s.exists = true;
  s.mode = st.st_mode;
  if (S_ISREG(st.st_mode)) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    s.content = bytes.str();
  } else if (S_ISDIR(st.st_mode)) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    for (const auto& n : names) s.content += n + "\n";
  }
  return s;
}

inline void make_fifo(const std::filesystem::path& path) {
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}

// Runs `fn` on a thread of its own and waits at most ten seconds for its result. On time-out the
// test fails, and each of `fifos` is opened for writing and closed again, which frees a reader
// waiting in its open and hands it an end of file, so that the call can still end.
template <class F>
std::optional<std::invoke_result_t<F>> within_time_out(
    F fn, const std::vector<std::filesystem::path>& fifos = {}) {
  using R = std::invoke_result_t<F>;
  auto promise = std::make_shared<std::promise<R>>();
  std::future<R> result = promise->get_future();
  std::thread([promise, fn = std::move(fn)]() mutable { promise->set_value(fn()); }).detach();
  if (result.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return result.get();
  ADD_FAILURE() << "the call did not end within ten seconds";
  for (const auto& fifo : fifos) {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  if (result.wait_for(std::chrono::seconds(10)) == std::future_status::ready) result.get();
  return std::nullopt;
}

}  // namespace velsar::store::test
