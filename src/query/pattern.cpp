#include "query/pattern.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.hpp"
#include "core/datom_key.hpp"
#include "core/sortable.hpp"
#include "db/indexes.hpp"
#include "query/function_clause.hpp"
#include "query/radix_sort.hpp"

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

using core::same_bytes;

// Whether a key starts with one scan's prefix; prefixes of one or two ids (the common ones) are
// compared as words.
class PrefixTest {
 public:
  explicit PrefixTest(std::string_view prefix) : prefix_(prefix) {
    if (prefix.size() >= 8) w0_ = core::load_word(prefix.data());
    if (prefix.size() >= 16) w1_ = core::load_word(prefix.data() + 8);
  }
  bool operator()(std::string_view key) const {
    if (key.size() < prefix_.size()) return false;
    switch (prefix_.size()) {
      case 8:
        return word(key, 0) == w0_;
      case 16:
        return word(key, 0) == w0_ && word(key, 8) == w1_;
      default:
        return same_bytes(key.data(), prefix_.data(), prefix_.size());
    }
  }

 private:
  static std::uint64_t word(std::string_view key, std::size_t at) {
    return core::load_word(key.data() + at);
  }
  std::string_view prefix_;
  std::uint64_t w0_ = 0, w1_ = 0;
};

// A free named position of one row: the position, its variable, and the earlier position that
// binds the same variable (-1 when none).
struct FreeVar {
  std::size_t pos;
  VarId var;
  int first;
};

// The constraints of one scan on E, A and V, tested on key bytes so that a datom is read only
// for a key that passes. A bound E or A matches exactly the datoms whose id it names (a Ref or a
// Long >= 0, as value_match has it); anything else bound there matches none. A bound V matches a
// datom value exactly when the value's encoding is one of `venc`: the encoding of the bound value
// and of every value that value_match pairs with it (Long n with Instant n and, for n >= 0, Ref
// n; Instant n with Long n; Ref n below 2^63 with Long n). Encodings are self-delimiting, so
// equal bytes at the value's offset mean an equal value. Components fixed by the scan prefix are
// not tested again. Tx, Added and repeated variables are tested on the datom (check_datom).
struct KeyTest {
  core::KeyLayout shape;
  bool never = false;        // no datom can match: count the visits only
  bool reads_datom = false;  // a match needs the datom (a check, a Tx or Added binding)
  bool binds_value = false;  // V is bound from the key, or from the datom (see value_in_key)
  bool prefetch = false;     // the datoms or their texts are read: worth asking for ahead
  bool check_datom = false;  // datom_matches must run
  std::optional<EntityId> entity, attribute;
  std::array<std::string, 3> venc;
  std::size_t n_venc = 0;

  // `value_may_be_shared`: the scan may meet Str or Bytes values, of which the long ones are
  // taken from the datom.
  bool prepare(const ScanChoice& choice, const std::array<Spec, 5>& specs, bool full_keys,
               std::optional<EntityId> e, std::optional<EntityId> a, std::size_t n_free,
               std::span<const FreeVar> frees, bool value_may_be_shared) {
    shape = core::KeyLayout::of(choice.index, full_keys);
    entity.reset();
    attribute.reset();
    n_venc = 0;
    if (specs[0].kind == Spec::Kind::Bound) {
      if (!e) return false;
      if (!choice.use_entity) entity = e;
    }
    if (specs[1].kind == Spec::Kind::Bound) {
      if (!a) return false;
      if (!choice.use_attribute) attribute = a;
    }
    if (specs[2].kind == Spec::Kind::Bound && !choice.use_value) add_value_encodings(specs[2].value);
    check_datom = specs[3].kind == Spec::Kind::Bound || specs[4].kind == Spec::Kind::Bound;
    reads_datom = check_datom;
    binds_value = false;
    for (std::size_t j = 0; j < n_free; ++j) {
      if (frees[j].first >= 0) check_datom = reads_datom = true;
      if (frees[j].pos > 2) reads_datom = true;
      if (frees[j].pos == 2 && frees[j].first < 0) binds_value = true;
    }
    prefetch = reads_datom || (binds_value && value_may_be_shared);
    return true;
  }

