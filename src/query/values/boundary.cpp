/*
 * Converts Edn to Values on the way in and Values to Edn on the way out. Inward, input_value tries
 * the plain conversion of edn_to_value first and only then reads the input as a lookup ref, whose
 * value goes through the same conversion and is widened to the attribute's type. Outward, two
 * functions share one conversion for all other variants and differ only in how they treat a
 * keyword id that does not resolve. The directions are not exact inverses: a Ref leaves as a plain
 * Long and would come back as a Long, and #bytes and #kw are written but not read.
 */
#include "query/values/boundary.hpp"

#include <limits>

#include "core/hex.hpp"
#include "db/db.hpp"

namespace velsar::query {

using core::Edn;
using core::Value;
using core::ValueType;

namespace {

// An optional "+", then one or more hexadecimal digits whose value is below 2^128.
std::optional<core::Uuid> parse_uuid(std::string_view s) {
  // At most one sign is dropped, and the empty test after it rejects a lone "+" as well as an
  // empty string.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  core::Uuid u = 0;
  for (char c : s) {
    const auto d = core::hex_digit_value(c);
    if (!d) return std::nullopt;
    // Tests the top four bits before they are shifted out. Leading zeros never set them, so the
    // limit is on the value and not on the number of digits.
    if ((u >> 124) != 0) return std::nullopt;  // a further digit would pass 2^128
    u = (u << 4) | *d;
  }
  return u;
}

// An unknown tag, a payload of the wrong kind and a negative id all reach the final return and
// give none. The sign tests matter because the casts to unsigned would turn -1 into a huge id.
std::optional<Value> tagged_to_value(const Edn::Tagged& t) {
  const Edn& v = t.value;
  if (t.tag == "tx") {
    if (v.is_long() && v.as_long() >= 0) {
      return Value::of_ref(core::tx_entity_id(static_cast<std::uint64_t>(v.as_long())));
    }
  } else if (t.tag == "eid") {
    if (v.is_long() && v.as_long() >= 0) {
      return Value::of_ref(static_cast<core::EntityId>(v.as_long()));
    }
  } else if (t.tag == "inst") {
    if (v.is_long()) return Value::of_instant(v.as_long());
  } else if (t.tag == "uuid") {
    if (v.is_str()) {
      if (auto u = parse_uuid(v.as_str())) return Value::of_uuid(*u);
    }
  }
  return std::nullopt;
}

constexpr auto kMaxLong = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

}  // namespace

std::optional<Value> edn_to_value(const db::Db* db, const Edn& edn) {
  switch (edn.kind()) {
    case Edn::Kind::Bool:
      return Value::of_bool(edn.as_bool());
    case Edn::Kind::Long:
      return Value::of_long(edn.as_long());
    case Edn::Kind::Double:
      return Value::of_double(edn.as_double());
    case Edn::Kind::Str:
      return Value::of_str(std::string_view(edn.as_str()));
    case Edn::Kind::Keyword: {
      std::optional<std::uint64_t> id;
      if (db != nullptr) id = db->interner().get(edn.as_keyword());
      // A keyword the interner lacks is not an error: the reserved id lets the conversion succeed.
      return Value::of_keyword(id.value_or(kUnknownKeywordId));
    }
    case Edn::Kind::Tagged:
      return tagged_to_value(edn.as_tagged());
    default:
      return std::nullopt;
  }
}

namespace {

// The EDN form of a value that is not a keyword. REQUIRES: !value.is(ValueType::Keyword).
Edn non_keyword_to_edn(const Value& value) {
  switch (value.type()) {
    case ValueType::Bool:
      return Edn::bool_(value.as_bool());
    case ValueType::Long:
      return Edn::long_(value.as_long());
    case ValueType::Double:
      return Edn::double_(value.as_double());
    case ValueType::Instant:
      return Edn::tagged("inst", Edn::long_(value.as_instant()));
    case ValueType::Uuid:
      return Edn::tagged("uuid", Edn::str(core::uuid_hex(value.as_uuid())));
    case ValueType::Keyword:
      // Not reached while the precondition holds; a keyword passed here would come out as Nil.
      break;
    case ValueType::Str:
      return Edn::str(std::string(value.as_str()));
    case ValueType::Bytes:
      return Edn::tagged("bytes", Edn::str(core::hex_encode(value.as_bytes())));
    case ValueType::Ref: {
      core::EntityId e = value.as_ref();
      // Clamps before the cast, so an id of 2^63 gives 2^63-1 and not a negative number.
      return Edn::long_(static_cast<std::int64_t>(e > kMaxLong ? kMaxLong : e));
    }
  }
  return Edn::nil();
}

}  // namespace

Edn value_to_edn(const db::Db& db, const Value& value) {
  if (!value.is(ValueType::Keyword)) return non_keyword_to_edn(value);
  if (const core::Keyword* k = db.interner().resolve(value.as_keyword())) return Edn::keyword(*k);
  std::uint64_t id = value.as_keyword();
  // Ids too large for a Long become -1 instead of being clamped, so they cannot be mistaken for a
  // real id; kUnknownKeywordId prints this way.
  return Edn::tagged("kw", Edn::long_(id > kMaxLong ? -1 : static_cast<std::int64_t>(id)));
}

Edn interned_value_to_edn(const core::KeywordInterner& interner, const Value& value) {
  if (!value.is(ValueType::Keyword)) return non_keyword_to_edn(value);
  if (const core::Keyword* k = interner.resolve(value.as_keyword())) return Edn::keyword(*k);
  return Edn::nil();
}

// The widening to Double can lose precision: 9007199254740993 (2^53 + 1) becomes 9007199254740992.
// A negative Long meant for a Ref stays a Long, so callers cannot assume the result has the
// requested type.
Value coerce_for_type(Value value, ValueType type) {
  if (!value.is(ValueType::Long)) return value;
  std::int64_t n = value.as_long();
  switch (type) {
    case ValueType::Double:
      return Value::of_double(static_cast<double>(n));
    case ValueType::Instant:
      return Value::of_instant(n);
    case ValueType::Ref:
      if (n >= 0) return Value::of_ref(static_cast<core::EntityId>(n));
      return value;
    default:
      return value;
  }
}

QueryResult<Value> input_value(const db::Db* db, const Edn& edn) {
  if (auto v = edn_to_value(db, edn)) return *v;
  // Only a vector of two with a keyword first qualifies; a list of the same shape falls through to
  // the last error.
  if (db != nullptr && edn.is_vector() && edn.as_vector().size() == 2 &&
      edn.as_vector()[0].is_keyword()) {
    const core::Keyword& attr_kw = edn.as_vector()[0].as_keyword();
    const Edn& raw = edn.as_vector()[1];
    auto attr = db->idents().entid(attr_kw);
    if (!attr) return std::unexpected(QueryError::unknown_ident(attr_kw));
    // Uses the plain conversion, so a lookup ref nested as the value is refused and there is no
    // recursion.
    auto v = edn_to_value(db, raw);
    if (!v) return std::unexpected(QueryError::type("bad lookup ref value " + core::to_string(raw)));
    // Gives the value the attribute's own type before the lookup: for a Double attribute, 5 is
    // looked up as 5.0. Without a schema entry the value is used as converted.
    if (const core::Attribute* a = db->schema().find(*attr)) {
      v = coerce_for_type(std::move(*v), a->value_type);
    }
    if (auto e = db->lookup(*attr, *v)) return Value::of_ref(*e);
    return std::unexpected(QueryError::type("lookup ref " + core::to_string(edn) + " did not resolve"));
  }
  return std::unexpected(QueryError::type("cannot convert input " + core::to_string(edn)));
}

}  // namespace velsar::query
