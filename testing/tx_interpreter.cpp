/*
 * Turns transaction data into the datoms it adds and retracts, and into the database value that
 * follows. Forms are first read into a flat list of operations, then tempids are resolved, and
 * then the operations are applied to slots holding the values of one entity and attribute before
 * and after. Uniqueness and schema changes are checked on the final slots, and the datoms are the
 * difference between the two sides of each slot. The work is done on copies of the schema, idents
 * and keyword interner, so a failed transaction leaves the input database as it was.
 */
#include "testing/tx_interpreter.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "core/hex.hpp"
#include "core/keyword.hpp"
#include "core/schema.hpp"
#include "core/value.hpp"

namespace velsar::standin {
namespace {

using core::Edn;
using core::EntityId;
using core::Value;
using core::ValueType;

struct BuiltinAttribute {
  EntityId id;
  const char* ident;
  ValueType type;
  bool unique_identity;
};

constexpr BuiltinAttribute kBuiltinAttributes[] = {
    {kIdentAttr, "db/ident", ValueType::Keyword, true},
    {kValueTypeAttr, "db/valueType", ValueType::Ref, false},
    {kCardinalityAttr, "db/cardinality", ValueType::Ref, false},
    {kUniqueAttr, "db/unique", ValueType::Ref, false},
    {kIsComponentAttr, "db/isComponent", ValueType::Bool, false},
    {kIndexAttr, "db/index", ValueType::Bool, false},
    {kNoHistoryAttr, "db/noHistory", ValueType::Bool, false},
};

// Indexed by ValueType number.
constexpr const char* kValueTypeIdents[] = {
    "db.type/boolean", "db.type/long",    "db.type/double", "db.type/instant", "db.type/uuid",
    "db.type/keyword", "db.type/string", "db.type/bytes",  "db.type/ref",
};

// Counted in bytes, before the "..." is added.
constexpr std::size_t kMaxShownForm = 200;

// The printed form, cut to a readable length at a character boundary.
std::string shown(const Edn& form) {
  std::string text = core::to_string(form);
  if (text.size() <= kMaxShownForm) return text;
  // text[cut] is the first byte to be dropped; while it is a UTF-8 continuation byte (10xxxxxx)
  // the cut moves back. With a three-byte character starting at byte 199, the cut goes from 200 to
  // 199 and the whole character is left out.
  std::size_t cut = kMaxShownForm;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text += "...";
  return text;
}

// A Tagged value with `tag` whose payload has `kind`, or nullptr.
const Edn* tagged_payload(const Edn& e, std::string_view tag, Edn::Kind kind) {
  if (!e.is_tagged() || e.as_tagged().tag != tag) return nullptr;
  const Edn& v = e.as_tagged().value;
  return v.kind() == kind ? &v : nullptr;
}

// A string tempid, or an entity map without :db/id (anonymous, numbered).
struct Tempid {
  // Part of the ordering, so the first anonymous map (number 0, empty name) stays distinct from a
  // tempid written as the empty string.
  bool anonymous = false;
  std::string name;
  std::uint64_t number = 0;
  friend auto operator<=>(const Tempid&, const Tempid&) = default;
};

struct EntityRef {
  std::optional<EntityId> id;  // set: a known entity; else `temp`
  Tempid temp;
};

// One assertion or retraction of a single value. After value_of() exactly one of `v` and `ref` is
// set; a ref stays unresolved here because its tempid may get its entity only after all forms are
// read.
struct Op {
  bool add = true;
  EntityRef e;
  EntityId a = 0;
  std::optional<Value> v;     // a plain value, or
  std::optional<EntityRef> ref;  // the entity a ref value names
  // Points into the caller's transaction data, which must outlive the operation. Operations from
  // one map share that map as their form.
  const Edn* form = nullptr;
};

// A fact slot (e, a) touched by the transaction: its values before and after.
struct Slot {
  EntityId e = 0;
  EntityId a = 0;
  // Kept unchanged, so that check_unique() and finish() can tell new values from old ones.
  std::vector<Value> start;
  std::set<Value> now;
  std::set<Value> asserted;  // values this transaction asserted here
  const Edn* form = nullptr;  // the last form that asserted here, for messages
};

using Fail = std::unexpected<std::string>;

std::string in_form(std::string_view what, const Edn& form) {
  std::string out(what);
  out += " in ";
  out += shown(form);
  return out;
}

class Interpreter {
 public:
  // `before` is held by reference and must outlive the interpreter, while schema, idents and
  // interner are copied so they can be changed freely.
  Interpreter(const db::Db& before, std::int64_t instant, EntityId next_entity_id)
      : before_(before),
        schema_(before.schema()),
        idents_(before.idents()),
        interner_(before.interner()),
        t_(before.basis_t() + 1),
        instant_(instant),
        next_entity_id_(next_entity_id) {}

