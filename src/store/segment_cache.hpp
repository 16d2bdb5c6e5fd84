// SegmentCache: local copies of the blobs a peer reads from shared storage, in two tiers: a disk
// tier (disk_tier.hpp; a directory owned by one process, bounded by a byte capacity) and a memory
// tier (memory_tier.hpp; bounded by a smaller byte budget), with a single-flight loader in front
// of the origin so that concurrent requests for one missing blob cause one origin read.
//
// Blobs are content-addressed, so a cached copy never goes stale: it is evicted, or discarded
// when it fails verification. Every object read back from disk is verified against its id, and
// every origin load too, before it is cached or shared. The cache holds bytes exactly as the
// origin returned them (for an encrypted database, the encrypted blobs).
//
// Disk-tier failures never reach a caller: admissions are counted and logged (log events with the
// target "velsar_store::segment_cache"), failed reads are misses.
//
// The disk index is kept in memory and written to its file in batches: every change asks for a
// write, which runs on the blocking pool at most once a second (and once more when the cache is
// destroyed), so an admission or a hit never rewrites the index. The directories of the objects
// admitted since the last write are flushed by that write, before the index names them, so an
// admission flushes its own object only. A crash loses at most the changes since the last write;
// the next open reconciles them with the objects on disk.
//
// Thread safety: every member may be called from any thread at once. Locks: the disk lock, the
// memory lock, the flight lock and each flight's outcome lock are mutexes held only for short
// in-memory work (and the unlinking of evicted or damaged objects), never across a co_await nor a
// file write and flush; each flight's gate is an asynchronous lock held across the load; the
// index-write lock is held across one index write. Order: gate, then disk, then memory; gate,
// then outcome; index write, then disk; the flight lock alone. The disk tier's file work for a
// load (object reads, admissions, discards) and the index writes run on the run time's blocking
// pool; object reads and writes run outside the disk lock, their entries pinned or reserved.
// Lifetime: shared by reference by its users; must outlive the awaitables it returns. Destroying
// it writes the disk index and releases the directory.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/shared_bytes.hpp"
#include "store/batched_task.hpp"
#include "store/blob_id.hpp"
#include "store/blob_store.hpp"
#include "store/cache_io_error.hpp"
#include "store/cache_metrics.hpp"
#include "store/disk_tier.hpp"
#include "store/memory_tier.hpp"
#include "store/store_error.hpp"

namespace velsar::store {

// The origin of the cache: read_segment yields the blob's bytes, none when the origin has no such
// blob, or the origin's error. The reader must outlive the awaitable.
class SegmentReader {
 public:
  virtual ~SegmentReader() = default;
  virtual asio::awaitable<ReadResult> read_segment(BlobId id) const = 0;
};

// A load's outcome: the shared bytes, none when the origin has no such blob, or an error.
using CachedRead = std::expected<std::optional<core::SharedBytes>, StoreError>;

class SegmentCache {
 public:
  // Opens the cache over config.directory: refuses a zero capacity ("cache capacity must be
  // non-zero") and a memory budget above it ("memory cache exceeds total capacity"), both of
  // kind InvalidInput; then opens the disk tier (DiskTier::open), fails with kind WouldBlock and
  // "segment cache directory is already owned: ..." when another open cache (in this process or
  // another) owns the directory. The memory tier and the flight table start empty, the metrics
  // at 0 but for the disk gauges.
  static std::expected<std::unique_ptr<SegmentCache>, CacheIoError> open(SegmentCacheConfig config);

  SegmentCache(const SegmentCache&) = delete;
  SegmentCache& operator=(const SegmentCache&) = delete;
  ~SegmentCache();

  // The counters; the shared reference stays valid after the cache is gone.
  const std::shared_ptr<SegmentCacheMetrics>& metrics() const { return metrics_; }

  // The blob from the memory tier (marked most recently used), else from the disk tier (then put
  // into the memory tier), else from `reader` through the single flight of `id`. A verified
  // origin load is admitted to the disk tier and the memory tier; an absent blob and an origin
  // error are not cached. Bytes from the origin whose digest differs from `id` give
  // StoreError::DigestMismatch with `id` and are neither cached nor shared. Dropping the awaitable
  // gives up its place in the flight and leaves the flight's outcome as it was.
  asio::awaitable<CachedRead> get_or_load(BlobId id, const SegmentReader& reader);

  // The memory tier's bytes of `id` (counted as a hit or a miss).
  std::optional<core::SharedBytes> memory_get(const BlobId& id);
  // Stores `bytes` in the memory tier unless it is off or they exceed its budget.
  void memory_insert(const BlobId& id, core::SharedBytes bytes);
  // Verified bytes of `id` read from the disk tier, or none (not cached, or discarded because
  // the object failed verification).
  asio::awaitable<std::optional<core::SharedBytes>> disk_get(BlobId id);
  // Admits `bytes` as the object of `id` to the disk tier, evicting the least recently used
  // entries first; failures are counted and logged, never returned. Runs on the calling thread,
  // which waits for the object's write and flush (get_or_load calls it on the blocking pool); the
  // disk lock is not held meanwhile. An id already cached, or being admitted by another call, only
  // gets a fresh generation.
  // REQUIRES: digest(bytes) == id (the caller verified them).
  void disk_admit(const BlobId& id, std::string_view bytes);

  // Writes the disk index file now if it changed since its last write, on the calling thread,
  // after flushing the directories that received objects since then; a failure is logged and the
  // next write tries again (those directories included). What the background writes call; for
  // callers that need the file current at a given moment.
  void flush_index();

  // The disk tier's entries in id order (for observers and tests).
  std::vector<std::pair<BlobId, CacheEntry>> disk_entries() const;
  // Whether a disk read of `id` is in progress (for observers and tests).
  bool disk_pinned(const BlobId& id) const;
  // The memory tier's ids from least to most recently used (for observers and tests).
  std::vector<BlobId> memory_ids() const;

 private:
  struct Flight;

  SegmentCache(std::unique_ptr<DiskTier> disk, std::uint64_t memory_capacity);

  // Removes evicted disk entries from the memory tier and counts them. Called with the disk lock.
  void record_evictions(const EvictedEntries& evicted);
  // Sets the disk gauges. Called with the disk lock.
  void set_disk_gauges();
  void set_memory_gauges();
  // memory_get, counting a miss only when `count_miss`.
  std::optional<core::SharedBytes> memory_lookup(const BlobId& id, bool count_miss);
  bool disk_indexed(const BlobId& id) const;
  asio::awaitable<CachedRead> load(const BlobId& id, const SegmentReader& reader, Flight& flight);

  std::shared_ptr<SegmentCacheMetrics> metrics_;
  const std::uint64_t memory_capacity_;

  mutable std::mutex disk_mu_;
  std::unique_ptr<DiskTier> disk_;
  // Held across one index write, so that writes never overlap and land in the order their
  // contents were taken.
  std::mutex index_write_mu_;
  // The background index writes; stopped first when the cache is destroyed.
  BatchedTask index_writes_;

  mutable std::mutex memory_mu_;
  MemoryTier memory_;

  std::mutex flights_mu_;
  std::unordered_map<BlobId, std::weak_ptr<Flight>, BlobIdHash> flights_;
};

}  // namespace velsar::store
