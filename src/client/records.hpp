// The records a DbBackend returns: a query's answer with its shape code, one datom row of a
// scan, and the summary counts of a view. Plain values; safe to copy between threads.
#pragma once

#include <cstdint>

#include "core/datom.hpp"
#include "core/edn.hpp"

namespace velsar::client {

// The kind of a query's find spec, returned beside its result: a relation or
// collection result is a Vector, a tuple or scalar result a single value.
enum class ShapeCode : std::uint8_t { Relation = 0, Collection = 1, Tuple = 2, Scalar = 3 };

struct QueryOutput {
  core::Edn result;
  ShapeCode shape = ShapeCode::Relation;
};

// One datom as a scan returns it; v in the form the backend gives it.
struct DatomRow {
  core::EntityId e = 0;
  core::EntityId a = 0;
  core::Edn v;
  std::uint64_t tx = 0;
  bool added = true;

  friend bool operator==(const DatomRow&, const DatomRow&) = default;
};

struct StatsReport {
  // The basis of the database value read; a view does not change it.
  std::uint64_t basis_t = 0;
  std::uint64_t datom_count = 0;
  std::uint64_t entity_count = 0;
  std::uint64_t attribute_count = 0;

  friend bool operator==(const StatsReport&, const StatsReport&) = default;
};

}  // namespace velsar::client
