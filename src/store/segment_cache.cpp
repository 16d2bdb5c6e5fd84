#include "store/segment_cache.hpp"

#include <cerrno>
#include <chrono>
#include <exception>
#include <string>

#include "runtime/async_lock.hpp"
#include "runtime/runtime.hpp"
#include "store/cache_warning.hpp"
#include "store/digest.hpp"

namespace velsar::store {

namespace {

using M = SegmentCacheMetrics;

// How long changes to the disk index gather before they are written together.
constexpr std::chrono::seconds kIndexWriteInterval{1};
// How many index lines an index write takes while it holds the disk lock.
constexpr std::size_t kIndexLinesPerLock = 1024;

}  // namespace

// One origin load in progress, shared by the requests that wait on it; the table holds it weakly.
struct SegmentCache::Flight {
  struct Outcome {
    bool missing = false;
    core::SharedBytes bytes;  // when !missing
  };
  std::mutex outcome_mu;
  std::optional<Outcome> outcome;
  runtime::AsyncLock gate;
};

SegmentCache::SegmentCache(std::unique_ptr<DiskTier> disk, std::uint64_t memory_capacity)
    : metrics_(std::make_shared<SegmentCacheMetrics>()),
      memory_capacity_(memory_capacity),
      disk_(std::move(disk)),
      index_writes_(kIndexWriteInterval, [this] { flush_index(); }) {}

// The background writes stop first; the disk tier then writes the index once more as it goes.
SegmentCache::~SegmentCache() { index_writes_.stop(); }

std::expected<std::unique_ptr<SegmentCache>, CacheIoError> SegmentCache::open(
    SegmentCacheConfig config) {
  if (config.capacity_bytes == 0) {
    return std::unexpected(CacheIoError::custom(CacheIoError::Kind::InvalidInput,
                                                "cache capacity must be non-zero"));
  }
  if (config.capacity_bytes < config.memory_bytes) {
    return std::unexpected(CacheIoError::custom(CacheIoError::Kind::InvalidInput,
                                                "memory cache exceeds total capacity"));
  }
  const std::uint64_t memory_bytes = config.memory_bytes;
  auto disk = DiskTier::open(std::move(config));
  if (!disk) return std::unexpected(disk.error());
  std::unique_ptr<SegmentCache> cache(new SegmentCache(std::move(*disk), memory_bytes));
  {
    std::lock_guard lock(cache->disk_mu_);
    cache->set_disk_gauges();
  }
  return cache;
}

void SegmentCache::set_disk_gauges() {
  M::set(metrics_->disk_used_bytes, disk_->used_bytes());
  M::set(metrics_->disk_entry_count, disk_->entry_count());
}

void SegmentCache::set_memory_gauges() {
  M::set(metrics_->memory_used_bytes, memory_.used_bytes());
  M::set(metrics_->memory_entry_count, memory_.entry_count());
}

std::optional<core::SharedBytes> SegmentCache::memory_get(const BlobId& id) {
  return memory_lookup(id, true);
}

std::optional<core::SharedBytes> SegmentCache::memory_lookup(const BlobId& id, bool count_miss) {
  std::lock_guard lock(memory_mu_);
  std::optional<core::SharedBytes> hit = memory_.get(id);
  if (!hit) {
    if (count_miss) M::add(metrics_->memory_misses, 1);
    return std::nullopt;
  }
  M::add(metrics_->memory_hits, 1);
  M::add(metrics_->memory_hit_bytes, hit->size());
  return hit;
}

void SegmentCache::memory_insert(const BlobId& id, core::SharedBytes bytes) {
  if (memory_capacity_ == 0 || bytes.size() > memory_capacity_) return;
  std::lock_guard lock(memory_mu_);
  memory_.insert(id, std::move(bytes), memory_capacity_);
  set_memory_gauges();
}

void SegmentCache::record_evictions(const EvictedEntries& evicted) {
  std::uint64_t bytes = 0;
  for (const auto& [id, size] : evicted) {
    {
      std::lock_guard lock(memory_mu_);
      if (memory_.remove(id)) set_memory_gauges();
    }
    bytes += size;
  }
  M::add(metrics_->disk_evictions, evicted.size());
  M::add(metrics_->disk_evicted_bytes, bytes);
}

void SegmentCache::disk_admit(const BlobId& id, std::string_view bytes) {
  std::unique_lock lock(disk_mu_);
  if (!disk_) return;
  const std::uint64_t n = bytes.size();
  const std::uint64_t cost = disk_charge(n);
  const std::uint64_t capacity = disk_->config().capacity_bytes;
  if (cost > capacity) {
    M::add(metrics_->disk_admissions_skipped, 1);
    return;
  }
  if (disk_->find(id) || disk_->admitting(id)) {
    // Already cached (or about to be): the bytes are not written again.
    disk_->set_generation(id, disk_->take_generation());
    M::add(metrics_->disk_admissions, 1);
    set_disk_gauges();
    lock.unlock();
    index_writes_.request();
    return;
  }
  EvictedEntries evicted;
  auto made = disk_->evict_to_limit(capacity - cost, evicted);
  record_evictions(evicted);
  if (!made) {
    set_disk_gauges();
    M::add(metrics_->disk_admission_failures, 1);
    warn_segment_cache("segment cache could not make admission space", made.error(), &id);
    lock.unlock();
    if (!evicted.empty()) index_writes_.request();
    return;
  }
  const std::uint64_t g = disk_->take_generation();
  disk_->reserve(id, n, g);
  set_disk_gauges();
  lock.unlock();
  // The reservation keeps the room made above and keeps other admissions of `id` from writing the
  // same object, so the write needs no lock.
  std::expected<void, CacheIoError> stored = disk_->store_object(id, bytes, g);
  lock.lock();
  if (stored) {
    disk_->commit(id);
    M::add(metrics_->disk_admissions, 1);
  } else {
    disk_->abandon(id);
    M::add(metrics_->disk_admission_failures, 1);
    warn_segment_cache("segment cache admission failed", stored.error(), &id);
  }
  set_disk_gauges();
  lock.unlock();
  index_writes_.request();
}

void SegmentCache::flush_index() {
  std::lock_guard writing(index_write_mu_);
  std::optional<DiskTier::IndexWrite> write;
  {
    std::lock_guard lock(disk_mu_);
    if (!disk_ || disk_->changes() == disk_->written_changes()) return;
    write = disk_->begin_index_write();
  }
  // The text is taken a slice of entries at a time, so that admissions and hits wait for one
  // slice at most, not for the whole index.
  for (std::optional<BlobId> after;;) {
    std::lock_guard lock(disk_mu_);
    after = disk_->append_index_lines(*write, after, kIndexLinesPerLock);
    if (!after) {
      disk_->take_unsynced_prefixes(*write);
      break;
    }
  }
  // disk_ is fixed for the cache's lifetime, and the index-write lock keeps writes apart. The
  // directory flushes and the file write run here, without the disk lock.
  std::expected<void, CacheIoError> written = disk_->write_index(*write);
  {
    std::lock_guard lock(disk_mu_);
    disk_->end_index_write(std::move(*write), written.has_value());
  }
  if (!written) warn_segment_cache("segment cache could not write its index", written.error());
}

asio::awaitable<std::optional<core::SharedBytes>> SegmentCache::disk_get(BlobId id) {
  std::uint64_t size = 0;
  {
    std::lock_guard lock(disk_mu_);
    if (!disk_) co_return std::nullopt;
    std::optional<std::uint64_t> pinned = disk_->pin(id);
    if (!pinned) {
      M::add(metrics_->disk_misses, 1);
      co_return std::nullopt;
    }
    size = *pinned;
  }
  // Undoes the pin should the task be cancelled before the read completes.
  struct Pin {
    SegmentCache* cache;
    const BlobId* id;
    bool held = true;
    ~Pin() {
      if (!held) return;
      std::lock_guard lock(cache->disk_mu_);
      cache->disk_->unpin(*id);
    }
  } pin{this, &id};

  // The read either gives verified bytes or tells why it cannot; a failure of the task itself
  // (an allocation) is such a failure too. Verifying here keeps hashing outside the disk lock.
  // The pin keeps the object from being evicted meanwhile.
  auto read = [tier = disk_.get(), size, &id]() -> std::optional<core::SharedBytes> {
    try {
      std::expected<std::string, FileError> got = tier->read_object(id, size);
      if (!got || got->size() != size || !digest_matches(id, *got)) return std::nullopt;
      return core::SharedBytes(*got);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  std::optional<core::SharedBytes> verified = co_await runtime::run_blocking(std::move(read));

  if (verified) {
    {
      std::lock_guard lock(disk_mu_);
      pin.held = false;
      disk_->unpin(id);
      // An entry discarded meanwhile by a concurrent read keeps no generation to refresh; the
      // verified bytes still serve this read.
      if (disk_->find(id)) disk_->set_generation(id, disk_->take_generation());
      M::add(metrics_->disk_hits, 1);
      M::add(metrics_->disk_hit_bytes, size);
    }
    index_writes_.request();
    co_return verified;
  }
  // Deleting the object is file work too, so it runs on the blocking pool as well.
  auto discard = [this, &id, &pin] {
    std::lock_guard lock(disk_mu_);
    pin.held = false;
    disk_->unpin(id);
    if (auto removed = disk_->remove_corrupt(id); !removed) {
      warn_segment_cache("segment cache could not discard corrupt entry", removed.error(), &id);
    }
    M::add(metrics_->disk_misses, 1);
    M::add(metrics_->disk_corrupt_discards, 1);
    set_disk_gauges();
  };
  co_await runtime::run_blocking(std::move(discard));
  index_writes_.request();
  co_return std::nullopt;
}

asio::awaitable<CachedRead> SegmentCache::get_or_load(BlobId id, const SegmentReader& reader) {
  if (std::optional<core::SharedBytes> hit = memory_get(id)) co_return std::move(hit);
  if (std::optional<core::SharedBytes> hit = co_await disk_get(id)) {
    memory_insert(id, *hit);
    co_return std::move(hit);
  }

  std::shared_ptr<Flight> flight;
  bool joiner = false;
  {
    std::lock_guard lock(flights_mu_);
    std::erase_if(flights_, [](const auto& item) { return item.second.expired(); });
    auto it = flights_.find(id);
    if (it != flights_.end()) flight = it->second.lock();
    if (flight) {
      joiner = true;
    } else {
      flight = std::make_shared<Flight>();
      flights_.insert_or_assign(id, flight);
    }
  }
  if (joiner) M::add(metrics_->flight_joins, 1);

  std::optional<runtime::AsyncLock::Guard> gate = co_await flight->gate.acquire();
  if (!gate) {
    co_return std::unexpected(StoreError::blocking_task("segment load was cancelled"));
  }
  if (!joiner) {
    // A load of the same id may have finished after this request missed both tiers and before
    // it looked for a flight (that flight is gone, so this request created a new one). Looking
    // again, without counting a second miss, keeps that from reading the origin twice.
    if (std::optional<core::SharedBytes> hit = memory_lookup(id, false)) co_return std::move(hit);
    if (disk_indexed(id)) {
      if (std::optional<core::SharedBytes> hit = co_await disk_get(id)) {
        memory_insert(id, *hit);
        co_return std::move(hit);
      }
    }
  }
  if (joiner) {
    std::optional<Flight::Outcome> outcome;
    {
      std::lock_guard lock(flight->outcome_mu);
      outcome = flight->outcome;
    }
    if (outcome) {
      if (outcome->missing) co_return std::optional<core::SharedBytes>();
      M::add(metrics_->loaded_bytes, outcome->bytes.size());
      co_return std::optional<core::SharedBytes>(std::move(outcome->bytes));
    }
    if (std::optional<core::SharedBytes> hit = memory_get(id)) co_return std::move(hit);
    if (std::optional<core::SharedBytes> hit = co_await disk_get(id)) co_return std::move(hit);
  }
  co_return co_await load(id, reader, *flight);
}

asio::awaitable<CachedRead> SegmentCache::load(const BlobId& id, const SegmentReader& reader,
                                               Flight& flight) {
  ReadResult read = co_await reader.read_segment(id);
  if (!read) {
    M::add(metrics_->origin_errors, 1);
    co_return std::unexpected(std::move(read.error()));
  }
  if (!*read) {
    M::add(metrics_->origin_absent, 1);
    std::lock_guard lock(flight.outcome_mu);
    flight.outcome = Flight::Outcome{true, {}};
    co_return std::optional<core::SharedBytes>();
  }
  M::add(metrics_->origin_loads, 1);
  const std::string& bytes = **read;
  if (!digest_matches(id, bytes)) co_return std::unexpected(StoreError::digest_mismatch(id));
  M::add(metrics_->loaded_bytes, bytes.size());
  core::SharedBytes shared(bytes);
  read->reset();
  // The admission writes and flushes the object: file work, so it runs on the blocking pool.
  auto admit = [this, &id, &shared] { disk_admit(id, shared.view()); };
  co_await runtime::run_blocking(std::move(admit));
  memory_insert(id, shared);
  {
    std::lock_guard lock(flight.outcome_mu);
    flight.outcome = Flight::Outcome{false, shared};
  }
  co_return std::optional<core::SharedBytes>(std::move(shared));
}

std::vector<std::pair<BlobId, CacheEntry>> SegmentCache::disk_entries() const {
  std::lock_guard lock(disk_mu_);
  if (!disk_) return {};
  return disk_->entries();
}

bool SegmentCache::disk_indexed(const BlobId& id) const {
  std::lock_guard lock(disk_mu_);
  return disk_ && disk_->find(id).has_value();
}

bool SegmentCache::disk_pinned(const BlobId& id) const {
  std::lock_guard lock(disk_mu_);
  return disk_ && disk_->pinned(id);
}

std::vector<BlobId> SegmentCache::memory_ids() const {
  std::lock_guard lock(memory_mu_);
  const std::list<BlobId>& order = memory_.use_order();
  return {order.begin(), order.end()};
}

}  // namespace velsar::store