  // The order of phases matters. Reading all forms first means attributes and idents are looked up
  // as they were before the transaction, so an attribute defined here cannot be used here. Upserts
  // must precede the allocation of new ids, and the checks run on the final state, so they don't
  // depend on the order of forms.
  std::expected<TxOutcome, std::string> run(const Edn& tx_data) {
    if (!tx_data.is_vector() && !tx_data.is_list())
      return Fail("transaction data must be a vector of forms, not " + shown(tx_data));
    for (const Edn& form : tx_data.items()) {
      if (auto r = read_form(form); !r) return Fail(r.error());
    }
    if (auto r = upsert(); !r) return Fail(r.error());
    // Tempids not matched by upsert() get fresh ids in order of first appearance. If the next id
    // is N and "a" was matched to an existing entity, then "b" gets N and "c" gets N + 1.
    for (const Tempid& temp : temp_order_) {
      if (!resolved_.contains(temp)) resolved_.emplace(temp, next_entity_id_++);
    }
    for (const Op& op : ops_) {
      if (auto r = apply(op); !r) return Fail(r.error());
    }
    if (auto r = check_unique(); !r) return Fail(r.error());
    if (auto r = update_schema(); !r) return Fail(r.error());
    return finish();
  }

  // The next free id after run(). A failed run may already have advanced it, so it is meaningful
  // only after success.
  EntityId next_entity_id() const { return next_entity_id_; }

 private:
  // ---- reading forms ----

  std::expected<void, std::string> read_form(const Edn& form) {
    if (form.is_vector() || form.is_list()) {
      const auto& items = form.items();
      if (items.empty() || !items[0].is_keyword())
        return Fail(in_form("a form must start with :db/add or :db/retract", form));
      std::string op_name = core::to_string(items[0].as_keyword());
      bool add = op_name == ":db/add";
      if (!add && op_name != ":db/retract")
        return Fail(in_form("unsupported operation " + op_name, form));
      // A retraction must name its value too; there is no short form that retracts whatever the
      // attribute holds.
      if (items.size() != 4)
        return Fail(in_form(op_name + " takes an entity, an attribute and a value", form));
      Op op;
      op.add = add;
      op.form = &form;
      auto e = entity_of(items[1], form);
      if (!e) return Fail(e.error());
      op.e = *e;
      auto a = attribute_of(items[2], form);
      if (!a) return Fail(a.error());
      op.a = *a;
      if (auto r = value_of(op, items[3], form); !r) return Fail(r.error());
      ops_.push_back(std::move(op));
      return {};
    }
    if (form.is_map()) return read_map(form);
    return Fail("unsupported transaction form " + shown(form));
  }

