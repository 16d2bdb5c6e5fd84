// Pattern terms: the five positions of a data pattern compiled once per clause (variables to
// ids, constants resolved against the database) and resolved to a Spec for each row.
//
// Internal to the pattern evaluator. Pure functions of their arguments; the database is read,
// never changed.
#pragma once

#include <optional>
#include <string>

#include "core/value.hpp"
#include "db/db.hpp"
#include "query/eval/exec_ctx.hpp"
#include "query/eval/row.hpp"
#include "query/parse/ast.hpp"
#include "query/pattern/pattern.hpp"
#include "query/query_error.hpp"

namespace velsar::query::patterns {

using core::EntityId;
using core::Value;
using core::ValueType;

// The entity id a bound E or A value names: a Ref, or a Long that is not negative.
inline std::optional<EntityId> known_id(const Spec& s) {
  if (s.kind != Spec::Kind::Bound) return std::nullopt;
  if (s.value.is(ValueType::Ref)) return s.value.as_ref();
  if (s.value.is(ValueType::Long) && s.value.as_long() >= 0) {
    return static_cast<EntityId>(s.value.as_long());
  }
  return std::nullopt;
}

// The value type a V value is coerced to under `attr`, when the schema knows the attribute.
std::optional<ValueType> coercion_for(const db::Db& db, std::optional<EntityId> attr);

// The form in which a bound V value may enter a scan prefix under an attribute of value type
// `type` (none when the schema does not know the attribute): the value brought to that type as
// value_match accepts it (Long n as Instant n, or as Ref n when n >= 0; Instant n and Ref n
// below 2^63 as Long n). None when the type is unknown or the value cannot take it; the value
// then stays out of the prefix and the scan filters by value_match, so that the datoms found
// never depend on which index is read.
std::optional<Value> prefix_value(const Value& v, std::optional<ValueType> type);

// One position of a pattern compiled once per clause: its constant already resolved.
struct CompiledTerm {
  Term::Kind kind = Term::Kind::Blank;
  std::optional<VarId> var;          // Var
  QueryResult<Spec> constant = Spec::never();  // Const
  bool coercible = false;            // Const in V converted by edn_to_value
};

// The compiled form of `t` at `pos`: its variable's id, or its constant resolved (the
// resolution's error kept, to be reported when the term is used).
CompiledTerm compile(const ExecCtx& ctx, const db::Db& db, const Term& t, Position pos);

// The spec of a compiled term for `row`. REQUIRES: a constant's resolution succeeded.
inline Spec resolve_compiled(const CompiledTerm& t, const Row& row, std::optional<ValueType> coerce) {
  switch (t.kind) {
    case Term::Kind::Var: {
      const Value* v = t.var ? row.get(*t.var) : nullptr;
      if (v == nullptr) return Spec::free(t.var);
      return Spec::bound(coerce ? coerce_for_type(*v, *coerce) : *v);
    }
    case Term::Kind::Blank:
      return Spec::free(std::nullopt);
    case Term::Kind::Const:
      if (coerce && t.coercible) return Spec::bound(coerce_for_type(t.constant->value, *coerce));
      return *t.constant;
  }
  return Spec::never();
}

}  // namespace velsar::query::patterns
