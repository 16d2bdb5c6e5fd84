// Idents: the two-way map between keywords and entity ids (the names of attributes and other
// entities).
//
// A plain value without internal locking. A database value holds its Idents through a shared
// pointer and never changes it, so concurrent readers of a const Idents are safe.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "core/keyword.hpp"
#include "core/value.hpp"

namespace velsar::core {

class Idents {
 public:
  Idents() = default;

  // Stores `id` under `keyword` and `keyword` under `id`, replacing what was stored under that
  // keyword and under that id. Nothing else is removed: if the keyword was paired with another
  // id, or the id with another keyword, those reverse entries stay.
  void insert(const Keyword& keyword, EntityId id);

  // The id stored under `keyword`, or none.
  std::optional<EntityId> entid(const Keyword& keyword) const;
  // The keyword stored under `id`, or nullptr. The pointer stays valid until this object is
  // changed or destroyed.
  const Keyword* ident(EntityId id) const;

  const std::map<Keyword, EntityId, std::less<>>& by_keyword() const { return by_keyword_; }
  const std::map<EntityId, Keyword>& by_id() const { return by_id_; }

  friend bool operator==(const Idents&, const Idents&) = default;

 private:
  std::map<Keyword, EntityId, std::less<>> by_keyword_;
  std::map<EntityId, Keyword> by_id_;
};

// Idents { by_keyword: {:a/x: EntityId(5)}, by_id: {EntityId(5): :a/x} }
std::string debug(const Idents& idents);

}  // namespace velsar::core