  // Expands a map into one assertion for each value. The first pass looks only for :db/id, because
  // the entity must be known before any operation is built and the key may stand anywhere in the
  // map.
  std::expected<void, std::string> read_map(const Edn& form) {
    EntityRef entity;
    bool has_id = false;
    for (const auto& [k, v] : form.as_map()) {
      if (k.is_keyword() && core::to_string(k.as_keyword()) == ":db/id") {
        if (has_id) return Fail(in_form(":db/id given twice", form));
        auto e = entity_of(v, form);
        if (!e) return Fail(e.error());
        entity = *e;
        has_id = true;
      }
    }
    // Without :db/id the map still gets a tempid, so it can be upserted through a unique-identity
    // attribute like a named one. Its number keeps it apart from other such maps.
    if (!has_id) {
      entity.temp = Tempid{true, {}, anonymous_count_++};
      note_temp(entity.temp);
    }
    for (const auto& [k, v] : form.as_map()) {
      if (!k.is_keyword()) return Fail(in_form("map keys must be attribute keywords", form));
      if (core::to_string(k.as_keyword()) == ":db/id") continue;
      auto a = attribute_of(k, form);
      if (!a) return Fail(a.error());
      const core::Attribute* attr = schema_.find(*a);
      // A two-item vector starting with a keyword is ambiguous for a ref attribute and is taken as
      // one lookup ref. Two idents in a vector are therefore not read as two values, while a list
      // or set of them is.
      bool lookup_ref = attr->value_type == ValueType::Ref && v.is_vector() &&
                        v.as_vector().size() == 2 && v.as_vector()[0].is_keyword();
      bool several = (v.is_vector() || v.is_list() || v.is_set()) && !lookup_ref;
      if (several && attr->cardinality != core::Cardinality::Many)
        return Fail(in_form("a collection for cardinality-one attribute " + shown(k), form));
      auto push = [&](const Edn& value) -> std::expected<void, std::string> {
        Op op;
        op.e = entity;
        op.a = *a;
        op.form = &form;
        if (auto r = value_of(op, value, form); !r) return Fail(r.error());
        ops_.push_back(std::move(op));
        return {};
      };
      // An empty collection adds no operation.
      if (several) {
        for (const Edn& item : v.items()) {
          if (auto r = push(item); !r) return r;
        }
      } else if (auto r = push(v); !r) {
        return r;
      }
    }
    return {};
  }

  // Tempids recur across forms; the set lets just the first occurrence into `temp_order_`, which
  // fixes the order in which ids are handed out.
  void note_temp(const Tempid& temp) {
    if (temp_seen_.insert(temp).second) temp_order_.push_back(temp);
  }

  // Accepts an integer id (plain or tagged `eid`), a string tempid, an ident, or a lookup ref. A
  // tempid comes back with `id` unset; the other kinds are settled at once against the state
  // before the transaction.
  std::expected<EntityRef, std::string> entity_of(const Edn& e, const Edn& form) {
    const Edn* number = &e;
    if (const Edn* p = tagged_payload(e, "eid", Edn::Kind::Long)) number = p;
    if (number->is_long()) {
      if (number->as_long() < 0) return Fail(in_form("bad entity id " + shown(e), form));
      // Whether the number belongs to an existing entity is not decided here; apply() checks the
      // range of the entity being changed.
      return EntityRef{static_cast<EntityId>(number->as_long()), {}};
    }
    if (e.is_str()) {
      EntityRef ref;
      ref.temp = Tempid{false, e.as_str(), 0};
      note_temp(ref.temp);
      return ref;
    }
    if (e.is_keyword()) {
      auto id = idents_.entid(e.as_keyword());
      if (!id) return Fail(in_form("unknown ident " + shown(e), form));
      return EntityRef{*id, {}};
    }
    if (e.is_vector() && e.as_vector().size() == 2) {
      const auto& items = e.as_vector();
      auto a = attribute_of(items[0], form);
      if (!a) return Fail(a.error());
      const core::Attribute* attr = schema_.find(*a);
      if (!attr->unique)
        return Fail(in_form("lookup ref " + shown(e) + " needs a unique attribute", form));
      auto v = plain_value(*attr, items[1], form);
      if (!v) return Fail(v.error());
      // The search is in `before_`, so a lookup ref cannot find an entity whose unique value is
      // asserted by this same transaction.
      auto holder = before_.lookup(*a, *v);
      if (!holder) return Fail(in_form("no entity holds lookup ref " + shown(e), form));
      return EntityRef{*holder, {}};
    }
    return Fail(in_form("not an entity reference: " + shown(e), form));
  }

  // On success the id is present in `schema_`, which is why callers use the result of
  // schema_.find() without a null check.
  std::expected<EntityId, std::string> attribute_of(const Edn& a, const Edn& form) {
    std::optional<EntityId> id;
    if (a.is_keyword()) {
      id = idents_.entid(a.as_keyword());
    } else if (a.is_long() && a.as_long() >= 0) {
      id = static_cast<EntityId>(a.as_long());
    }
    if (!id || !schema_.find(*id)) return Fail(in_form("unknown attribute " + shown(a), form));
    if (*id == db::kTxInstantAttr)
      return Fail(in_form(":db/txInstant is set by the transactor", form));
    return *id;
  }

