// The schema attribute builder shared by the test suites: the id and value type, and the other
// fields by name where a test needs them, e.g.
//   attribute(10, ValueType::Str, {.unique = Unique::Identity, .indexed = true})
#pragma once

#include <optional>

#include "core/schema.hpp"

namespace velsar::test {

// The fields of an attribute beside its id and value type; the defaults are the schema's.
struct AttributeFlags {
  core::Cardinality cardinality = core::Cardinality::One;
  std::optional<core::Unique> unique = std::nullopt;
  bool component = false;
  bool indexed = false;
  bool no_history = false;
};

inline core::Attribute attribute(core::EntityId id, core::ValueType type,
                                 const AttributeFlags& flags = {}) {
  return core::Attribute{id,           type,          flags.cardinality, flags.unique,
                         flags.component, flags.indexed, flags.no_history};
}

}  // namespace velsar::test
