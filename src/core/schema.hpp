// Schema and attributes: for each attribute id, the type of its values, its cardinality, its
// uniqueness and the is-component, indexed and no-history flags.
//
// Attribute is a small plain record copied by value. Schema is a plain value without internal
// locking: share it between threads only as a const object. Copying a Schema copies its
// attributes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.hpp"

namespace velsar::core {

enum class Cardinality : std::uint8_t {
  One = 0,
  Many = 1,
};

// An attribute without uniqueness holds no Unique at all (std::nullopt).
enum class Unique : std::uint8_t {
  Identity = 0,
  Value = 1,
};

// One, Many.
std::string_view debug_name(Cardinality c);
// Identity, Value.
std::string_view debug_name(Unique u);

struct Attribute {
  EntityId id = 0;  // the attribute's own entity id; also its key in the schema
  ValueType value_type = ValueType::Bool;
  Cardinality cardinality = Cardinality::One;
  std::optional<Unique> unique;
  bool is_component = false;  // values are component entities
  bool indexed = false;       // AVET entries even when not unique
  bool no_history = false;    // left out of the history view

  friend bool operator==(const Attribute&, const Attribute&) = default;
};

// Attribute { id: EntityId(50), value_type: Instant, cardinality: One, unique: None,
// is_component: false, indexed: true, no_history: false }
std::string debug(const Attribute& a);

class Schema {
 public:
  using const_iterator = std::vector<Attribute>::const_iterator;

  Schema() = default;

  // The attribute stored under `id`, or none.
  std::optional<Attribute> get(EntityId id) const;
  // Pointer form of get for hot paths. The pointer stays valid until the next insert into this
  // schema or its destruction; nullptr when absent.
  const Attribute* find(EntityId id) const;
  // Stores `attr` under attr.id, replacing any attribute stored there. Nothing is checked.
  void insert(const Attribute& attr);

  // The attributes in ascending id order.
  const_iterator begin() const { return attrs_.begin(); }
  const_iterator end() const { return attrs_.end(); }
  std::size_t size() const { return attrs_.size(); }
  bool empty() const { return attrs_.empty(); }

  friend bool operator==(const Schema&, const Schema&) = default;

 private:
  std::vector<Attribute> attrs_;  // sorted by id, ids unique
};

// Schema { attrs: {EntityId(50): Attribute { id: EntityId(50), ... }} }
std::string debug(const Schema& s);

}  // namespace velsar::core
