/*
 * Turns an entity position into an entity id by testing its EDN form and handing it to the
 * matching branch. Numeric forms are only checked for their sign, not for whether the entity
 * exists; keywords and lookup refs are searched for in the given database value.
 */
#include "client/resolve_eid.hpp"

#include <string>

#include "query/values/boundary.hpp"

namespace velsar::client {
namespace {

std::unexpected<ClientError> fail(std::string text) {
  return std::unexpected(ClientError::decode(std::move(text)));
}

// The sign is tested before the cast, so a negative number never becomes an id: 0 passes, -1
// fails.
ClientResult<core::EntityId> non_negative(std::int64_t n) {
  if (n < 0) return fail("negative entity id");
  return static_cast<core::EntityId>(n);
}

ClientResult<core::EntityId> lookup_ref(const db::Db& db, const core::Edn& ref) {
  const core::Edn::Items& items = ref.as_vector();
  if (items.size() != 2) return fail("lookup ref requires [attr value]");
  if (!items[0].is_keyword()) return fail("unknown lookup attribute");
  const auto attribute = db.idents().entid(items[0].as_keyword());
  if (!attribute) return fail("unknown lookup attribute");
  auto value = query::edn_to_value(&db, items[1]);
  if (!value) return fail("bad lookup value");
  // The value must have the attribute's type before the lookup. Without a schema definition it is
  // used as converted.
  if (auto definition = db.schema().get(*attribute)) {
    value = query::coerce_for_type(std::move(*value), definition->value_type);
  }
  if (auto entity = db.lookup(*attribute, *value)) return *entity;
  return fail("lookup ref " + core::to_string(ref) + " did not resolve");
}

}  // namespace

ClientResult<core::EntityId> resolve_eid(const db::Db& db, const core::Edn& position) {
  if (position.is_long()) return non_negative(position.as_long());
  if (position.is_keyword()) {
    if (auto entity = db.idents().entid(position.as_keyword())) return *entity;
    return fail("unknown ident " + core::to_string(position.as_keyword()));
  }
  if (position.is_vector()) return lookup_ref(db, position);
  // Any other tag falls through to the final error.
  if (position.is_tagged() && position.as_tagged().tag == "eid") {
    const core::Edn& inner = position.as_tagged().value;
    if (!inner.is_long()) return fail("#eid requires a long");
    return non_negative(inner.as_long());
  }
  return fail("bad entity position " + core::to_string(position));
}

}  // namespace velsar::client
