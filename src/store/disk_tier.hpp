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
//
// The index lives in memory; the index file follows it in batches (the owner asks for a write
// after changes, see SegmentCache), so changing an entry costs O(log n) and writes nothing.
// Crash safety: an object is renamed into place only after its bytes are flushed; the prefix
// directories that received objects since the last index write, and then D/objects, are flushed
// before the index file is replaced, so the index never names an object whose directory entry
// is not on stable storage; the index file is replaced only by a complete flushed file followed by
// a flush of D. A crash leaves at worst an index that lags behind the objects and stray temporary
// files; the next open reconciles both (objects without an entry are adopted, entries without an
// object dropped). Admitting an object thus flushes the object alone; its directory is flushed
// once per index write, together with every other object admitted into it meanwhile.
//
// Generations are a logical access clock: admitting or reading an object gives it a fresh one,
// and the victim of an eviction is the unpinned entry with the smallest generation (ties, which
// the cache never creates, go to the smaller id). Charges are size + 96, saturating.
//
// Files are what they seem: D/objects, D/tmp and every prefix directory are opened without
// following a symbolic link, and all work inside them goes through those descriptors; files are
// opened only when they are regular files (regular_file.hpp) and created only when they do not
// exist yet (O_EXCL); modes are changed only through descriptors. Listing and deleting never
// follow a link either. A link or a special file where the cache expects its own file is an I/O
// error (for an object: a read that fails verification, so a miss), never a wait and never a
// change outside D.
//
// Thread safety: none, but for the calls marked otherwise; the owner (SegmentCache) guards every
// other call with its disk lock. The directory descriptors are fixed at open, so the calls that
// use nothing else (store_object, read_object, write_index) may run without the lock.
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
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/blob_id.hpp"
#include "store/cache_index.hpp"
#include "store/cache_io_error.hpp"
#include "store/regular_file.hpp"
#include "store/unique_fd.hpp"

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

class DiskTier {
 public:
  // Prepares D (creating D, D/objects and D/tmp as needed, all set to 0700; a link at D/objects
  // or D/tmp fails), locks D/LOCK without waiting (a link or a special file there fails), deletes
  // the regular files in D/tmp, reconciles the index with the objects, evicts down to the
  // capacity, and writes the index file unless it already held exactly the entries. A failure
  // after the lock is taken drops the half-built tier, which writes the index as it stands.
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

  // Rebuilds the index from D/index and D/objects. An unreadable or malformed index file (a
  // link or a special file there included) is renamed to D/index.corrupt-{ns} and the objects are
  // adopted afresh; only a failed rename fails. Objects are adopted only as D/objects/ab/<62
  // characters> whose 64 characters are hexadecimal; other regular files there are deleted; the
  // prefix directories of adopted objects are flushed by the next index write. Afterwards the
  // index file counts as written when it held exactly the rebuilt entries.
  std::expected<void, CacheIoError> reconcile();

  // Writes the index file now (an IndexWrite taken whole, write_index, end_index_write).
  std::expected<void, CacheIoError> persist();

  // One write of the index file: taken under the owner's lock (in steps, see below), written
  // without it.
  struct IndexWrite {
    std::string text;         // the index file's text
    std::uint64_t as_of = 0;  // changes() when the write began
    // The prefix directories (two id characters) that received objects named by `text` since
    // the last index write.
    std::set<std::string> prefixes;
  };
  // A count of the changes to the index so far; the index file holds the entries as of
  // written_changes().
  std::uint64_t changes() const { return changes_; }
  std::uint64_t written_changes() const { return written_changes_; }
  // A write of the entries now indexed, its text still empty: as_of is changes(). The text is
  // taken in steps by append_index_lines, then take_unsynced_prefixes completes the write; the
  // owner may release its lock between the steps, so that a write of many entries never holds it
  // for long. An entry changed between two steps is written as it was when its step ran, which is
  // an index like any that lags behind: each line names an object that was in place, and the
  // changes after as_of go to the next write.
  IndexWrite begin_index_write();
  // Appends to write.text the lines of at most `limit` entries, those whose ids follow `after`
  // (from the first entry when none), in id order; returns the id of the last line appended, or
  // none when there was none.
  std::optional<BlobId> append_index_lines(IndexWrite& write, const std::optional<BlobId>& after,
                                           std::size_t limit) const;
  // Hands the prefix directories that received objects since the last write to `write` (and no
  // longer to the next write, unless end_index_write gives them back). Called after the last
  // append_index_lines, so that they cover every object the text names.
  void take_unsynced_prefixes(IndexWrite& write);
  // Flushes the write's prefix directories and then D/objects (a prefix that is no longer a
  // directory of D/objects, a link included, holds no object the cache can read, so it is
  // skipped), then replaces the index file crash-safely with the write's text: a fresh
  // D/index.tmp (whatever was there is unlinked, never followed), written, flushed, renamed over
  // D/index, D flushed. Nothing is written when a directory flush fails.
  // Thread safety: may run without the owner's lock, but never two at once.
  std::expected<void, CacheIoError> write_index(const IndexWrite& write) const;
  // Records how `write` ended: written, the index file holds the entries as of write.as_of;
  // otherwise its prefix directories are flushed by the next write.
  void end_index_write(IndexWrite write, bool written);

