// The stand-in transactor's reading of transaction data: a vector of EDN forms turned into the
// datoms of one transaction against the database value before it.
//
// Forms, applied together as one change:
//   [:db/add e a v], [:db/retract e a v]  e: an entity id (Long or #eid), a string tempid, a
//       lookup ref [attr value] on a unique attribute, or an ident keyword; a: an attribute
//       keyword (or its id); v: a value of the attribute's type, for a ref attribute anything
//       that names an entity as e does;
//   {:db/id e, attr value, ...}  an entity map; without :db/id the map is a new entity; a
//       collection gives the several values of a cardinality-many attribute;
//   attribute definitions: entity maps with :db/ident, :db/valueType, :db/cardinality and
//       optionally :db/unique, :db/isComponent, :db/index, :db/noHistory.
// A tempid, or a map without :db/id, that asserts a unique-identity value some entity already
// holds names that entity (so transacting a definition again changes nothing). Other tempids get
// new entity ids in order of first appearance. A cardinality-one assertion retracts the value it
// replaces; asserting what holds already, or retracting what does not hold, adds nothing. The
// datoms are the net change (retractions before assertions, entity by entity in order of first
// mention), followed by the transaction's instant datom.
//
// Values travel as the binding writes them: instants as #inst milliseconds, UUIDs as #uuid
// 32-hex-digit text, bytes as #bytes hex text, entity ids as plain Longs or #eid Longs.
//
// Plain functions; `before` is only read. Safe to call from any thread on distinct arguments.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include "core/datom.hpp"
#include "core/edn.hpp"
#include "db/db.hpp"

namespace velsar::standin {

// Built-in attributes that define attributes, with their idents.
inline constexpr core::EntityId kIdentAttr = 10;        // :db/ident, Keyword, unique identity
inline constexpr core::EntityId kValueTypeAttr = 40;    // :db/valueType, Ref
inline constexpr core::EntityId kCardinalityAttr = 41;  // :db/cardinality, Ref
inline constexpr core::EntityId kUniqueAttr = 42;       // :db/unique, Ref
inline constexpr core::EntityId kIsComponentAttr = 43;  // :db/isComponent, Bool
inline constexpr core::EntityId kIndexAttr = 44;        // :db/index, Bool
inline constexpr core::EntityId kNoHistoryAttr = 45;    // :db/noHistory, Bool
// The enumerated entities those refer to: :db.type/boolean ... :db.type/ref are
// kValueTypeBase + the ValueType number; then the cardinalities and uniqueness kinds.
inline constexpr core::EntityId kValueTypeBase = 20;
inline constexpr core::EntityId kCardinalityOne = 30;
inline constexpr core::EntityId kCardinalityMany = 31;
inline constexpr core::EntityId kUniqueIdentity = 32;
inline constexpr core::EntityId kUniqueValue = 33;
// Entities below this id are built in and cannot be changed; new entities are numbered from it.
inline constexpr core::EntityId kFirstUserEntity = 1000;

// The database a stand-in transactor starts from: basis 0, no datoms, the built-in attributes
// above (and :db/txInstant) in its schema and their idents and those of the enumerated entities.
db::Db bootstrap_db();

struct TxOutcome {
  db::Db db_after;  // basis t, with the datoms applied
  std::vector<core::Datom> datoms = {};  // as applied; the transaction's instant datom last
  std::map<std::string, core::EntityId> tempids = {};  // each string tempid and its entity id
  bool naming_changed = false;  // the schema or the idents differ from those before
};

// Interprets `tx_data`, a Vector (or List) of forms, as transaction before.basis_t() + 1 at
// `instant` (milliseconds since the Unix epoch). New entity ids are taken from
// `next_entity_id` upward, which is advanced past them on success only. A refusal is a message
// naming the form at fault; nothing is changed then.
// REQUIRES: `before` descends from bootstrap_db(); next_entity_id >= kFirstUserEntity and above
// every entity id in use.
std::expected<TxOutcome, std::string> interpret_transaction(const db::Db& before,
                                                            const core::Edn& tx_data,
                                                            std::int64_t instant,
                                                            core::EntityId& next_entity_id);

}  // namespace velsar::standin
