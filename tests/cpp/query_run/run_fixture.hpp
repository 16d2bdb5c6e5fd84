// Builders shared by the aggregate, pull and query-run tests: a way to make a database value from
// a few attributes and datoms, beside the shared Edn builders.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/datom.hpp"
#include "core/edn.hpp"
#include "core/keyword.hpp"
#include "core/schema.hpp"
#include "core/value.hpp"
#include "db/db.hpp"
#include "core/idents.hpp"
#include "tests/cpp/support/attributes.hpp"
#include "tests/cpp/support/edn_builders.hpp"

namespace velsar::query::support {

using namespace velsar::test;
using core::Edn;
using core::Value;

inline std::string printed(const Edn& e) { return core::to_string(e); }

// An attribute: id, ident text (namespace/name), value type and flags.
struct AttrDef {
  core::EntityId id;
  const char* ident;  // nullptr: no ident
  core::ValueType type;
  bool many = false;
  bool component = false;
  bool indexed = false;
  bool in_schema = true;  // false: only the ident exists
};

inline core::Datom fact(core::EntityId e, core::EntityId a, Value v, std::uint64_t t = 1,
                        bool added = true) {
  return core::Datom{e, a, std::move(v), core::tx_entity_id(t), added};
}

// A database of `attrs` and `datoms` at basis `basis_t`; `keywords` are interned in order.
inline std::shared_ptr<const db::Db> make_db(const std::vector<AttrDef>& attrs,
                                             std::vector<core::Datom> datoms,
                                             std::vector<std::string> keywords = {},
                                             std::uint64_t basis_t = 1) {
  core::Schema schema;
  core::Idents idents;
  for (const AttrDef& d : attrs) {
    if (d.in_schema) {
      schema.insert(attribute(
          d.id, d.type,
          {.cardinality = d.many ? core::Cardinality::Many : core::Cardinality::One,
           .component = d.component,
           .indexed = d.indexed}));
    }
    if (d.ident != nullptr) idents.insert(core::Keyword::parse(d.ident), d.id);
  }
  core::KeywordInterner interner;
  for (const std::string& k : keywords) interner.intern(core::Keyword::parse(k));
  return std::make_shared<const db::Db>(db::Db::from_current_snapshot(
      basis_t, std::move(schema), std::move(idents), std::move(interner), std::move(datoms)));
}

}  // namespace velsar::query::support