  // Whether key_matches tests anything.
  bool tests_key() const { return entity || attribute || n_venc > 0; }

  bool key_matches(std::string_view key) const {
    if (entity && shape.entity(key) != *entity) return false;
    if (attribute && shape.attribute(key) != *attribute) return false;
    if (n_venc == 0) return true;
    const std::size_t at = shape.value_at();
    for (std::size_t i = 0; i < n_venc; ++i) {
      const std::string& enc = venc[i];
      if (key.size() >= at + enc.size() && same_bytes(key.data() + at, enc.data(), enc.size())) {
        return true;
      }
    }
    return false;
  }

 private:
  void add(const Value& v) {
    venc[n_venc].clear();
    core::encode_into(v, venc[n_venc]);
    ++n_venc;
  }
  void add_value_encodings(const Value& v) {
    add(v);
    switch (v.type()) {
      case ValueType::Long:
        add(Value::of_instant(v.as_long()));
        if (v.as_long() >= 0) add(Value::of_ref(static_cast<EntityId>(v.as_long())));
        break;
      case ValueType::Instant:
        add(Value::of_long(v.as_instant()));
        break;
      case ValueType::Ref:
        if (v.as_ref() < (std::uint64_t{1} << 63)) {
          add(Value::of_long(static_cast<std::int64_t>(v.as_ref())));
        }
        break;
      default:
        break;
    }
  }
};

// Bound positions and repeated variables checked against the datom itself, by value_match.
bool datom_matches(const core::Datom& d, const std::array<Spec, 5>& specs,
                   const std::array<FreeVar, 5>& frees, std::size_t n_free) {
  const Value e = Value::of_ref(d.e);
  const Value a = Value::of_ref(d.a);
  const Value tx = Value::of_ref(d.tx);
  const Value added = Value::of_bool(d.added);
  const std::array<const Value*, 5> comp = {&e, &a, &d.v, &tx, &added};
  for (std::size_t i = 0; i < 5; ++i) {
    if (specs[i].kind == Spec::Kind::Bound && !value_match(*comp[i], specs[i].value)) return false;
  }
  for (std::size_t j = 0; j < n_free; ++j) {
    if (frees[j].first >= 0 &&
        !value_match(*comp[frees[j].pos], *comp[static_cast<std::size_t>(frees[j].first)])) {
      return false;
    }
  }
  return true;
}

// How many matches ahead the rows' builder asks for the datoms it reads: the datoms are
// separate heap objects, and loading each one as it is reached stalls on memory.
constexpr int kPrefetchDistance = 16;

// Whether the value whose encoding starts at `at` in `key` is read from the key rather than from
// the datom: every fixed-width value, and a text or bytes short enough for the key to be held in
// line. A copy of a short text costs less than reaching the datom and the block it shares, which
// lie elsewhere in memory; a long one is shared.
bool value_in_key(std::string_view key, std::size_t at) {
  if (at >= key.size()) return false;
  const auto tag = static_cast<std::uint8_t>(key[at]);
  return (tag != core::kTagStr && tag != core::kTagBytes) ||
         key.size() <= db::IndexKey::kInlineCapacity;
}

// The value whose encoding starts at `at` in `key` when value_in_key says it is read from there:
// the same value the datom holds, read without touching the datom.
std::optional<Value> fixed_value_at(std::string_view key, std::size_t at) {
  if (!value_in_key(key, at)) return std::nullopt;
  // The commonest values, read in line: a tag and eight bytes.
  if (auto v = core::read_long_or_ref(key.substr(at))) return v;
  auto decoded = core::decode_value(key.substr(at));
  if (!decoded) return std::nullopt;
  return std::move(decoded->value);
}

