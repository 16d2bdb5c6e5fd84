// DiskTier: the segment cache's directory on local disk, owned by one process at a time and
// bounded by a byte capacity.
//
// Layout of the directory D:
//   D/LOCK                  empty; exclusively locked (flock) by the owner; never deleted
//   D/index                 the index file (cache_index.hpp)
//   D/index.tmp             the next index while it is written
//   D/index.corrupt-{ns}    a quarantined index
//   D/objects/ab/rest       one object per blob: first two id characters, then the other 62
//   D/tmp/{id}-{generation} an object being admitted
// Crash safety: an object is renamed into place only after its bytes are flushed, and the index
// is replaced only by a complete flushed file followed by a flush of the directory, so a crash
// leaves at worst a stale index and stray temporary files, both reconciled at the next open.
//
// Generations are a logical access clock: admitting or reading an object gives it a fresh one,
// and the victim of an eviction is the unpinned entry with the smallest generation (ties, which
// the cache never creates, go to the smaller id). Charges are size + 96, saturating.
//
// Symbolic links are never followed when listing or deleting: only regular files are adopted or
// deleted, and subdirectories are opened with O_NOFOLLOW.
//
// Thread safety: none; the owner (SegmentCache) guards every call with its disk lock.
// Lifetime: destroying the tier writes the index once more (a failure is logged), then closes
// LOCK, which releases the directory.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/blob_id.hpp"
#include "store/cache_index.hpp"
#include "store/cache_io_error.hpp"

namespace velsar::store {

inline constexpr std::uint64_t kDiskEntryOverhead = 96;

// size + kDiskEntryOverhead, saturating at 2^64-1.
std::uint64_t disk_charge(std::uint64_t size);

// The arguments of SegmentCache::open.
struct SegmentCacheConfig {
  std::filesystem::path directory;
  // Total capacity; the disk tier's budget. Must be non-zero.
  std::uint64_t capacity_bytes = 0;
  // The memory tier's budget; at most capacity_bytes; 0 switches the memory tier off.
  std::uint64_t memory_bytes = 0;
};

// Evicted entries, (id, size), in eviction order.
using EvictedEntries = std::vector<std::pair<BlobId, std::uint64_t>>;

// Opens D/path for reading and flushes it to stable storage.
std::expected<void, CacheIoError> sync_directory(const std::filesystem::path& path);

class DiskTier {
 public:
  // Prepares D (creating D, D/objects and D/tmp as needed, all set to 0700), locks D/LOCK without
  // waiting, deletes the regular files in D/tmp, reconciles the index with the objects and evicts
  // down to the capacity. A failure after the lock is taken drops the half-built tier, which
  // writes the index as it stands.
  // A non-empty D holding neither LOCK nor index (nor only the objects and tmp directories of a
  // cache interrupted before its first lock) is refused with kind InvalidInput.
  static std::expected<std::unique_ptr<DiskTier>, CacheIoError> open(SegmentCacheConfig config);

  ~DiskTier();
  DiskTier(const DiskTier&) = delete;
  DiskTier& operator=(const DiskTier&) = delete;

  const SegmentCacheConfig& config() const { return config_; }
  std::uint64_t used_bytes() const { return used_bytes_; }
  std::size_t entry_count() const { return index_.size(); }
  std::uint64_t last_generation() const { return next_generation_; }

  // D/objects/(first two characters)/(the other 62).
  std::filesystem::path object_path(const BlobId& id) const;

  // The entry of `id`, or none.
  std::optional<CacheEntry> find(const BlobId& id) const;
  // Every entry in id order (for observers and tests).
  std::vector<std::pair<BlobId, CacheEntry>> entries() const;

  // Rebuilds the index from D/index and D/objects, then writes it. An unreadable or malformed
  // index file is renamed to D/index.corrupt-{ns} and the objects are adopted afresh; only a
  // failed rename fails. Objects are adopted only as D/objects/ab/<62 characters> whose 64
  // characters are hexadecimal; other regular files there are deleted.
  std::expected<void, CacheIoError> reconcile();

  // Writes the index file crash-safely (D/index.tmp, flush, rename, directory flush).
  std::expected<void, CacheIoError> persist();

  // Evicts until used_bytes() <= limit, appending each victim to `evicted`, then writes the
  // index (also when nothing was evicted). A victim whose file is already gone counts as
  // evicted. Fails with kind WouldBlock when every remaining entry is pinned; on failure the
  // victims appended so far stay evicted and the index file is not written.
  std::expected<void, CacheIoError> evict_to_limit(std::uint64_t limit, EvictedEntries& evicted);

  // Deletes the object of `id` (a missing file is fine), forgets its entry, writes the index.
  // Pins are not consulted.
  std::expected<void, CacheIoError> remove_corrupt(const BlobId& id);

  // The next generation: one above the last handed out.
  std::uint64_t take_generation() { return ++next_generation_; }

  // Gives the indexed `id` the generation `g`. REQUIRES: `id` is indexed; `g` is fresh.
  void set_generation(const BlobId& id, std::uint64_t g);

  // Writes `bytes` as the object of `id` through D/tmp/{id}-{g}: parent directory created and set
  // to 0700, temporary file created exclusively, written, flushed, renamed into place, parent
  // flushed, object set to 0600. Does not index it. What was done before a failure stays.
  std::expected<void, CacheIoError> store_object(const BlobId& id, std::string_view bytes,
                                                 std::uint64_t g);

  // Indexes `id` with `size` and generation `g`. REQUIRES: `id` is not indexed.
  void insert_entry(const BlobId& id, std::uint64_t size, std::uint64_t g);

  // Pins `id` against eviction and returns its size, or returns none when it is not indexed.
  std::optional<std::uint64_t> pin(const BlobId& id);
  // Undoes one pin of `id`.
  void unpin(const BlobId& id);
  // Whether reads of `id` are in progress.
  bool pinned(const BlobId& id) const { return readers_.contains(id); }

 private:
  DiskTier(SegmentCacheConfig config, int lock_fd);

  void erase_entry(std::map<BlobId, CacheEntry>::iterator it);

  SegmentCacheConfig config_;
  // By id, so that the index file is written in id order without sorting.
  std::map<BlobId, CacheEntry> index_;
  // The same entries by (generation, id): the eviction order.
  std::set<std::pair<std::uint64_t, BlobId>> by_generation_;
  std::unordered_map<BlobId, std::uint64_t, BlobIdHash> readers_;
  std::uint64_t next_generation_ = 0;
  std::uint64_t used_bytes_ = 0;
  int lock_fd_;
};

}  // namespace velsar::store
