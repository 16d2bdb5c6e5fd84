// TestOrigin: a SegmentReader over a map of blobs that counts its reads, can hold every read at a
// gate the test controls, and can be told to answer differently per call.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "runtime/async_lock.hpp"
#include "store/segment_cache.hpp"

namespace velsar::store::test {

class TestOrigin final : public SegmentReader {
 public:
  // Given the id and the number of the call (from 1), an answer that replaces the map's.
  using Script = std::function<std::optional<ReadResult>(const BlobId&, int)>;

  void add(const std::string& bytes) { blobs_.emplace(digest(bytes), bytes); }
  void set_script(Script script) { script_ = std::move(script); }

  // Holds every read until the returned guard is released.
  runtime::AsyncLock::Guard hold() { return *gate_.try_acquire(); }

  int calls() const { return calls_.load(); }
  int calls_for(const BlobId& id) const {
    std::lock_guard lock(mu_);
    auto it = per_id_.find(id);
    return it == per_id_.end() ? 0 : it->second;
  }

  asio::awaitable<ReadResult> read_segment(BlobId id) const override {
    const int n = ++calls_;
    {
      std::lock_guard lock(mu_);
      ++per_id_[id];
    }
    { auto pass = co_await gate_.acquire(); }
    if (script_) {
      if (std::optional<ReadResult> answer = script_(id, n)) co_return std::move(*answer);
    }
    auto it = blobs_.find(id);
    if (it == blobs_.end()) co_return std::optional<std::string>();
    co_return std::optional<std::string>(it->second);
  }

 private:
  std::map<BlobId, std::string> blobs_;
  Script script_;
  mutable runtime::AsyncLock gate_;
  mutable std::atomic<int> calls_{0};
  mutable std::mutex mu_;
  mutable std::map<BlobId, int> per_id_;
};

}  // namespace velsar::store::test