  // The value of `e` for an attribute of any type but Ref.
  std::expected<Value, std::string> plain_value(const core::Attribute& attr, const Edn& e,
                                                const Edn& form) {
    auto wrong = [&] {
      std::string text = "value " + shown(e) + " is not a ";
      text += core::type_name(attr.value_type);
      return Fail(in_form(text, form));
    };
    switch (attr.value_type) {
      case ValueType::Bool:
        if (e.is_bool()) return Value::of_bool(e.as_bool());
        return wrong();
      case ValueType::Long:
        if (e.is_long()) return Value::of_long(e.as_long());
        return wrong();
      case ValueType::Double:
        if (e.is_double()) return Value::of_double(e.as_double());
        return wrong();
      case ValueType::Instant:
        // The payload must already be an integer; a string date is refused.
        if (const Edn* p = tagged_payload(e, "inst", Edn::Kind::Long))
          return Value::of_instant(p->as_long());
        return wrong();
      case ValueType::Uuid:
        if (const Edn* p = tagged_payload(e, "uuid", Edn::Kind::Str)) {
          auto bytes = core::hex_decode(p->as_str());
          if (!bytes || bytes->size() != 16) return wrong();
          core::Uuid u = 0;
          // The first byte ends up most significant: bytes 01 and 02 fold to 0x0102 after two
          // steps, and sixteen bytes fill the 128 bits.
          for (char c : *bytes) u = (u << 8) | static_cast<unsigned char>(c);
          return Value::of_uuid(u);
        }
        return wrong();
      case ValueType::Keyword:
        // Interns into the interpreter's own copy. finish() notices that the copy has grown and
        // passes it on with the new database.
        if (e.is_keyword()) return Value::of_keyword(interner_.intern(e.as_keyword()));
        return wrong();
      case ValueType::Str:
        if (e.is_str()) return Value::of_str(e.as_str());
        return wrong();
      case ValueType::Bytes:
        if (const Edn* p = tagged_payload(e, "bytes", Edn::Kind::Str)) {
          auto bytes = core::hex_decode(p->as_str());
          if (!bytes) return wrong();
          return Value::of_bytes(*bytes);
        }
        return wrong();
      case ValueType::Ref:
        // Reached for a lookup ref whose attribute is itself a ref. The entity must be known
        // already, so a tempid is refused.
        if (auto ref = entity_of(e, form); ref && ref->id) return Value::of_ref(*ref->id);
        return wrong();
    }
    return wrong();
  }

  // Ref values go through entity_of() so they may name tempids; other types are converted to a
  // final value now.
  std::expected<void, std::string> value_of(Op& op, const Edn& e, const Edn& form) {
    const core::Attribute* attr = schema_.find(op.a);
    if (attr->value_type == ValueType::Ref) {
      auto ref = entity_of(e, form);
      if (!ref) return Fail(ref.error());
      op.ref = *ref;
      return {};
    }
    auto v = plain_value(*attr, e, form);
    if (!v) return Fail(v.error());
    op.v = std::move(*v);
    return {};
  }

  // ---- resolving ----

  // A tempid that asserts a unique-identity value held by an entity names that entity.
  std::expected<void, std::string> upsert() {
    for (const Op& op : ops_) {
      // Retractions and operations on known entities say nothing about which entity a tempid
      // stands for.
      if (!op.add || op.e.id) continue;
      const core::Attribute* attr = schema_.find(op.a);
      // Value uniqueness does not upsert: asserting a value that another entity keeps is left for
      // check_unique() to reject.
      if (!attr->unique || *attr->unique != core::Unique::Identity) continue;
      std::optional<Value> v = op.v;
      // A ref value can be looked up only if its target is known. One that names a tempid is
      // skipped, even if that tempid is resolved later in this loop.
      if (!v && op.ref && op.ref->id) v = Value::of_ref(*op.ref->id);
      if (!v) continue;
      auto holder = before_.lookup(op.a, *v);
      if (!holder) continue;
      // Several identity values may point a tempid at the same holder, but two different holders
      // are a conflict. Two different tempids may resolve to one entity, and their operations then
      // meet in the same slots.
      auto [it, inserted] = resolved_.emplace(op.e.temp, *holder);
      if (!inserted && it->second != *holder)
        return Fail(in_form("one tempid names two existing entities", *op.form));
    }
    return {};
  }

