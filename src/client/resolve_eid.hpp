// resolve_eid: the entity an entity position names in one database value.
//
// Four forms are accepted: a non-negative long (that entity id); a keyword (the entity whose
// ident it is); a lookup ref [attribute value] with the attribute an ident keyword (the entity
// holding that value; a long is first brought to the attribute's value type); #eid with a
// non-negative long (that entity id). Every failure is ClientError::Decode with one of:
// "negative entity id", "unknown ident {}", "lookup ref requires [attr value]", "unknown lookup
// attribute", "bad lookup value", "lookup ref {} did not resolve", "#eid requires a long",
// "bad entity position {}" (placeholders hold printed EDN).
//
// Pure: only reads the value; safe from any thread.
#pragma once

#include "client/client_error.hpp"
#include "core/datom.hpp"
#include "core/edn.hpp"
#include "db/db.hpp"

namespace velsar::client {

ClientResult<core::EntityId> resolve_eid(const db::Db& db, const core::Edn& position);

}  // namespace velsar::client
