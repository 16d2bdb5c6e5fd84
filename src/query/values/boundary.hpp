// The value boundary: the one place where EDN constants, inputs and results meet the Values that
// datoms hold.
//
// Keyword values hold ids of a database's KeywordInterner, so the conversions take a database;
// they only read it and never intern a keyword. A database argument given as a pointer may be
// null (no database). Pure functions over immutable inputs; safe from any thread.
#pragma once

#include <optional>

#include "core/edn.hpp"
#include "core/schema.hpp"
#include "core/value.hpp"
#include "query/query_error.hpp"

namespace velsar::db {
class Db;
}

namespace velsar::query {

// The keyword id that stands for a keyword the interner does not hold; no stored value has it.
inline constexpr std::uint64_t kUnknownKeywordId = ~std::uint64_t{0};

// The Value of an EDN constant, or none when it has no Value form: Bool, Long, Double and Str as
// themselves; a Keyword as its id in db's interner (kUnknownKeywordId when the interner lacks it
// or db is null); #tx n (n >= 0) as Ref of tx_entity_id(n); #eid n (n >= 0) as Ref n; #inst n as
// Instant n; #uuid "hex" as the Uuid of an optional "+" and one or more hexadecimal digits (no
// dashes, no whitespace) below 2^128. Everything else gives none.
std::optional<core::Value> edn_to_value(const db::Db* db, const core::Edn& edn);

// The EDN form of a value: Bool, Long, Double, Str as themselves; #inst ms; #uuid with 32
// lower-case hexadecimal digits; a keyword as the Keyword db's interner holds for its id, else
// #kw id (#kw -1 for ids above 2^63-1); #bytes with two lower-case hexadecimal digits per byte;
// a Ref as a Long clamped to 2^63-1. Never fails.
core::Edn value_to_edn(const db::Db& db, const core::Value& value);

// The EDN form of a value whose keyword ids belong to `interner` alone (a value decoded from a
// wire payload): as value_to_edn, except that a keyword id the interner does not hold gives Nil.
core::Edn interned_value_to_edn(const core::KeywordInterner& interner, const core::Value& value);

// Widens a Long to an attribute's value type: to Double (nearest), to Instant, or to Ref when
// not negative. Every other value comes back unchanged.
core::Value coerce_for_type(core::Value value, core::ValueType type);

// A query input as a Value: edn_to_value when it has a Value form; otherwise, with a database, a
// lookup ref [:attr value] resolved to the Ref of the entity holding the value (UnknownIdent
// when :attr is not an ident; Type "bad lookup ref value {}" or "lookup ref {} did not
// resolve"); otherwise Type "cannot convert input {}".
QueryResult<core::Value> input_value(const db::Db* db, const core::Edn& edn);

}  // namespace velsar::query
