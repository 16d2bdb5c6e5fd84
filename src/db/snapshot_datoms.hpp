// SnapshotDatoms: a run of a snapshot's datoms, in log order, already in the form the datom log
// holds them (one shared immutable object each), together with the transaction instants they
// give. Db::from_current_snapshot builds a value from runs of these without touching a datom
// again, so a loader can make the runs of a big snapshot on several threads at once.
//
// Thread safety: a plain value; distinct objects may be filled on different threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/datom.hpp"
#include "db/indexes.hpp"

namespace velsar::db {

class SnapshotDatoms {
 public:
  SnapshotDatoms() = default;

  // Room for `n` datoms without reallocating.
  void reserve(std::size_t n) { datoms_.reserve(n); }
  // Appends `datom` as the run's next. A tx-instant datom (an added Instant of attribute 50
  // whose entity is its own transaction, a transaction entity id) also notes its instant.
  void push_back(core::Datom datom);

  std::size_t size() const noexcept { return datoms_.size(); }
  bool empty() const noexcept { return datoms_.empty(); }

 private:
  friend class Db;
  std::vector<DatomPtr> datoms_;
  // (transaction number, instant) of the run's tx-instant datoms, in the run's order.
  std::vector<std::pair<std::uint64_t, std::int64_t>> instants_;
};

}  // namespace velsar::db
