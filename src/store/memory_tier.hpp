// MemoryTier: a byte-bounded least-recently-used map of blobs, the segment cache's memory tier.
//
// Bytes are shared (core::SharedBytes): a hit hands out a new reference, never a copy. The use
// order is a list with an iterator kept per entry, so a hit, an insertion and a removal each take
// constant time (plus the hash lookup).
//
// Thread safety: none; the owner (SegmentCache) guards every call with its memory lock.
#pragma once

#include <cstdint>
#include <list>
#include <optional>
#include <unordered_map>

#include "core/shared_bytes.hpp"
#include "store/blob_id.hpp"

namespace velsar::store {

class MemoryTier {
 public:
  // The bytes of `id`, moved to the back of the use order; none when absent.
  std::optional<core::SharedBytes> get(const BlobId& id) {
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    lru_.splice(lru_.end(), lru_, it->second.position);
    return it->second.bytes;
  }

  // Stores `bytes` under `id` at the back (replacing an earlier entry), then drops entries from
  // the front until used_bytes() <= budget.
  // REQUIRES: bytes.size() <= budget (so the new entry itself is never dropped).
  void insert(const BlobId& id, core::SharedBytes bytes, std::uint64_t budget) {
    remove(id);
    used_bytes_ += bytes.size();
    lru_.push_back(id);
    entries_.emplace(id, Slot{std::move(bytes), std::prev(lru_.end())});
    while (used_bytes_ > budget) remove(lru_.front());
  }

  // Removes `id`; returns whether it was present.
  bool remove(const BlobId& id) {
    auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    used_bytes_ -= it->second.bytes.size();
    lru_.erase(it->second.position);
    entries_.erase(it);
    return true;
  }

  std::uint64_t used_bytes() const { return used_bytes_; }
  std::size_t entry_count() const { return entries_.size(); }
  // The ids from least to most recently used (for tests).
  const std::list<BlobId>& use_order() const { return lru_; }

 private:
  struct Slot {
    core::SharedBytes bytes;
    std::list<BlobId>::iterator position;
  };
  std::list<BlobId> lru_;
  std::unordered_map<BlobId, Slot, BlobIdHash> entries_;
  std::uint64_t used_bytes_ = 0;
};

}  // namespace velsar::store