  // Valid once run() has given an id to each tempid in `temp_order_`; before that, at() would
  // throw for an unresolved one.
  EntityId resolve(const EntityRef& ref) const {
    return ref.id ? *ref.id : resolved_.at(ref.temp);
  }

  // Finds or creates the slot, loading its starting values on first touch. The returned reference
  // may dangle after another call, since adding a slot can reallocate the vector; the index map
  // stores positions for the same reason.
  Slot& slot(EntityId e, EntityId a) {
    auto [it, inserted] = slot_index_.emplace(std::pair{e, a}, slots_.size());
    if (inserted) {
      Slot s;
      s.e = e;
      s.a = a;
      s.start = before_.values(e, a);
      s.now.insert(s.start.begin(), s.start.end());
      slots_.push_back(std::move(s));
    }
    return slots_[it->second];
  }

  std::expected<void, std::string> apply(const Op& op) {
    EntityId e = resolve(op.e);
    if (e < kFirstUserEntity)
      return Fail(in_form("built-in entity " + std::to_string(e) + " cannot be changed", *op.form));
    // New ids were allocated before this point, so tempids pass, while a number at or beyond the
    // counter was never handed out.
    if (e >= next_entity_id_)
      return Fail(in_form("entity " + std::to_string(e) + " does not exist", *op.form));
    Value v = op.v ? *op.v : Value::of_ref(resolve(*op.ref));
    Slot& s = slot(e, op.a);
    if (!op.add) {
      // Retracting a value that is not there has no effect and is not an error.
      s.now.erase(v);
      return {};
    }
    const core::Attribute* attr = schema_.find(op.a);
    // A new value replaces the old one, but not one asserted by this same transaction. Starting
    // from {5}, adding 6 leaves {6}; adding 7 as well fails, because 6 was asserted and is still
    // present. Retracting 6 in between lets 7 in, and adding 6 twice is harmless.
    if (attr->cardinality == core::Cardinality::One && !s.now.contains(v)) {
      for (const Value& w : s.asserted) {
        if (s.now.contains(w))
          return Fail(in_form("two values for one cardinality-one attribute of entity " +
                                  std::to_string(e),
                              *op.form));
      }
      s.now.clear();
    }
    s.now.insert(v);
    s.asserted.insert(v);
    s.form = op.form;
    return {};
  }

  // Runs after all operations, so a unique value can move between entities whatever the order of
  // the forms.
  std::expected<void, std::string> check_unique() {
    std::map<std::pair<EntityId, Value>, EntityId> claimed;
    for (const Slot& s : slots_) {
      const core::Attribute* attr = schema_.find(s.a);
      if (!attr->unique) continue;
      for (const Value& v : s.now) {
        // Values held from the start are not new claims.
        if (std::find(s.start.begin(), s.start.end(), v) != s.start.end()) continue;
        // Catches two entities gaining the same value within this transaction, which a lookup in
        // `before_` cannot see.
        auto [it, inserted] = claimed.emplace(std::pair{s.a, v}, s.e);
        bool clash = !inserted && it->second != s.e;
        if (auto holder = before_.lookup(s.a, v); holder && *holder != s.e) {
          // An earlier holder blocks the claim unless its own slot was touched and no longer has
          // the value. If A held "x" and the transaction retracts it from A and adds it to B, A's
          // slot lacks "x" and B may take it.
          auto other = slot_index_.find(std::pair{*holder, s.a});
          clash = clash || other == slot_index_.end() || slots_[other->second].now.contains(v);
        }
        if (clash) {
          std::string text = "unique value of attribute ";
          text += attribute_name(s.a);
          text += " already held by another entity (entity " + std::to_string(s.e) + ")";
          return Fail(s.form ? in_form(text, *s.form) : text);
        }
      }
    }
    return {};
  }

  std::string attribute_name(EntityId a) const {
    if (const core::Keyword* k = idents_.ident(a)) return core::to_string(*k);
    return std::to_string(a);
  }

