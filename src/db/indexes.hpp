// The four index maps of a database view, the operations that maintain them, and the builder
// that makes them from a datom log.
//
// Each map goes from a byte key (see core/datom.hpp) to the shared datom it describes, ordered
// bytewise, with an exact entry count. The History view uses full keys (the three components and
// the transaction suffix), so an assertion and a later retraction of one fact are two entries;
// the other views use short keys (the three components), so each fact has at most one entry per
// map, holding the datom that last asserted it. Eavt and Aevt hold every datom of the view, Avet
// only datoms of covered attributes (avet_covered), Vaet only datoms whose value is a Ref.
//
// Thread safety: an IndexMaps is a plain value of persistent maps (see persistent_map.hpp).
// Once a database value has built one it never changes, and any number of threads read it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/datom.hpp"
#include "core/index.hpp"
#include "core/schema.hpp"
#include "core/value.hpp"
#include "db/datom_ptr.hpp"
#include "db/db_view.hpp"
#include "db/index_key.hpp"
#include "db/persistent_map.hpp"
#include "db/persistent_vector.hpp"

namespace velsar::db {

// The datom log of a database value, in the order applied.
using DatomLog = PersistentVector<DatomPtr>;
using IndexMap = PersistentMap<IndexKey, DatomPtr, KeyLess>;

struct IndexMaps {
  std::array<IndexMap, 4> maps;  // Eavt, Aevt, Avet, Vaet
  bool full_keys = false;        // true for the History view

  const IndexMap& operator[](core::Index i) const { return maps[static_cast<std::size_t>(i)]; }
  IndexMap& operator[](core::Index i) { return maps[static_cast<std::size_t>(i)]; }
};

// True when the schema holds `attribute` and it is indexed or unique. An attribute missing from
// the schema is never covered.
bool avet_covered(const core::Schema& schema, core::EntityId attribute);

// The encoded leading components of a key of `index`: the components in the index's order while
// they are given, stopping at the first one that is not (later ones are ignored). All three
// given: the short key; the first one missing: empty.
std::string key_prefix(core::Index index, std::optional<core::EntityId> entity,
                       std::optional<core::EntityId> attribute,
                       const std::optional<core::Value>& value);

// Inserts `datom` into Eavt and Aevt, into Avet when its attribute is covered by `schema`, into
// Vaet when its value is a Ref; under full keys when `full_keys`, else under short keys. An entry
// with the same key is replaced.
void insert_datom(IndexMaps& maps, const DatomPtr& datom, const core::Schema& schema,
                  bool full_keys);

// Removes the entries whose short keys are those of `datom`'s fact from the maps that
// insert_datom would have put it in; absent keys are ignored.
void remove_fact(IndexMaps& maps, const core::Datom& datom, const core::Schema& schema);

// Builds the index maps that `view_class` selects from `log`:
//   History       every datom of an attribute that is absent from the schema or not no_history,
//                 under full keys;
//   CurrentState  the log replayed under short Eavt keys (an assertion inserts or replaces, a
//                 retraction removes), the other maps derived from the result;
//   StateAsOf t   the same, skipping datoms of transactions after t;
//   ChangesSince t  the current state, keeping only facts whose datom's transaction is after t.
// Costs a sort of the view's keys per map; an ordered log needs no sort for Eavt.
IndexMaps build_indexes(const DatomLog& log, const core::Schema& schema, ViewClass view_class);

}  // namespace velsar::db
