// Shared helpers of the segment cache tests: blobs with known ids, files, a cache directory in a
// fresh temporary directory, and the warnings the cache logged.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "store/digest.hpp"
#include "store/segment_cache.hpp"
#include "tests/cpp/support/block_on.hpp"
#include "tests/cpp/support/temp_dir.hpp"

namespace velsar::store::test {

namespace fs = std::filesystem;
using runtime::support::block_on;

// `n` bytes that differ for every `seed`.
inline std::string blob(int seed, std::size_t n) {
  std::string out(n, '\0');
  std::uint32_t x = 2654435761u * static_cast<std::uint32_t>(seed + 1);
  for (char& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

inline void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), bytes.size());
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline unsigned mode_of(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline std::uint64_t get(const SegmentCacheMetrics::Value& v) { return SegmentCacheMetrics::get(v); }

// Every warning the cache logs in this test program.
class LogCapture {
 public:
  static LogCapture& instance() {
    static LogCapture* capture = [] {
      auto* c = new LogCapture();
      core::set_log_sink([c](const core::LogEvent& e) {
        std::lock_guard lock(c->mu_);
        c->events_.push_back(e);
      });
      return c;
    }();
    return *capture;
  }
  // Forgets the events so far (a test that counts events calls this first).
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }
  // The events naming `id` in their segment_id field.
  std::vector<core::LogEvent> about(const BlobId& id) const {
    std::lock_guard lock(mu_);
    std::vector<core::LogEvent> out;
    for (const core::LogEvent& e : events_) {
      for (const core::LogField& f : e.fields) {
        if (f.name == "segment_id" && f.value == id.text()) out.push_back(e);
      }
    }
    return out;
  }
  std::vector<core::LogEvent> with_message(std::string_view message) const {
    std::lock_guard lock(mu_);
    std::vector<core::LogEvent> out;
    for (const core::LogEvent& e : events_) {
      if (e.message == message) out.push_back(e);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<core::LogEvent> events_;
};

// A cache directory inside a fresh temporary directory.
class CacheDir {
 public:
  CacheDir() { LogCapture::instance(); }
  fs::path path() const { return tmp_.path() / "cache"; }
  fs::path object(const BlobId& id) const {
    return path() / "objects" / std::string(id.text().substr(0, 2)) /
           std::string(id.text().substr(2));
  }
  std::unique_ptr<SegmentCache> open(std::uint64_t capacity, std::uint64_t memory = 0) const {
    auto cache = SegmentCache::open({path(), capacity, memory});
    EXPECT_TRUE(cache.has_value()) << (cache ? "" : cache.error().message());
    return cache ? std::move(*cache) : nullptr;
  }
  const TempDir& tmp() const { return tmp_; }

 private:
  TempDir tmp_;
};

// The disk entries as (id, size, generation) in id order.
inline std::vector<std::pair<BlobId, CacheEntry>> entries(const SegmentCache& cache) {
  return cache.disk_entries();
}

inline bool has_entry(const SegmentCache& cache, const BlobId& id) {
  for (const auto& [e, _] : cache.disk_entries()) {
    if (e == id) return true;
  }
  return false;
}

inline std::uint64_t generation_of(const SegmentCache& cache, const BlobId& id) {
  for (const auto& [e, entry] : cache.disk_entries()) {
    if (e == id) return entry.generation;
  }
  ADD_FAILURE() << "not indexed: " << id.text();
  return 0;
}

}  // namespace velsar::store::test