  // The values of (e, a) after this transaction.
  std::vector<Value> after(EntityId e, EntityId a) const {
    // An untouched slot has no entry, so its values are still those of `before_`.
    auto it = slot_index_.find(std::pair{e, a});
    if (it == slot_index_.end()) return before_.values(e, a);
    const auto& now = slots_[it->second].now;
    return {now.begin(), now.end()};
  }

  // Rebuilds the definition of each entity whose naming or schema facts were touched, from its
  // complete final facts and not just the changed ones. Changing one flag of an existing attribute
  // thus keeps its other settings.
  std::expected<void, std::string> update_schema() {
    std::set<EntityId> defined;
    for (const Slot& s : slots_) {
      // Relies on the ids from kValueTypeAttr to kNoHistoryAttr being one unbroken range of
      // definition attributes.
      if (s.a == kIdentAttr || (s.a >= kValueTypeAttr && s.a <= kNoHistoryAttr))
        defined.insert(s.e);
    }
    for (EntityId e : defined) {
      auto ident = after(e, kIdentAttr);
      const core::Keyword* name =
          ident.empty() ? nullptr : interner_.resolve(ident[0].as_keyword());
      if (name) idents_.insert(*name, e);
      std::string shown_name = name ? core::to_string(*name) : "entity " + std::to_string(e);
      auto value_type = after(e, kValueTypeAttr);
      auto cardinality = after(e, kCardinalityAttr);
      auto unique = after(e, kUniqueAttr);
      const core::Attribute* old = schema_.find(e);
      // An entity with just an ident is a plain named entity, such as an enum value, and needs no
      // schema entry. Other definition facts without a value type are an incomplete attribute.
      if (value_type.empty()) {
        if (old) return Fail("attribute " + shown_name + " cannot lose its value type");
        if (!cardinality.empty() || !unique.empty() || !after(e, kIsComponentAttr).empty() ||
            !after(e, kIndexAttr).empty() || !after(e, kNoHistoryAttr).empty())
          return Fail("attribute definition " + shown_name + " needs :db/valueType");
        continue;
      }
      if (!name) return Fail("attribute definition " + shown_name + " needs :db/ident");
      if (cardinality.empty())
        return Fail("attribute definition " + shown_name + " needs :db/cardinality");
      EntityId vt = value_type[0].as_ref();
      // Value type entities sit at kValueTypeBase plus the ValueType number, 0 to 8. The string
      // type is base + 6, and the subtraction below gives back 6; the range check keeps that cast
      // within the enum.
      if (vt < kValueTypeBase || vt > kValueTypeBase + 8)
        return Fail("attribute definition " + shown_name + " has an unknown :db/valueType");
      EntityId card = cardinality[0].as_ref();
      if (card != kCardinalityOne && card != kCardinalityMany)
        return Fail("attribute definition " + shown_name + " has an unknown :db/cardinality");
      core::Attribute attr;
      attr.id = e;
      attr.value_type = static_cast<ValueType>(vt - kValueTypeBase);
      attr.cardinality = card == kCardinalityOne ? core::Cardinality::One : core::Cardinality::Many;
      if (!unique.empty()) {
        EntityId u = unique[0].as_ref();
        if (u != kUniqueIdentity && u != kUniqueValue)
          return Fail("attribute definition " + shown_name + " has an unknown :db/unique");
        attr.unique = u == kUniqueIdentity ? core::Unique::Identity : core::Unique::Value;
      }
      // A flag that was never asserted, or was retracted, counts as false.
      auto flag = [&](EntityId a) {
        auto v = after(e, a);
        return !v.empty() && v[0].as_bool();
      };
      attr.is_component = flag(kIsComponentAttr);
      attr.indexed = flag(kIndexAttr);
      attr.no_history = flag(kNoHistoryAttr);
      if (attr.is_component && attr.value_type != ValueType::Ref)
        return Fail("attribute " + shown_name + " is a component but not of type ref");
      // `old` still describes the attribute before this entity's update, because insert() comes
      // last.
      if (old && old->value_type != attr.value_type)
        return Fail("attribute " + shown_name + " cannot change its value type");
      schema_.insert(attr);
    }
    return {};
  }

