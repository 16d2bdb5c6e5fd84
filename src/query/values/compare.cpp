/*
 * Orders two values as numbers when both classify as such through as_num, and otherwise by the
 * total order of Value when they share a listed non-numeric variant. Any other pair yields an
 * error, which loose_eq turns into false.
 */
#include "query/values/compare.hpp"

namespace velsar::query {

using core::TotalF64;
using core::Value;
using core::ValueType;

Numeric as_num(const Value& v) {
  switch (v.type()) {
    case ValueType::Long:
    case ValueType::Instant:
      return v.as_long();
    case ValueType::Double:
      return v.as_double();
    case ValueType::Ref:
      // A Ref of 2^63 or more would turn negative in this cast and sort below small ones.
      if (v.as_ref() < (std::uint64_t{1} << 63)) return static_cast<std::int64_t>(v.as_ref());
      return std::monostate{};
    default:
      return std::monostate{};
  }
}

namespace {

// Negative zero sorts below positive zero here, so Long 0 is greater than Double -0.0.
std::strong_ordering total(double a, double b) { return TotalF64{a} <=> TotalF64{b}; }

}  // namespace

QueryResult<std::strong_ordering> compare(const Value& a, const Value& b) {
  // The common case, two Longs, without going through Numeric.
  if (a.is(ValueType::Long) && b.is(ValueType::Long)) return a.as_long() <=> b.as_long();
  Numeric na = as_num(a);
  Numeric nb = as_num(b);
  if (na.index() != 0 && nb.index() != 0) {
    if (auto* ia = std::get_if<std::int64_t>(&na)) {
      if (auto* ib = std::get_if<std::int64_t>(&nb)) return *ia <=> *ib;
      // Long 9007199254740993 rounds to 9007199254740992.0, so it equals that Double.
      return total(static_cast<double>(*ia), std::get<double>(nb));
    }
    double fa = std::get<double>(na);
    if (auto* ib = std::get_if<std::int64_t>(&nb)) return total(fa, static_cast<double>(*ib));
    return total(fa, std::get<double>(nb));
  }
  if (a.type() == b.type()) {
    switch (a.type()) {
      case ValueType::Bool:
      case ValueType::Uuid:
      case ValueType::Keyword:
      case ValueType::Str:
      case ValueType::Bytes:
        // Within these variants the total order of Value is exactly the wanted order.
        return a <=> b;
      // Two Refs of 2^63 or more reach this and go on to the error.
      default:
        break;
    }
  }
  return std::unexpected(
      QueryError::type("cannot compare " + core::debug(a) + " with " + core::debug(b)));
}

bool loose_eq(const Value& a, const Value& b) {
  auto c = compare(a, b);
  return c && *c == std::strong_ordering::equal;
}

}  // namespace velsar::query
