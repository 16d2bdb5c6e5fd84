// Helpers shared by the database-value tests: schemas, datoms, and readable dumps of index maps.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/datom.hpp"
#include "core/schema.hpp"
#include "db/db.hpp"
#include "tests/cpp/support/attributes.hpp"

namespace velsar::db::support {

inline core::Datom add(core::EntityId e, core::EntityId a, core::Value v, std::uint64_t t) {
  return core::Datom{e, a, std::move(v), core::tx_entity_id(t), true};
}
inline core::Datom retract(core::EntityId e, core::EntityId a, core::Value v, std::uint64_t t) {
  return core::Datom{e, a, std::move(v), core::tx_entity_id(t), false};
}

// One map's entries as (key, datom) pairs, in order.
inline std::vector<std::pair<std::string, core::Datom>> entries(const IndexMap& map) {
  std::vector<std::pair<std::string, core::Datom>> out;
  for (auto [k, d] : map) out.emplace_back(std::string(k.view()), *d);
  return out;
}

// The datoms a scan yields.
inline std::vector<core::Datom> collect(DatomsPrefix scan) {
  std::vector<core::Datom> out;
  for (const core::Datom& d : scan) out.push_back(d);
  return out;
}

}  // namespace velsar::db::support
