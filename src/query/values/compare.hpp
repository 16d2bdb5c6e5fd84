// The numeric ordering of values shared by the comparison built-ins and the aggregates.
//
// Unlike the total order of Value, `compare` compares numbers across variants (a Long, an Instant
// and a Ref below 2^63 are integers; a Double is a float) and refuses to order values of unlike
// kinds. It is not a strict weak order across integers and floats (two longs that round to the
// same double each equal that double but not each other), so sort with it only by a merge sort
// that tolerates that. Pure functions; safe from any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <variant>

#include "core/value.hpp"
#include "query/query_error.hpp"

namespace velsar::query {

// The numeric class of a value: an integer (Long, Instant, Ref below 2^63 read as signed), a
// float (Double), or none (every other value, and a Ref of 2^63 or more).
using Numeric = std::variant<std::monostate, std::int64_t, double>;
Numeric as_num(const core::Value& v);

// less, equal or greater; or Type "cannot compare {:?} with {:?}" (a, then b, debug form).
// Numbers compare as numbers (an integer against a float through the nearest double, floats by
// the IEEE 754 total order); otherwise both must be Bool, Uuid, Keyword (by id), Str or Bytes of
// the same variant.
QueryResult<std::strong_ordering> compare(const core::Value& a, const core::Value& b);

// True when `compare` says equal; false when it says otherwise or fails.
bool loose_eq(const core::Value& a, const core::Value& b);

}  // namespace velsar::query