  // Emits the difference between `start` and `now` for each slot. {5} becoming {6} gives a
  // retraction of 5 and an assertion of 6, while asserting 5 again gives nothing. Within a slot,
  // retractions come before assertions.
  TxOutcome finish() {
    TxOutcome out;
    const EntityId tx = core::tx_entity_id(t_);
    for (const Slot& s : slots_) {
      for (const Value& v : s.start) {
        if (!s.now.contains(v)) out.datoms.push_back(core::Datom{s.e, s.a, v, tx, false});
      }
      for (const Value& v : s.now) {
        if (std::find(s.start.begin(), s.start.end(), v) == s.start.end())
          out.datoms.push_back(core::Datom{s.e, s.a, v, tx, true});
      }
    }
    // Added directly, since attribute_of() refuses this attribute in forms. Even a transaction
    // that changes nothing therefore yields one datom.
    out.datoms.push_back(
        core::Datom{tx, db::kTxInstantAttr, Value::of_instant(instant_), tx, true});
    for (const auto& [temp, id] : resolved_) {
      // Anonymous tempids have no name by which a caller could ask for them.
      if (!temp.anonymous) out.tempids.emplace(temp.name, id);
    }
    out.naming_changed = !(schema_ == before_.schema()) || !(idents_ == before_.idents());
    db::Db next = before_;
    // A keyword used merely as a value grows the interner without changing schema or idents. The
    // new interner is still needed then, so that keyword values in the datoms can be resolved; it
    // must be in place before the datoms are added.
    if (out.naming_changed || interner_.size() != before_.interner().size()) {
      next = next.with_schema(schema_, idents_,
                              std::make_shared<const core::KeywordInterner>(interner_));
    }
    out.db_after = next.with_transaction_at(t_, instant_, out.datoms);
    return out;
  }

  const db::Db& before_;
  core::Schema schema_;
  core::Idents idents_;
  core::KeywordInterner interner_;
  std::uint64_t t_;
  std::int64_t instant_;
  EntityId next_entity_id_;
  std::vector<Op> ops_;
  std::vector<Tempid> temp_order_;  // in order of first appearance
  std::set<Tempid> temp_seen_;
  std::map<Tempid, EntityId> resolved_;
  std::uint64_t anonymous_count_ = 0;
  std::vector<Slot> slots_;
  std::map<std::pair<EntityId, EntityId>, std::size_t> slot_index_;
};

}  // namespace

// Makes the starting database in which attributes can be defined: the definition attributes
// themselves, plus idents for the entities their ref values name. Those idents let a transaction
// write :db.type/string or :db.cardinality/one where a ref is expected.
db::Db bootstrap_db() {
  core::Schema schema;
  core::Idents idents;
  for (const BuiltinAttribute& b : kBuiltinAttributes) {
    core::Attribute a;
    a.id = b.id;
    a.value_type = b.type;
    if (b.unique_identity) a.unique = core::Unique::Identity;
    schema.insert(a);
    idents.insert(core::Keyword::parse(b.ident), b.id);
  }
  // The position in the table is the ValueType number, so its order must match the enum;
  // update_schema() reverses this sum.
  for (std::size_t i = 0; i < std::size(kValueTypeIdents); ++i)
    idents.insert(core::Keyword::parse(kValueTypeIdents[i]), kValueTypeBase + i);
  idents.insert(core::Keyword::parse("db.cardinality/one"), kCardinalityOne);
  idents.insert(core::Keyword::parse("db.cardinality/many"), kCardinalityMany);
  idents.insert(core::Keyword::parse("db.unique/identity"), kUniqueIdentity);
  idents.insert(core::Keyword::parse("db.unique/value"), kUniqueValue);
  return db::Db(std::move(schema)).with_naming(std::move(idents), core::KeywordInterner());
}

// `next_entity_id` is both input and output. It moves forward only on success, so ids allocated by
// a failed transaction are used again by the next one.
std::expected<TxOutcome, std::string> interpret_transaction(const db::Db& before,
                                                            const core::Edn& tx_data,
                                                            std::int64_t instant,
                                                            core::EntityId& next_entity_id) {
  Interpreter interpreter(before, instant, next_entity_id);
  auto outcome = interpreter.run(tx_data);
  if (outcome) next_entity_id = interpreter.next_entity_id();
  return outcome;
}

}  // namespace velsar::standin
