#include "query/pattern.hpp"

#include <array>
#include <utility>

#include "core/sortable.hpp"
#include "db/indexes.hpp"

namespace velsar::query {

using core::EntityId;
using core::Value;
using core::ValueType;

namespace {

// The entity id a bound E or A value names: a Ref, or a Long that is not negative.
std::optional<EntityId> known_id(const Spec& s) {
  if (s.kind != Spec::Kind::Bound) return std::nullopt;
  if (s.value.is(ValueType::Ref)) return s.value.as_ref();
  if (s.value.is(ValueType::Long) && s.value.as_long() >= 0) {
    return static_cast<EntityId>(s.value.as_long());
  }
  return std::nullopt;
}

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
  return *id ? Spec::bound(Value::of_ref(**id)) : Spec::never();
}

QueryResult<Spec> attr_spec(const db::Db& db, const core::Edn& c) {
  if (auto n = attr_number(c)) return Spec::bound(Value::of_ref(*n));
  if (c.is_keyword()) {
    if (auto id = db.idents().entid(c.as_keyword())) return Spec::bound(Value::of_ref(*id));
    return std::unexpected(QueryError::unknown_ident(c.as_keyword()));
  }
  return Spec::never();
}

// The value type a V value is coerced to under `attr`, when the schema knows the attribute.
std::optional<ValueType> coercion_for(const db::Db& db, std::optional<EntityId> attr) {
  if (!attr) return std::nullopt;
  const core::Attribute* a = db.schema().find(*attr);
  if (a == nullptr) return std::nullopt;
  return a->value_type;
}

// A V constant before coercion: a converted value (coerced per known attribute), an entity
// (never coerced), or Never.
struct ValueConst {
  Spec spec;
  bool coercible = false;
};

QueryResult<ValueConst> value_const(const db::Db& db, const core::Edn& c) {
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

// One position of a pattern compiled once per clause: its constant already resolved.
struct CompiledTerm {
  Term::Kind kind = Term::Kind::Blank;
  std::optional<VarId> var;          // Var
  QueryResult<Spec> constant = Spec::never();  // Const
  bool coercible = false;            // Const in V converted by edn_to_value
};

CompiledTerm compile(const ExecCtx& ctx, const db::Db& db, const Term& t, Position pos) {
  CompiledTerm out;
  out.kind = t.kind();
  if (const std::string* name = t.var()) {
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

// The spec of a compiled term for `row`. REQUIRES: a constant's resolution succeeded.
Spec resolve_compiled(const CompiledTerm& t, const Row& row, std::optional<ValueType> coerce) {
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

}  // namespace

QueryResult<std::optional<EntityId>> entity_const(const db::Db& db, const core::Edn& c) {
  if (c.is_long() || c.is_tagged()) {
    std::optional<Value> v = edn_to_value(&db, c);
    if (!v) return std::nullopt;
    if (v->is(ValueType::Long) && v->as_long() >= 0) return static_cast<EntityId>(v->as_long());
    if (v->is(ValueType::Ref)) return v->as_ref();
    return std::nullopt;
  }
  if (c.is_keyword()) return db.idents().entid(c.as_keyword());
  if (c.is_vector() && c.as_vector().size() == 2 && c.as_vector()[0].is_keyword()) {
    const core::Keyword& k = c.as_vector()[0].as_keyword();
    std::optional<EntityId> attr = db.idents().entid(k);
    if (!attr) return std::unexpected(QueryError::unknown_ident(k));
    std::optional<Value> v = edn_to_value(&db, c.as_vector()[1]);
    if (!v) return std::nullopt;
    if (auto t = coercion_for(db, attr)) *v = coerce_for_type(std::move(*v), *t);
    return db.lookup(*attr, *v);
  }
  return std::nullopt;
}

QueryResult<Spec> resolve_term(const ExecCtx& ctx, const db::Db& db, const Row& row,
                               const Term& term, Position pos,
                               std::optional<EntityId> known_attr) {
  std::optional<ValueType> coerce =
      pos == Position::V ? coercion_for(db, known_attr) : std::nullopt;
  CompiledTerm t = compile(ctx, db, term, pos);
  if (!t.constant) return std::unexpected(std::move(t.constant.error()));
  return resolve_compiled(t, row, coerce);
}

ScanChoice choose_scan(bool entity_known, bool attribute_known, bool value_known,
                       bool value_is_ref, bool covered) {
  using core::Index;
  if (entity_known) {
    bool a = attribute_known;
    return {Index::Eavt, true, a, a && value_known};
  }
  if (attribute_known) {
    if (!value_known) return {Index::Aevt, false, true, false};
    if (covered) return {Index::Avet, false, true, true};
    if (value_is_ref) return {Index::Vaet, false, true, true};
    return {Index::Aevt, false, true, false};
  }
  if (value_known && value_is_ref) return {Index::Vaet, false, false, true};
  return {Index::Eavt, false, false, false};
}

void append_scan_prefix(const ScanChoice& c, EntityId entity, EntityId attribute,
                        const Value& value, std::string& out) {
  using core::Index;
  switch (c.index) {
    case Index::Eavt:
      if (!c.use_entity) return;
      core::encode_into(entity, out);
      if (!c.use_attribute) return;
      core::encode_into(attribute, out);
      if (c.use_value) core::encode_into(value, out);
      return;
    case Index::Aevt:
      if (!c.use_attribute) return;
      core::encode_into(attribute, out);
      if (!c.use_entity) return;
      core::encode_into(entity, out);
      if (c.use_value) core::encode_into(value, out);
      return;
    case Index::Avet:
      if (!c.use_attribute) return;
      core::encode_into(attribute, out);
      if (!c.use_value) return;
      core::encode_into(value, out);
      if (c.use_entity) core::encode_into(entity, out);
      return;
    case Index::Vaet:
      if (!c.use_value) return;
      core::encode_into(value, out);
      if (!c.use_attribute) return;
      core::encode_into(attribute, out);
      if (c.use_entity) core::encode_into(entity, out);
      return;
  }
}

QueryResult<RowList> eval_pattern(ExecCtx& ctx, const Clause::Pattern& pattern, RowList rows) {
  auto src = ctx.sources.find(pattern.src);
  if (src == ctx.sources.end()) return std::unexpected(QueryError::unknown_source(pattern.src));
  RowList out;
  if (rows.empty()) return out;
  const db::Db& db = *src->second;

  // Positions in resolution order (A first: it decides how V is coerced), constants resolved
  // once; their errors are those the first row would meet, in the same order.
  static constexpr std::array<Position, 5> kOrder = {Position::A, Position::E, Position::V,
                                                     Position::Tx, Position::Added};
  const std::array<const Term*, 5> terms = {&pattern.e, &pattern.a, &pattern.v, &pattern.tx,
                                            &pattern.added};
  std::array<CompiledTerm, 5> compiled;  // indexed by Position
  for (Position p : kOrder) {
    auto i = static_cast<std::size_t>(p);
    compiled[i] = compile(ctx, db, *terms[i], p);
    if (!compiled[i].constant) return std::unexpected(std::move(compiled[i].constant.error()));
  }
  for (const CompiledTerm& t : compiled) {
    if (t.kind == Term::Kind::Const && t.constant->kind == Spec::Kind::Never) return out;
  }

  const db::IndexMaps& maps = db.indexes();
  // A constant attribute fixes the V coercion for every row.
  const bool attr_is_var = compiled[1].kind == Term::Kind::Var;
  std::optional<ValueType> fixed_coerce;
  if (!attr_is_var) {
    Spec a = resolve_compiled(compiled[1], Row(), std::nullopt);
    fixed_coerce = coercion_for(db, known_id(a));
  }

  std::string prefix;  // reused by every row's scan
  std::array<Spec, 5> specs;
  // The free named positions of one row: (position, earlier position of the same variable).
  struct FreeVar {
    std::size_t pos;
    VarId var;
    int first;  // earlier position binding the same variable, or -1
  };
  std::array<FreeVar, 5> frees;

  for (const Row& row : rows) {
    specs[1] = resolve_compiled(compiled[1], row, std::nullopt);
    std::optional<EntityId> attr = known_id(specs[1]);
    std::optional<ValueType> coerce = attr_is_var ? coercion_for(db, attr) : fixed_coerce;
    specs[0] = resolve_compiled(compiled[0], row, std::nullopt);
    specs[2] = resolve_compiled(compiled[2], row, coerce);
    specs[3] = resolve_compiled(compiled[3], row, std::nullopt);
    specs[4] = resolve_compiled(compiled[4], row, std::nullopt);

    std::size_t n_free = 0;
    for (std::size_t i = 0; i < 5; ++i) {
      if (specs[i].kind != Spec::Kind::Free || !specs[i].var) continue;
      int first = -1;
      for (std::size_t j = 0; j < n_free; ++j) {
        if (frees[j].var == *specs[i].var) {
          first = static_cast<int>(frees[j].pos);
          break;
        }
      }
      frees[n_free++] = FreeVar{i, *specs[i].var, first};
    }

    std::optional<EntityId> entity = known_id(specs[0]);
    const bool value_known = specs[2].kind == Spec::Kind::Bound;
    const bool value_is_ref = value_known && specs[2].value.is(ValueType::Ref);
    const bool covered = attr && value_known && !entity && db::avet_covered(db.schema(), *attr);
    ScanChoice choice = choose_scan(entity.has_value(), attr.has_value(), value_known,
                                    value_is_ref, covered);
    prefix.clear();
    append_scan_prefix(choice, entity.value_or(0), attr.value_or(0), specs[2].value, prefix);

    const db::IndexMap& map = maps[choice.index];
    for (auto it = map.lower_bound(std::string_view(prefix));
         it != map.end() && it.key().view().starts_with(prefix); ++it) {
      if (ctx.fuel == 0) return std::unexpected(QueryError::fuel_exhausted());
      --ctx.fuel;
      ++ctx.datoms_scanned;

      const core::Datom& d = *it.value();
      const Value e = Value::of_ref(d.e);
      const Value a = Value::of_ref(d.a);
      const Value tx = Value::of_ref(d.tx);
      const Value added = Value::of_bool(d.added);
      const std::array<const Value*, 5> comp = {&e, &a, &d.v, &tx, &added};

      bool ok = true;
      for (std::size_t i = 0; i < 5 && ok; ++i) {
        if (specs[i].kind == Spec::Kind::Bound) ok = value_match(*comp[i], specs[i].value);
      }
      for (std::size_t j = 0; j < n_free && ok; ++j) {
        if (frees[j].first >= 0) {
          ok = value_match(*comp[frees[j].pos], *comp[static_cast<std::size_t>(frees[j].first)]);
        }
      }
      if (!ok) continue;
      Row& r = out.emplace_back(row);
      for (std::size_t j = 0; j < n_free; ++j) {
        if (frees[j].first < 0) r.bind(frees[j].var, *comp[frees[j].pos]);
      }
    }
  }
  return out;
}

}  // namespace velsar::query