  // Evicts until used_bytes() <= limit, appending each victim to `evicted`. A victim whose file is
  // already gone counts as evicted. Fails with kind WouldBlock when every remaining entry is
  // pinned or being admitted; on failure the victims appended so far stay evicted.
  std::expected<void, CacheIoError> evict_to_limit(std::uint64_t limit, EvictedEntries& evicted);

  // Deletes the object of `id` (a missing file is fine) and forgets its entry. Pins are not
  // consulted.
  std::expected<void, CacheIoError> remove_corrupt(const BlobId& id);

  // The next generation: one above the last handed out.
  std::uint64_t take_generation() { return ++next_generation_; }

  // Gives `id`, indexed or being admitted, the generation `g`. REQUIRES: `id` is indexed or
  // admitting(id); `g` is fresh.
  void set_generation(const BlobId& id, std::uint64_t g);

  // Reserves room for admitting `id` with `size` and generation `g`: its charge counts in
  // used_bytes() from now on, and admitting(id) holds until commit or abandon.
  // REQUIRES: `id` is neither indexed nor being admitted.
  void reserve(const BlobId& id, std::uint64_t size, std::uint64_t g);
  bool admitting(const BlobId& id) const { return admitting_.contains(id); }
  // Indexes the reserved `id` (its object is in place); its prefix directory is flushed by the
  // next index write. REQUIRES: admitting(id).
  void commit(const BlobId& id);
  // Gives the reservation of `id` back. REQUIRES: admitting(id).
  void abandon(const BlobId& id);

  // Writes `bytes` as the object of `id` through D/tmp/{id}-{g}: prefix directory created when
  // missing and set to 0700 through its descriptor, temporary file created exclusively with mode
  // 0600, written, flushed, renamed into the prefix directory (which the next index write
  // flushes, see commit). Does not index it. What was done before a failure stays.
  // Thread safety: may run without the owner's lock (for an id reserved by this caller).
  std::expected<void, CacheIoError> store_object(const BlobId& id, std::string_view bytes,
                                                 std::uint64_t g) const;

  // The whole object of `id`, read as expected to be `size` bytes long, from a regular file
  // reached without following a link.
  // Thread safety: may run without the owner's lock (for an id pinned by this caller).
  std::expected<std::string, FileError> read_object(const BlobId& id, std::uint64_t size) const;

  // Pins `id` against eviction and returns its size, or returns none when it is not indexed.
  std::optional<std::uint64_t> pin(const BlobId& id);
  // Undoes one pin of `id`.
  void unpin(const BlobId& id);
  // Whether reads of `id` are in progress.
  bool pinned(const BlobId& id) const { return readers_.contains(id); }

 private:
  struct Directories {
    UniqueFd root;  // D
    UniqueFd objects;
    UniqueFd tmp;
    UniqueFd lock;  // D/LOCK, locked
  };

  DiskTier(SegmentCacheConfig config, Directories dirs);

  void insert_entry(const BlobId& id, const CacheEntry& entry);
  void erase_entry(std::map<BlobId, CacheEntry>::iterator it);
  void add_charge(std::uint64_t size);

  SegmentCacheConfig config_;
  Directories dirs_;
  // By id, so that the index file is written in id order without sorting.
  std::map<BlobId, CacheEntry> index_;
  // The same entries by (generation, id): the eviction order.
  std::set<std::pair<std::uint64_t, BlobId>> by_generation_;
  std::unordered_map<BlobId, std::uint64_t, BlobIdHash> readers_;
  // Admissions whose object is being written: their entry-to-be. Charged, not yet indexed.
  std::unordered_map<BlobId, CacheEntry, BlobIdHash> admitting_;
  std::uint64_t next_generation_ = 0;
  // The charges of the indexed entries and of the reservations.
  std::uint64_t used_bytes_ = 0;
  std::uint64_t changes_ = 0;
  std::uint64_t written_changes_ = 0;
  // The prefix directories that received objects since they were last handed to an index write.
  std::set<std::string> unsynced_prefixes_;
};

}  // namespace velsar::store