// The order in which eval_pattern scans `rows`: ascending by the entity that `var` binds (rows
// that bind no entity last), ties in row order; empty when the rows already come that way. The
// order of the scans cannot be observed: the output is sorted afterwards, and the datoms
// visited (so the fuel spent) are the same in any order.
std::vector<std::uint32_t> entity_order(const RowList& rows, VarId var) {
  auto entity_key = [var](const Row& row) -> std::uint64_t {
    const Value* v = row.get(var);
    if (v == nullptr) return UINT64_MAX;
    if (v->is(ValueType::Ref)) return v->as_ref();
    if (v->is(ValueType::Long) && v->as_long() >= 0) return static_cast<std::uint64_t>(v->as_long());
    return UINT64_MAX;
  };
  std::vector<radix::PackedRecord> keys;
  keys.reserve(rows.size());
  radix::VaryingBits varying;
  bool ascending = true;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::uint64_t key = entity_key(rows[i]);
    if (!keys.empty() && key < keys.back().key[0]) ascending = false;
    keys.push_back({{key}, static_cast<std::uint32_t>(i)});
    varying.add(key);
  }
  std::vector<std::uint32_t> order;
  if (ascending) return order;
  const std::uint64_t bits[1] = {varying.bits()};
  radix::sort_keys(keys, 1, bits);  // stable: ties keep row order
  order.reserve(keys.size());
  for (const auto& k : keys) order.push_back(k.index);
  return order;
}

// What a scan needs to know of its attribute, looked up once per attribute rather than once
// per row: whether Avet covers it, and whether its values may be texts or bytes (shared blocks
// worth prefetching). An unknown or absent attribute may hold anything.
class AttributeFacts {
 public:
  struct Facts {
    bool covered = false;
    bool value_may_be_shared = true;
  };

  explicit AttributeFacts(const db::Db& db) : db_(db) {}

  const Facts& of(std::optional<EntityId> attr) {
    if (!attr) return unknown_;
    if (last_ && *last_ == *attr) return facts_;
    last_ = attr;
    facts_.covered = db::avet_covered(db_.schema(), *attr);
    const core::Attribute* a = db_.schema().find(*attr);
    facts_.value_may_be_shared = a == nullptr || a->value_type == ValueType::Str ||
                                 a->value_type == ValueType::Bytes;
    return facts_;
  }

 private:
  const db::Db& db_;
  std::optional<EntityId> last_;
  Facts facts_;
  Facts unknown_;
};

// Where each scan of eval_pattern starts. Rows come in ascending entity order (see
// entity_order), so a scan mostly starts a little after the previous one stopped: it steps
// forward over a few keys from there before it searches the tree (from the same place), and a
// scan of the same prefix again starts where that scan started.
class ScanCursor {
 public:
  // Positions the cursor at the first key of `map` (the index `index`) at or after `prefix`
  // and returns it; the scan advances it in place.
  db::IndexMap::Iterator& seek(const db::IndexMap& map, core::Index index,
                               std::string_view prefix) {
    if (index_ != index || !last_known_) {
      index_ = index;
      map.seek(it_, prefix);
    } else if (prefix == last_prefix_) {
      it_ = start_;
      return it_;
    } else if (db::KeyLess::less(last_prefix_, prefix) && !prefix.starts_with(last_prefix_)) {
      step_to(map, prefix);
    } else {
      map.seek(it_, prefix);
    }
    last_prefix_.assign(prefix);
    last_known_ = true;
    start_ = it_;
    return it_;
  }

  // seek() for the scans of one join, whose prefixes differ only in their entity: the caller
  // says how this prefix relates to the previous one of the join (`first` for the first).
  db::IndexMap::Iterator& seek_join(const db::IndexMap& map, core::Index index,
                                    std::string_view prefix, bool first, bool same, bool ahead) {
    last_known_ = false;  // seek() must not rely on last_prefix_ after this
    if (first || index_ != index) {
      index_ = index;
      map.seek(it_, prefix);
    } else if (same) {
      it_ = start_;
      return it_;
    } else if (ahead) {
      step_to(map, prefix);
    } else {
      map.seek(it_, prefix);
    }
    start_ = it_;
    return it_;
  }

 private:
  // Keys stepped over before a tree search: neighbouring keys share cache lines and are read in
  // order, a search reads a few lines scattered over the leaf.
  static constexpr int kMaxSteps = 16;

