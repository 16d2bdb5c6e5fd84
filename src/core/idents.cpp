/*
 * Keeps two ordered maps, one per direction, which insert writes together; each lookup reads just
 * one of them and does not check that the other agrees.
 */
#include "core/idents.hpp"

namespace velsar::core {

// Inserting :a with 1 and then with 2 leaves :a giving 2, while 1 and 2 both give :a.
void Idents::insert(const Keyword& keyword, EntityId id) {
  by_id_.insert_or_assign(id, keyword);
  by_keyword_.insert_or_assign(keyword, id);
}

std::optional<EntityId> Idents::entid(const Keyword& keyword) const {
  auto it = by_keyword_.find(keyword);
  if (it == by_keyword_.end()) return std::nullopt;
  return it->second;
}

const Keyword* Idents::ident(EntityId id) const {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : &it->second;
}

std::string debug(const Idents& idents) {
  std::string out = "Idents { by_keyword: {";
  bool first = true;
  for (const auto& [k, id] : idents.by_keyword()) {
    if (!first) out += ", ";
    first = false;
    core::append_printed(out, k);
    out += ": ";
    out += core::debug_entity_id(id);
  }
  out += "}, by_id: {";
  // Reset so that the second list starts without a comma.
  first = true;
  for (const auto& [id, k] : idents.by_id()) {
    if (!first) out += ", ";
    first = false;
    out += core::debug_entity_id(id);
    out += ": ";
    core::append_printed(out, k);
  }
  out += "} }";
  return out;
}

}  // namespace velsar::core
