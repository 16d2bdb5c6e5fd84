// TxInstants: the two-way map between transaction numbers and their instants (milliseconds since
// the Unix epoch).
//
// Both maps are persistent: copying a TxInstants is O(1) and recording an instant in a copy is
// O(log n) and leaves every other copy unchanged. Thread safety as for PersistentMap: distinct
// objects may be used from different threads at once; one object must not be changed while
// another thread uses it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "db/persistent_map.hpp"

namespace velsar::db {

class TxInstants {
 public:
  // Transaction number -> instant.
  using ByT = PersistentMap<std::uint64_t, std::int64_t>;
  // Instant -> the largest transaction number recorded with it. Ordered by descending instant,
  // so the latest instant at or before a time is one lower_bound away.
  using ByInstant = PersistentMap<std::int64_t, std::uint64_t, std::greater<>>;

  TxInstants() = default;

  // Stores `ms` under `t` in by_t, replacing an earlier instant for t; then stores t under ms in
  // by_instant unless ms already maps to a transaction number >= t.
  void record(std::uint64_t t, std::int64_t ms);

  // The instant recorded for t, or none.
  std::optional<std::int64_t> instant_of(std::uint64_t t) const;
  // The transaction number recorded with the greatest instant less than or equal to `ms`; 0 when
  // no instant is at or before `ms`.
  std::uint64_t t_at_or_before(std::int64_t ms) const;

  const ByT& by_t() const { return by_t_; }
  const ByInstant& by_instant() const { return by_instant_; }

 private:
  ByT by_t_;
  ByInstant by_instant_;
};

// TxInstants { by_t: {3: 1000}, by_instant: {1000: 3} }, both maps in ascending key order.
std::string debug(const TxInstants& instants);

}  // namespace velsar::db