  // Every key before the previous stop is below the previous prefix or starts with it; when the
  // new prefix is above all of those keys, the answer lies at or after the stop.
  //
  // A prefix of two ids that shares its first with the key at hand (the attribute of an Aevt
  // join) is mostly as many keys ahead as its second id is above the key's, one key per entity:
  // the key just before that guess is read first, and when it is still below the prefix, so is
  // every key up to it, which are skipped unread.
  void step_to(const db::IndexMap& map, std::string_view prefix) {
    const bool guess = prefix.size() == 16;
    const std::uint64_t p0 = guess ? core::read_u64_be(prefix.data()) : 0;
    const std::uint64_t p1 = guess ? core::read_u64_be(prefix.data() + 8) : 0;
    int step = 0;
    while (!it_.at_end() && step < kMaxSteps) {
      const std::string_view key = it_.key().view();
      if (!below(key, prefix)) return;
      ++step;
      if (guess && key.size() >= 16 && core::read_u64_be(key.data()) == p0) {
        // Below the prefix with the same first id: the key's second id is below p1.
        const std::uint64_t distance = p1 - core::read_u64_be(key.data() + 8);
        const int ahead = static_cast<int>(
            std::min<std::uint64_t>(distance - 1, static_cast<std::uint64_t>(it_.left_in_leaf())));
        if (ahead > 1 && below(it_.key_in_leaf(ahead).view(), prefix)) {
          it_.skip_in_leaf(ahead);
          continue;
        }
      }
      ++it_;
    }
    if (step == kMaxSteps) map.seek(it_, prefix);
  }

  // KeyLess::less(key, prefix), with the common sixteen-byte prefix (two ids) compared as two
  // big-endian words. Every Eavt and Aevt key is longer than sixteen bytes.
  static bool below(std::string_view key, std::string_view prefix) {
    if (prefix.size() != 16 || key.size() < 16) return db::KeyLess::less(key, prefix);
    const std::uint64_t k0 = core::read_u64_be(key.data()), p0 = core::read_u64_be(prefix.data());
    if (k0 != p0) return k0 < p0;
    return core::read_u64_be(key.data() + 8) < core::read_u64_be(prefix.data() + 8);
  }

  std::optional<core::Index> index_;
  bool last_known_ = false;  // last_prefix_ holds the prefix it_ and start_ belong to
  std::string last_prefix_;
  db::IndexMap::Iterator it_;     // the scan's position
  db::IndexMap::Iterator start_;  // where the scan of last_prefix_ started
};

// One datom that matched a row's scan: its key (which stays in the index, as long as the
// database value lives), the datom, the row and how to bind it.
struct Match {
  std::string_view key;
  const db::DatomPtr* datom;
  std::uint32_t row;
  std::uint32_t binder;
};

// How the matches of one row extend it: the free variables and where the key's parts are.
// Consecutive rows mostly share one.
struct Binder {
  core::KeyLayout shape;
  std::array<FreeVar, 5> frees;
  std::size_t n_free;
  bool binds_value;
  bool reads_datom;    // the datom (or its shared value) may be read: worth asking for early
  bool datom_always;   // ... for every match, whatever its value (a check, a Tx or Added binding)

  friend bool operator==(const Binder& a, const Binder& b) {
    if (a.shape.index != b.shape.index || a.shape.suffix != b.shape.suffix ||
        a.n_free != b.n_free || a.binds_value != b.binds_value ||
        a.reads_datom != b.reads_datom || a.datom_always != b.datom_always) {
      return false;
    }
    for (std::size_t j = 0; j < a.n_free; ++j) {
      if (a.frees[j].pos != b.frees[j].pos || a.frees[j].var != b.frees[j].var ||
          a.frees[j].first != b.frees[j].first) {
        return false;
      }
    }
    return true;
  }
};

