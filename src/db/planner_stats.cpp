#include "db/planner_stats.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/datom_key.hpp"
#include "db/indexes.hpp"

namespace velsar::db {

namespace {

std::uint64_t at_least_one(std::uint64_t x) { return x == 0 ? 1 : x; }

}  // namespace

std::uint64_t PlannerStats::estimate(bool entity_bound, std::optional<core::EntityId> attribute,
                                     bool value_bound) const {
  const AttrStats* attr = nullptr;
  if (attribute) {
    auto it = per_attr.find(*attribute);
    if (it != per_attr.end()) attr = &it->second;
  }
  if (attr) {
    if (entity_bound) return at_least_one(attr->count / std::max<std::uint64_t>(attr->distinct_entities, 1));
    if (value_bound) return at_least_one(attr->count / std::max<std::uint64_t>(attr->distinct_values, 1));
    return at_least_one(attr->count);
  }
  if (entity_bound) return at_least_one(total_datoms / std::max<std::uint64_t>(entity_count, 1));
  // An attribute without datoms in the view matches nothing; no attribute matches everything.
  return attribute ? 1 : at_least_one(total_datoms);
}

namespace {

// Counts distinct value encodings. Encodings are self-delimiting, so none is a proper prefix of
// another: two encodings of at most 16 bytes are equal exactly when their zero-padded 16-byte
// forms are, and never equal a longer one. Those short forms are counted as integer pairs, which
// sort much faster than byte strings.
class DistinctValues {
 public:
  void add(std::string_view v) {
    if (v.size() > 16) {
      long_.push_back(v);
      return;
    }
    unsigned char padded[16] = {};
    std::memcpy(padded, v.data(), v.size());
    Short s;
    std::memcpy(&s.hi, padded, 8);
    std::memcpy(&s.lo, padded + 8, 8);
    short_.push_back(s);
  }
  std::uint64_t count() {
    std::sort(short_.begin(), short_.end());
    std::sort(long_.begin(), long_.end());
    return static_cast<std::uint64_t>((std::unique(short_.begin(), short_.end()) - short_.begin()) +
                                      (std::unique(long_.begin(), long_.end()) - long_.begin()));
  }

 private:
  struct Short {
    std::uint64_t hi = 0, lo = 0;
    friend auto operator<=>(const Short&, const Short&) = default;
  };
  std::vector<Short> short_;
  std::vector<std::string_view> long_;  // views into the map's keys, which outlive the build
};

}  // namespace

PlannerStats PlannerStats::build(const IndexMaps& maps) {
  // Everything is read from the Eavt keys: entity, attribute and the value's encoding, which is
  // equal for two values exactly when the values are equal. Keys come in (e, a, v) order, so an
  // entity is new exactly when it differs from the previous key's.
  struct Acc {
    AttrStats stats;
    core::EntityId last_entity = 0;
    DistinctValues values;
  };
  const core::KeyLayout layout = core::KeyLayout::of(core::Index::Eavt, maps.full_keys);
  std::unordered_map<core::EntityId, Acc> acc;
  PlannerStats out;
  core::EntityId last_entity = 0;
  core::EntityId last_attr = 0;
  Acc* current = nullptr;
  for (auto it = maps[core::Index::Eavt].begin(); it != maps[core::Index::Eavt].end(); ++it) {
    std::string_view key = it.key().view();
    core::EntityId e = layout.entity(key);
    core::EntityId a = layout.attribute(key);
    std::string_view v = layout.value(key);
    if (out.total_datoms == 0 || e != last_entity) ++out.entity_count;
    if (current == nullptr || a != last_attr) current = &acc[a];
    if (current->stats.count == 0 || current->last_entity != e) ++current->stats.distinct_entities;
    ++current->stats.count;
    current->last_entity = e;
    current->values.add(v);
    ++out.total_datoms;
    last_entity = e;
    last_attr = a;
  }
  for (auto& [attr, a] : acc) {
    a.stats.distinct_values = a.values.count();
    out.per_attr.emplace(attr, a.stats);
  }
  return out;
}

std::string debug(const AttrStats& s) {
  return "AttrStats { count: " + std::to_string(s.count) +
         ", distinct_values: " + std::to_string(s.distinct_values) +
         ", distinct_entities: " + std::to_string(s.distinct_entities) + " }";
}

std::string debug(const PlannerStats& s) {
  std::string out = "PlannerStats { per_attr: {";
  bool first = true;
  for (const auto& [attr, stats] : s.per_attr) {
    if (!first) out += ", ";
    first = false;
    out += core::debug_entity_id(attr);
    out += ": ";
    out += debug(stats);
  }
  out += "}, total_datoms: " + std::to_string(s.total_datoms) +
         ", entity_count: " + std::to_string(s.entity_count) + " }";
  return out;
}

}  // namespace velsar::db
