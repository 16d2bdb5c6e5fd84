/*
 * Resolves the terms of a data pattern ahead of the row loop: variables become ids and constants
 * become Specs, leaving resolve_compiled only cheap work per row. compile looks at the term and
 * sends a V constant to value_const, which also records whether it may be coerced later, and other
 * constants to const_spec. Both rely on entity_const for entities, whose result has three
 * outcomes: an error, no entity, or an id. No entity turns into Spec::never, while an error is
 * stored in the compiled term.
 */
#include "query/pattern/pattern_terms.hpp"

#include <cstdint>
#include <utility>

#include "query/functions/function_clause.hpp"

namespace velsar::query::patterns {

// The value type a V value is coerced to under `attr`, when the schema knows the attribute.
std::optional<ValueType> coercion_for(const db::Db& db, std::optional<EntityId> attr) {
  if (!attr) return std::nullopt;
  const core::Attribute* a = db.schema().find(*attr);
  if (a == nullptr) return std::nullopt;
  return a->value_type;
}

std::optional<Value> prefix_value(const Value& v, std::optional<ValueType> type) {
  if (!type) return std::nullopt;
  if (v.is(*type)) return v;
  switch (*type) {
    case ValueType::Long:
      if (v.is(ValueType::Instant)) return Value::of_long(v.as_instant());
      // Ids above 2^63-1 have no Long counterpart; the cast would turn 2^63 into a negative
      // number, so they give none.
      if (v.is(ValueType::Ref) && v.as_ref() <= static_cast<EntityId>(INT64_MAX)) {
        return Value::of_long(static_cast<std::int64_t>(v.as_ref()));
      }
      return std::nullopt;
    case ValueType::Instant:
      if (v.is(ValueType::Long)) return Value::of_instant(v.as_long());
      return std::nullopt;
    case ValueType::Ref:
      // A negative Long must be refused: -1 would become entity 2^64-1.
      if (v.is(ValueType::Long) && v.as_long() >= 0) {
        return Value::of_ref(static_cast<EntityId>(v.as_long()));
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

namespace {

// A non-negative Long, or #eid with one: an attribute id taken as written.
std::optional<EntityId> attr_number(const core::Edn& c) {
  if (c.is_long() && c.as_long() >= 0) return static_cast<EntityId>(c.as_long());
  if (c.is_tagged() && c.as_tagged().tag == "eid" && c.as_tagged().value.is_long() &&
      c.as_tagged().value.as_long() >= 0) {
    return static_cast<EntityId>(c.as_tagged().value.as_long());
  }
  return std::nullopt;
}

QueryResult<Spec> entity_spec(const db::Db& db, const core::Edn& c) {
  auto id = entity_const(db, c);
  if (!id) return std::unexpected(std::move(id.error()));
  // The outer result was checked above; the inner optional tells an entity that resolved from one
  // that does not exist.
  return *id ? Spec::bound(Value::of_ref(**id)) : Spec::never();
}

QueryResult<Spec> attr_spec(const db::Db& db, const core::Edn& c) {
  // A number is bound as it stands, without asking the schema about it. A keyword must resolve or
  // the clause gets an error, and any other form matches nothing.
  if (auto n = attr_number(c)) return Spec::bound(Value::of_ref(*n));
  if (c.is_keyword()) {
    if (auto id = db.idents().entid(c.as_keyword())) return Spec::bound(Value::of_ref(*id));
    return std::unexpected(QueryError::unknown_ident(c.as_keyword()));
  }
  return Spec::never();
}

// A V constant before coercion: a converted value (coerced per known attribute), an entity
// (never coerced), or Never.
struct ValueConst {
  Spec spec;
  bool coercible = false;
};

QueryResult<ValueConst> value_const(const db::Db& db, const core::Edn& c) {
  // Conversion is tried first, so a form edn_to_value accepts is never read as an entity. Only
  // what it declines reaches entity_spec.
  if (auto v = edn_to_value(&db, c)) return ValueConst{Spec::bound(std::move(*v)), true};
  auto s = entity_spec(db, c);
  if (!s) return std::unexpected(std::move(s.error()));
  return ValueConst{std::move(*s), false};
}

QueryResult<Spec> const_spec(const db::Db& db, const core::Edn& c, Position pos) {
  switch (pos) {
    case Position::A:
      return attr_spec(db, c);
    case Position::E:
    case Position::Tx:
      return entity_spec(db, c);
    // The coercible flag is lost here, which is why compile handles V itself.
    case Position::V: {
      auto vc = value_const(db, c);
      if (!vc) return std::unexpected(std::move(vc.error()));
      return std::move(vc->spec);
    }
    case Position::Added:
      return c.is_bool() ? Spec::bound(Value::of_bool(c.as_bool())) : Spec::never();
  }
  return Spec::never();
}

std::optional<VarId> var_id(const ExecCtx& ctx, const std::string& name) {
  return ctx.vars.find(name);
}

}  // namespace

CompiledTerm compile(const ExecCtx& ctx, const db::Db& db, const Term& t, Position pos) {
  CompiledTerm out;
  out.kind = t.kind();
  if (const std::string* name = t.var()) {
    // A name missing from the table leaves var empty, and resolve_compiled then yields a free spec
    // without an id.
    out.var = var_id(ctx, *name);
  } else if (const core::Edn* c = t.constant()) {
    if (pos == Position::V) {
      auto vc = value_const(db, *c);
      if (vc) {
        out.constant = std::move(vc->spec);
        out.coercible = vc->coercible;
      } else {
        out.constant = std::unexpected(std::move(vc.error()));
      }
    } else {
      out.constant = const_spec(db, *c, pos);
    }
  }
  return out;
}

}  // namespace velsar::query::patterns

namespace velsar::query {

using core::EntityId;
using core::Value;
using core::ValueType;
using patterns::coercion_for;

QueryResult<std::optional<EntityId>> entity_const(const db::Db& db, const core::Edn& c) {
  if (c.is_long() || c.is_tagged()) {
    std::optional<Value> v = edn_to_value(&db, c);
    if (!v) return std::nullopt;
    if (v->is(ValueType::Long) && v->as_long() >= 0) return static_cast<EntityId>(v->as_long());
    if (v->is(ValueType::Ref)) return v->as_ref();
    return std::nullopt;
  }
  // Unlike attr_spec, an unknown keyword is not an error here: it simply names no entity.
  if (c.is_keyword()) return db.idents().entid(c.as_keyword());
  if (c.is_vector() && c.as_vector().size() == 2 && c.as_vector()[0].is_keyword()) {
    const core::Keyword& k = c.as_vector()[0].as_keyword();
    std::optional<EntityId> attr = db.idents().entid(k);
    if (!attr) return std::unexpected(QueryError::unknown_ident(k));
    std::optional<Value> v = edn_to_value(&db, c.as_vector()[1]);
    if (!v) return std::nullopt;
    // The value is brought to the attribute's schema type before the lookup; an attribute the
    // schema does not know leaves it as converted.
    if (auto t = coercion_for(db, attr)) *v = coerce_for_type(std::move(*v), *t);
    return db.lookup(*attr, *v);
  }
  return std::nullopt;
}

}  // namespace velsar::query