// The output rows of `matches`, which come grouped by row: each is its input row (taken from
// `rows`) extended by the bindings of its datom. The datoms (and the texts they hold) are
// separate heap objects: they are asked for ahead of their use, kPrefetchDistance matches ahead
// for the first of the loads.
RowList emit_matches(const std::vector<Match>& matches, const std::vector<Binder>& binders,
                     RowList& rows, RowTest* filter) {
  // Three loads in a chain: the datom's slot in the leaf, the datom, the text it holds. The
  // datom is needed unless the key holds all a match binds; the text, when the value is bound
  // and the key does not hold it.
  constexpr std::size_t kFar = kPrefetchDistance, kMid = kFar / 2, kNear = kFar / 4;
  auto value_elsewhere = [&](const Match& m) {
    const Binder& b = binders[m.binder];
    return b.reads_datom && b.binds_value && !value_in_key(m.key, b.shape.value_at());
  };
  auto prefetch_for = [&](std::size_t i) {
    if (i + kFar < matches.size()) {
      // The key, read for every match (and below, to tell where its value is); the scan last
      // read it long ago.
      const std::string_view key = matches[i + kFar].key;
      __builtin_prefetch(key.data());
      __builtin_prefetch(key.data() + key.size() - 1);
      if (binders[matches[i + kFar].binder].reads_datom) {
        __builtin_prefetch(matches[i + kFar].datom);
      }
    }
    if (i + kMid < matches.size() && (binders[matches[i + kMid].binder].datom_always ||
                                      value_elsewhere(matches[i + kMid]))) {
      __builtin_prefetch(matches[i + kMid].datom->get());
    }
    if (i + kNear < matches.size() && value_elsewhere(matches[i + kNear])) {
      const Value& v = (*matches[i + kNear].datom)->v;
      // For writing: copying the value counts one more reference.
      if (v.is(ValueType::Str) || v.is(ValueType::Bytes)) __builtin_prefetch(v.shared().block(), 1);
    }
  };
  auto extend = [&](Row& r, const Match& m) {
    const Binder& b = binders[m.binder];
    for (std::size_t j = 0; j < b.n_free; ++j) {
      const FreeVar& f = b.frees[j];
      if (f.first >= 0) continue;
      switch (static_cast<Position>(f.pos)) {
        case Position::E:
          r.bind(f.var, Value::of_ref(b.shape.entity(m.key)));
          break;
        case Position::A:
          r.bind(f.var, Value::of_ref(b.shape.attribute(m.key)));
          break;
        case Position::V: {
          std::optional<Value> v = fixed_value_at(m.key, b.shape.value_at());
          r.bind(f.var, v ? std::move(*v) : (*m.datom)->v);
          break;
        }
        case Position::Tx:
          r.bind(f.var, Value::of_ref((*m.datom)->tx));
          break;
        case Position::Added:
          r.bind(f.var, Value::of_bool((*m.datom)->added));
          break;
      }
    }
  };

  const bool one_each = std::adjacent_find(matches.begin(), matches.end(),
                                           [](const Match& x, const Match& y) {
                                             return x.row == y.row;
                                           }) == matches.end();
  if (one_each) {
    // No row has more than one match (a join on an attribute of cardinality one, a filter):
    // the rows are extended where they are and those without a match dropped, which spares
    // moving every row to a new list.
    std::vector<bool> matched(rows.size());
    for (std::size_t i = 0; i < matches.size(); ++i) {
      prefetch_for(i);
      Row& row = rows[matches[i].row];
      extend(row, matches[i]);
      matched[matches[i].row] = filter == nullptr || filter->keep(row);
    }
    std::size_t kept = 0;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      if (!matched[r]) continue;
      if (kept != r) rows[kept] = std::move(rows[r]);
      ++kept;
    }
    rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(kept), rows.end());
    return std::move(rows);
  }

  RowList out;
  out.reserve(matches.size());
  for (std::size_t i = 0; i < matches.size(); ++i) {
    prefetch_for(i);
    const Match& m = matches[i];
    // The input row is copied for each of its matches but the last, which takes it.
    if (i + 1 < matches.size() && matches[i + 1].row == m.row) {
      out.push_back(rows[m.row]);
    } else {
      out.push_back(std::move(rows[m.row]));
    }
    extend(out.back(), m);
    if (filter != nullptr && !filter->keep(out.back())) out.pop_back();
  }
  return out;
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
  core::append_key_prefix(c.index, c.use_entity ? &entity : nullptr,
                          c.use_attribute ? &attribute : nullptr, c.use_value ? &value : nullptr,
                          out);
}

