/*
 * Looks attributes up by binary search in a vector sorted by id, and renders schemas as debug
 * text. get copies what find points at, while insert keeps the ascending, duplicate-free order
 * that find relies on. The text of a schema joins the texts of its attributes in that same order.
 */
#include "core/schema.hpp"

#include <algorithm>

#include "core/format.hpp"

namespace velsar::core {

std::string_view debug_name(Cardinality c) {
  return c == Cardinality::One ? "One" : c == Cardinality::Many ? "Many" : "?";
}

std::string_view debug_name(Unique u) {
  return u == Unique::Identity ? "Identity" : u == Unique::Value ? "Value" : "?";
}

std::string debug(const Attribute& a) {
  std::string unique = "None";
  if (a.unique) unique = "Some(" + std::string(debug_name(*a.unique)) + ")";
  return DebugStruct("Attribute")
      .field("id", debug_entity_id(a.id))
      .field("value_type", type_name(a.value_type))
      .field("cardinality", debug_name(a.cardinality))
      .field("unique", unique)
      .field("is_component", a.is_component)
      .field("indexed", a.indexed)
      .field("no_history", a.no_history)
      .finish();
}

namespace {

bool id_less(const Attribute& a, EntityId id) { return a.id < id; }

}  // namespace

const Attribute* Schema::find(EntityId id) const {
  // lower_bound stops at the first id not below the wanted one, so the match must still be
  // checked: with ids 10 and 30, a search for 20 lands on 30 and yields nullptr.
  auto it = std::lower_bound(attrs_.begin(), attrs_.end(), id, id_less);
  return it != attrs_.end() && it->id == id ? &*it : nullptr;
}

std::optional<Attribute> Schema::get(EntityId id) const {
  if (const Attribute* a = find(id)) return *a;
  return std::nullopt;
}

void Schema::insert(const Attribute& attr) {
  // Schemas usually arrive in ascending id order: appending is the common case.
  if (attrs_.empty() || attrs_.back().id < attr.id) {
    attrs_.push_back(attr);
    return;
  }
  auto it = std::lower_bound(attrs_.begin(), attrs_.end(), attr.id, id_less);
  if (it != attrs_.end() && it->id == attr.id) {
    *it = attr;
  } else {
    // Placing the attribute before the first larger id keeps the vector sorted, at the cost of
    // shifting every later attribute.
    attrs_.insert(it, attr);
  }
}

std::string debug(const Schema& s) {
  std::string out = "Schema { attrs: {";
  bool first = true;
  for (const Attribute& a : s) {
    if (!first) out += ", ";
    first = false;
    out += debug_entity_id(a.id);
    out += ": ";
    out += debug(a);
  }
  out += "} }";
  return out;
}

}  // namespace velsar::core
