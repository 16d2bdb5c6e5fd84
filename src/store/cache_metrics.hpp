// SegmentCacheMetrics: the segment cache's counters and gauges.
//
// 21 atomic unsigned 64-bit values, all 0 at creation. Counters only grow; gauges are set to the
// current value of what they mirror. Nothing in the system reads them; they exist for an
// observer holding a shared reference (the connection settings keep one). Relaxed atomics: each
// value is exact on its own, but a reader may see one value updated before another.
#pragma once

#include <atomic>
#include <cstdint>

namespace velsar::store {

struct SegmentCacheMetrics {
  using Value = std::atomic<std::uint64_t>;

  Value memory_hits{0};
  Value memory_misses{0};
  Value disk_hits{0};
  Value disk_misses{0};
  Value origin_loads{0};
  Value origin_absent{0};
  Value origin_errors{0};
  Value flight_joins{0};
  Value disk_admissions{0};
  Value disk_admissions_skipped{0};
  Value disk_admission_failures{0};
  Value disk_evictions{0};
  Value disk_evicted_bytes{0};
  Value disk_corrupt_discards{0};
  Value disk_used_bytes{0};       // gauge
  Value disk_entry_count{0};      // gauge
  Value memory_used_bytes{0};     // gauge
  Value memory_entry_count{0};    // gauge
  Value memory_hit_bytes{0};
  Value disk_hit_bytes{0};
  Value loaded_bytes{0};

  static void add(Value& v, std::uint64_t n) { v.fetch_add(n, std::memory_order_relaxed); }
  static void set(Value& v, std::uint64_t n) { v.store(n, std::memory_order_relaxed); }
  static std::uint64_t get(const Value& v) { return v.load(std::memory_order_relaxed); }
};

}  // namespace velsar::store