QueryResult<RowList> eval_pattern(ExecCtx& ctx, const Clause::Pattern& pattern, RowList rows,
                                  RowTest* filter) {
  auto src = ctx.sources.find(pattern.src);
  if (src == ctx.sources.end()) return std::unexpected(QueryError::unknown_source(pattern.src));
  if (rows.empty()) return RowList{};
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
    if (t.kind == Term::Kind::Const && t.constant->kind == Spec::Kind::Never) return RowList{};
  }

  const db::IndexMaps& maps = db.indexes();
  // A constant attribute fixes the V coercion for every row.
  const bool attr_is_var = compiled[1].kind == Term::Kind::Var;
  std::optional<ValueType> fixed_coerce;
  if (!attr_is_var) {
    Spec a = resolve_compiled(compiled[1], Row(), std::nullopt);
    fixed_coerce = coercion_for(db, known_id(a));
  }

  // Rows are scanned in ascending order of the entity they bind (see entity_order), so the
  // scans of a join move forward through the index and each search starts near the last one.
  const std::vector<std::uint32_t> order =
      compiled[0].kind == Term::Kind::Var && compiled[0].var ? entity_order(rows, *compiled[0].var)
                                                             : std::vector<std::uint32_t>{};

  std::string prefix;  // reused by every row's scan
  ScanCursor cursor;
  std::array<Spec, 5> specs;
  std::array<FreeVar, 5> frees;
  KeyTest test;
  AttributeFacts facts(db);
  // The scans only find the matches; the rows are built afterwards, once all the datoms to
  // read are known, so that reading them can be asked for well ahead (see emit_matches).
  std::vector<Match> matches;
  std::vector<Binder> binders;

  // The budget and the count, kept in locals while scanning and stored back afterwards.
  std::uint64_t fuel = ctx.fuel;
  std::uint64_t scanned = 0;
  // One datom visited: false, with ctx brought up to date, when no fuel is left for it.
  auto spend = [&]() {
    if (fuel == 0) {
      ctx.fuel = 0;
      ctx.datoms_scanned += scanned;
      return false;
    }
    --fuel;
    ++scanned;
    return true;
  };
  // The common join [?e :attr ?v] (or _ or a constant for V): a constant attribute, Tx and Added
  // blank. For a row that binds ?e to an entity and leaves ?v unbound, the general resolution
  // below comes to a fixed plan: the Aevt run of (attribute, entity), or of (attribute, entity,
  // value) for a constant, no key tests, ?v bound from each key. The plan is made once and only
  // the entity changes from row to row.
  std::optional<EntityId> join_attr;
  std::optional<VarId> join_value_var;
  std::string join_value;  // a constant V: its encoding, the end of every prefix
  std::uint32_t join_binder = 0;
  if (!attr_is_var && compiled[0].kind == Term::Kind::Var && compiled[0].var &&
      compiled[3].kind == Term::Kind::Blank && compiled[4].kind == Term::Kind::Blank &&
      (!compiled[2].var || compiled[2].var != compiled[0].var)) {
    join_attr = known_id(resolve_compiled(compiled[1], Row(), std::nullopt));
    join_value_var = compiled[2].var;
    if (compiled[2].kind == Term::Kind::Const) {
      // As the general path resolves it: coerced to the attribute's type, then in the prefix.
      core::encode_into(resolve_compiled(compiled[2], Row(), fixed_coerce).value, join_value);
    }
  }
  std::string join_prefix;  // attribute, entity (rewritten for each row), constant value
  bool joined = false;  // a join row placed the cursor last, at last_join_entity
  EntityId last_join_entity = 0;
  if (join_attr) {
    core::encode_into(*join_attr, join_prefix);
    core::encode_into(EntityId{0}, join_prefix);
    join_prefix += join_value;
    const bool binds = join_value_var.has_value();
    Binder b{core::KeyLayout::of(core::Index::Aevt, maps.full_keys),
             {}, 0, binds, binds && facts.of(join_attr).value_may_be_shared, false};
    if (binds) b.frees[b.n_free++] = FreeVar{2, *join_value_var, -1};
    binders.push_back(b);
    join_binder = static_cast<std::uint32_t>(binders.size() - 1);
  }

  for (std::size_t k = 0; k < rows.size(); ++k) {
    const std::uint32_t row_index = static_cast<std::uint32_t>(order.empty() ? k : order[k]);
    const Row& row = rows[row_index];
    if (join_attr) {
      const Value* e = row.get(*compiled[0].var);
      const bool entity_like =
          e != nullptr && (e->is(ValueType::Ref) || (e->is(ValueType::Long) && e->as_long() >= 0));
      if (entity_like && (!join_value_var || !row.binds(*join_value_var))) {
        const EntityId entity = e->is(ValueType::Ref) ? e->as_ref()
                                                      : static_cast<EntityId>(e->as_long());
        core::put_id(join_prefix.data() + core::kKeyIdBytes, entity);
        const db::IndexMap& map = maps[core::Index::Aevt];
        // Prefixes of one join order as their entities do; one is a prefix of another only when
        // the two are equal.
        db::IndexMap::Iterator& it =
            cursor.seek_join(map, core::Index::Aevt, join_prefix, !joined,
                             last_join_entity == entity, last_join_entity < entity);
        joined = true;
        last_join_entity = entity;
        const PrefixTest in_prefix(join_prefix);
        for (; !it.at_end() && in_prefix(it.key().view()); ++it) {
          if (!spend()) return std::unexpected(QueryError::fuel_exhausted());
          matches.push_back(Match{it.key().view(), &it.value(), row_index, join_binder});
        }
        continue;
      }
    }
    joined = false;  // the cursor moves elsewhere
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
    const AttributeFacts::Facts& about = facts.of(attr);
    const bool covered = attr && value_known && !entity && about.covered;
    ScanChoice choice = choose_scan(entity.has_value(), attr.has_value(), value_known,
                                    value_is_ref, covered);
    // With both the entity and the attribute fixed, the Aevt run of (attribute, entity) holds
    // the same datoms in the same order as the Eavt run of (entity, attribute); it is read
    // instead because the runs of one attribute lie side by side there, so a join over
    // ascending entities walks forward through a small part of the index.
    if (choice.index == core::Index::Eavt && choice.use_entity && choice.use_attribute) {
      choice.index = core::Index::Aevt;
    }
    prefix.clear();
    append_scan_prefix(choice, entity.value_or(0), attr.value_or(0), specs[2].value, prefix);

    test.never = !test.prepare(choice, specs, maps.full_keys, entity, attr, n_free,
                               std::span<const FreeVar>(frees.data(), n_free),
                               about.value_may_be_shared);
    Binder binder{test.shape, frees, n_free, test.binds_value, test.prefetch, test.reads_datom};
    if (binders.empty() || !(binders.back() == binder)) binders.push_back(binder);
    const auto binder_index = static_cast<std::uint32_t>(binders.size() - 1);

    const db::IndexMap& map = maps[choice.index];
    db::IndexMap::Iterator& it = cursor.seek(map, choice.index, prefix);
    const PrefixTest in_prefix(prefix);
    const bool never = test.never;
    const bool check_datom = test.check_datom;
    // The usual key test, one value and nothing else (a constant V outside the prefix), is
    // done here; other tests go through key_matches.
    const bool one_value = !test.entity && !test.attribute && test.n_venc == 1;
    const bool tests_key = !one_value && test.tests_key();
    const std::string_view value = one_value ? std::string_view(test.venc[0]) : std::string_view();
    const std::size_t value_at = test.shape.value_at();
    for (; !it.at_end(); ++it) {
      const std::string_view key = it.key().view();
      if (!in_prefix(key)) break;
      if (!spend()) return std::unexpected(QueryError::fuel_exhausted());
      if (never) continue;
      if (one_value) {
        if (key.size() < value_at + value.size() ||
            !same_bytes(key.data() + value_at, value.data(), value.size())) {
          continue;
        }
      } else if (tests_key && !test.key_matches(key)) {
        continue;
      }
      if (check_datom && !datom_matches(*it.value(), specs, frees, n_free)) continue;
      matches.push_back(Match{key, &it.value(), row_index, binder_index});
    }
  }
  ctx.fuel = fuel;
  ctx.datoms_scanned += scanned;
  return emit_matches(matches, binders, rows, filter);
}

}  // namespace velsar::query
