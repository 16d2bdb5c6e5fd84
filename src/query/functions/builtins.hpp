// The 36 built-in functions and predicates that predicate and function clauses call by name.
//
// Built-ins are pure functions of their argument values: they read no database and keep no
// state, so they are safe from any thread. Integer arithmetic is checked: overflow, a zero
// divisor and the minimum long divided by -1 are Type errors, never undefined behaviour.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/value.hpp"
#include "query/functions/call_result.hpp"
#include "query/query_error.hpp"

namespace velsar::query {

// The built-ins, one per name.
enum class Builtin : std::uint8_t {
  Mul, Add, Sub, Div, Lt, Eq, Gt,
  Le, Ge, EqEq, NotEqBang,
  Rem, Mod, Inc, Dec, Abs, Min, Max, Str,
  NotEq, Odd, Pos, Neg, Quot, Subs,
  Even, Zero, True, Count,
  False,
  Identity,
  Includes,
  EndsWith, UpperCase, LowerCase,
  StartsWith,
};

// The built-in called `name`, or none. Looked up once per clause, not per call.
std::optional<Builtin> find_builtin(std::string_view name);

// True exactly for the names of the 36 built-ins.
bool is_native(std::string_view name);

// The chained comparisons <, >, <= and >=: Lt, Gt, Le and Ge.
constexpr bool is_comparison(Builtin b) {
  return b == Builtin::Lt || b == Builtin::Gt || b == Builtin::Le || b == Builtin::Ge;
}

// Whether two values that compare as `c` are in the order of the comparison `b`.
// REQUIRES: is_comparison(b).
inline bool holds_for(Builtin b, std::strong_ordering c) {
  switch (b) {
    case Builtin::Lt: return c < 0;
    case Builtin::Gt: return c > 0;
    case Builtin::Le: return c <= 0;
    case Builtin::Ge: return c >= 0;
    default: return false;
  }
}

// What the comparison `b` answers for `values`: whether each adjacent pair is in its order,
// stopping at the first pair that is not; or the error of `compare` for the first pair that does
// not compare. call() answers the same as a Test; this builds no CallResult, for predicate
// clauses that test row after row. REQUIRES: is_comparison(b).
QueryResult<bool> holds_in_chain(Builtin b, std::span<const core::Value* const> values);

// Evaluates the built-in `name` over `args` (in call order). Predicates answer Test, every other
// built-in Scalar. A name that is not built in gives Unsupported "unknown function or predicate
// {}"; a wrong argument count Arity "wrong number of arguments to {}"; an argument of the wrong
// kind Type "{} cannot be applied to {:?}" (the name and the whole argument list).
QueryResult<CallResult> call(std::string_view name, std::span<const core::Value> args);
// call() of the built-in `b`, found by find_builtin(name); `name` is for error texts.
QueryResult<CallResult> call(Builtin b, std::string_view name, std::span<const core::Value> args);

// The text of one value as `str` writes it: booleans, decimal integers and instants, positional
// shortest doubles ("1", "0.5", "-0", "NaN", "inf", "-inf"), 32 hexadecimal digits for a UUID,
// ":kw" and the id for a keyword, the bare text of a string, "[00, ab]" for bytes, and the
// unsigned entity number of a Ref.
std::string value_to_display(const core::Value& v);

}  // namespace velsar::query
