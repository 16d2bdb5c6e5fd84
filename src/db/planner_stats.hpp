// PlannerStats: the counts that the clause planner uses to order data patterns and that the
// client interfaces report as a database's size, gathered once per view from the view's Eavt
// index.
//
// A plain immutable value once built; a database value keeps its statistics in a shared
// once-filled cache (see Db::planner_stats), so concurrent readers share them without locking.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/value.hpp"

namespace velsar::db {

class IndexMaps;

struct AttrStats {
  std::uint64_t count = 0;              // Eavt entries of the view with this attribute
  std::uint64_t distinct_values = 0;    // distinct values among them
  std::uint64_t distinct_entities = 0;  // distinct entities among them

  friend bool operator==(const AttrStats&, const AttrStats&) = default;
};

struct PlannerStats {
  // One entry for each attribute with at least one datom in the view.
  std::map<core::EntityId, AttrStats> per_attr;
  std::uint64_t total_datoms = 0;  // entries of the view's Eavt index
  std::uint64_t entity_count = 0;  // distinct entities among them

  // The estimated number of datoms that a data pattern matches; at least 1. `entity_bound` and
  // `value_bound` say whether the pattern fixes the entity or the value; `attribute` is the
  // pattern's attribute when it is a constant. When the entity is bound the value flag plays no
  // part.
  std::uint64_t estimate(bool entity_bound, std::optional<core::EntityId> attribute,
                         bool value_bound) const;

  // Counts the entries of `maps`' Eavt index: one pass in key order.
  static PlannerStats build(const IndexMaps& maps);

  friend bool operator==(const PlannerStats&, const PlannerStats&) = default;
};

// AttrStats { count: 3, distinct_values: 2, distinct_entities: 3 }
std::string debug(const AttrStats& s);
// PlannerStats { per_attr: {EntityId(10): AttrStats { ... }}, total_datoms: 3, entity_count: 3 }
std::string debug(const PlannerStats& s);

}  // namespace velsar::db
