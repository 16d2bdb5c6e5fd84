/*
 * Evaluates the built-in functions and predicates of queries. A name is resolved to a Builtin by
 * scanning one table, and `call` switches on that to a helper shared by similar operations: a left
 * fold for + - *, a common path for quot, rem and mod, a walk over neighbouring arguments for the
 * comparisons, and small wrappers for text and Long tests. Failures come back as QueryError
 * values, and the name travels along with the arguments for their messages. A success is either a
 * scalar or the outcome of a test. No state is carried from one call to the next.
 */
#include "query/functions/builtins.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "query/functions/unicode_text.hpp"
#include "query/values/compare.hpp"

namespace velsar::query {

using core::Value;
using core::ValueType;

namespace {

using Args = std::span<const Value>;

// Every built-in by name: the one table the names are looked up in, once per clause.
constexpr std::pair<std::string_view, Builtin> kBuiltins[] = {
    {"*", Builtin::Mul},          {"+", Builtin::Add},
    {"-", Builtin::Sub},          {"/", Builtin::Div},
    {"<", Builtin::Lt},           {"=", Builtin::Eq},
    {">", Builtin::Gt},           {"<=", Builtin::Le},
    {">=", Builtin::Ge},          {"==", Builtin::EqEq},
    {"!=", Builtin::NotEqBang},   {"rem", Builtin::Rem},
    {"mod", Builtin::Mod},        {"inc", Builtin::Inc},
    {"dec", Builtin::Dec},        {"abs", Builtin::Abs},
    {"min", Builtin::Min},        {"max", Builtin::Max},
    {"str", Builtin::Str},        {"not=", Builtin::NotEq},
    {"odd?", Builtin::Odd},       {"pos?", Builtin::Pos},
    {"neg?", Builtin::Neg},       {"quot", Builtin::Quot},
    {"subs", Builtin::Subs},      {"even?", Builtin::Even},
    {"zero?", Builtin::Zero},     {"true?", Builtin::True},
    {"count", Builtin::Count},    {"false?", Builtin::False},
    {"identity", Builtin::Identity}, {"includes?", Builtin::Includes},
    {"ends-with?", Builtin::EndsWith}, {"upper-case", Builtin::UpperCase},
    {"lower-case", Builtin::LowerCase}, {"starts-with?", Builtin::StartsWith},
};
// Adding a built-in means changing this count as well as adding its case to the switch in `call`.
// The count does not show a name entered twice; find_builtin would return the first of the two.
static_assert(std::size(kBuiltins) == 36);

// ---- errors and argument checks ----

QueryError type_error(std::string_view name, Args args) {
  // The message shows the whole argument list, not just the argument that was refused.
  return QueryError::type(std::string(name) + " cannot be applied to " + debug_values(args));
}
QueryError arity_error(std::string_view name) {
  return QueryError::arity("wrong number of arguments to " + std::string(name));
}
QueryError overflow(std::string_view name) {
  return QueryError::type(std::string(name) + " overflowed");
}
QueryError division_by_zero() { return QueryError::type("division by zero"); }

// The count is checked before args[0] is read, so a wrong count is an Arity error and a wrong
// variant a Type error. Doubles are refused even when whole: (inc 1.0) fails.
QueryResult<std::int64_t> one_long(std::string_view name, Args args) {
  if (args.size() != 1) return std::unexpected(arity_error(name));
  if (!args[0].is(ValueType::Long)) return std::unexpected(type_error(name, args));
  return args[0].as_long();
}

struct LongPair {
  std::int64_t a, b;
};
QueryResult<LongPair> two_longs(std::string_view name, Args args) {
  if (args.size() != 2) return std::unexpected(arity_error(name));
  if (!args[0].is(ValueType::Long) || !args[1].is(ValueType::Long)) {
    return std::unexpected(type_error(name, args));
  }
  return LongPair{args[0].as_long(), args[1].as_long()};
}

// Argument i exists and is a Str; a missing argument is a Type error, not Arity.
QueryResult<std::string_view> string_arg(std::string_view name, Args args, std::size_t i) {
  // The bounds test has to come first, as it keeps args[i] from being read past the end.
  if (i >= args.size() || !args[i].is(ValueType::Str)) {
    return std::unexpected(type_error(name, args));
  }
  return args[i].as_str();
}

// The second argument exists and is a Long.
QueryResult<std::int64_t> long_arg(std::string_view name, Args args) {
  if (args.size() < 2 || !args[1].is(ValueType::Long)) {
    return std::unexpected(type_error(name, args));
  }
  return args[1].as_long();
}

// ---- arithmetic ----

enum class Op { Add, Sub, Mul };

// Left fold of +, - and *: Long with Long by overflow-checked arithmetic; once a Double meets
// the accumulator, it stays a Double.
QueryResult<CallResult> fold_numeric(std::string_view name, Op op, Args args) {
  // There is no neutral starting value for an empty call: (+) is an arity error, not 0.
  if (args.empty()) return std::unexpected(arity_error(name));
  const Value& first = args[0];
  // The first argument never passes through the loop, so its type is checked here; otherwise a
  // lone Str would be taken for a number.
  if (!first.is(ValueType::Long) && !first.is(ValueType::Double)) {
    return std::unexpected(type_error(name, args));
  }
  // `is_long` tells which accumulator is live: `lacc` while only Longs have been seen, `dacc` from
  // the first Double on. It never turns back to true.
  bool is_long = first.is(ValueType::Long);
  std::int64_t lacc = is_long ? first.as_long() : 0;
  double dacc = is_long ? 0.0 : first.as_double();
  auto apply_double = [op](double a, double b) {
    switch (op) {
      case Op::Add: return a + b;
      case Op::Sub: return a - b;
      case Op::Mul: return a * b;
    }
    return a;
  };
  for (std::size_t i = 1; i < args.size(); ++i) {
    const Value& x = args[i];
    if (x.is(ValueType::Long)) {
      if (is_long) {
        std::int64_t r;
        bool over = false;
        switch (op) {
          case Op::Add: over = __builtin_add_overflow(lacc, x.as_long(), &r); break;
          case Op::Sub: over = __builtin_sub_overflow(lacc, x.as_long(), &r); break;
          case Op::Mul: over = __builtin_mul_overflow(lacc, x.as_long(), &r); break;
        }
        // Overflow is reported as soon as a step overflows, even if a later argument is a Double:
        // adding 1 and then 0.5 to the largest long fails at the 1, while putting the 0.5 first
        // makes the whole sum a Double one.
        if (over) return std::unexpected(overflow(name));
        lacc = r;
      } else {
        dacc = apply_double(dacc, static_cast<double>(x.as_long()));
      }
    } else if (x.is(ValueType::Double)) {
      // The Long total so far is carried over before the Double is applied: (+ 1 2 0.5) goes from
      // Long 3 to 3.0 and then 3.5. Totals beyond 2^53 in magnitude may be rounded by this
      // conversion.
      if (is_long) {
        dacc = static_cast<double>(lacc);
        is_long = false;
      }
      dacc = apply_double(dacc, x.as_double());
    } else {
      return std::unexpected(type_error(name, args));
    }
  }
  return CallResult::scalar(is_long ? Value::of_long(lacc) : Value::of_double(dacc));
}

constexpr std::int64_t kMinLong = std::numeric_limits<std::int64_t>::min();

// Two Longs give a Long when the division is exact and a Double otherwise: (/ 6 3) is 2 and (/ 7
// 2) is 3.5. Other numeric pairs are divided as doubles.
QueryResult<CallResult> divide(std::string_view name, Args args) {
  if (args.size() != 2) return std::unexpected(arity_error(name));
  if (args[0].is(ValueType::Long) && args[1].is(ValueType::Long)) {
    std::int64_t a = args[0].as_long();
    std::int64_t b = args[1].as_long();
    if (b == 0) return std::unexpected(division_by_zero());
    // The quotient would be 2^63, one more than a long can hold. The test must precede a % b,
    // which is undefined for this pair too.
    if (a == kMinLong && b == -1) return std::unexpected(overflow(name));
    if (a % b == 0) return CallResult::scalar(Value::of_long(a / b));
    return CallResult::scalar(Value::of_double(static_cast<double>(a) / static_cast<double>(b)));
  }
  auto to_double = [](const Numeric& n) -> std::optional<double> {
    if (auto* i = std::get_if<std::int64_t>(&n)) return static_cast<double>(*i);
    if (auto* d = std::get_if<double>(&n)) return *d;
    return std::nullopt;
  };
  auto a = to_double(as_num(args[0]));
  auto b = to_double(as_num(args[1]));
  if (!a || !b) return std::unexpected(type_error(name, args));
  // The zero check above covers two Longs only. Here the division follows IEEE 754, so (/ 1.0 0.0)
  // is infinity, not an error.
  return CallResult::scalar(Value::of_double(*a / *b));
}

enum class IntDiv { Quot, Rem, Mod };

// quot and rem truncate toward zero as C++ does, while mod gives a result in [0, |b|) whatever the
// sign of b. For -7 and 2: quot is -3, rem is -1 and mod is 1.
QueryResult<CallResult> int_divide(std::string_view name, IntDiv kind, Args args) {
  auto p = two_longs(name, args);
  if (!p) return std::unexpected(p.error());
  auto [a, b] = *p;
  if (b == 0) return std::unexpected(division_by_zero());
  // This applies to rem and mod as well: their mathematical result is 0, but C++ leaves a % b
  // undefined when a / b does not fit.
  if (a == kMinLong && b == -1) return std::unexpected(overflow(name));
  switch (kind) {
    case IntDiv::Quot:
      return CallResult::scalar(Value::of_long(a / b));
    case IntDiv::Rem:
      return CallResult::scalar(Value::of_long(a % b));
    case IntDiv::Mod: {
      std::int64_t r = a % b;
      // The remainder takes the sign of `a`, so only a negative one needs moving up by |b|: -7 and
      // -2 leave -1, and adding 2 gives 1.
      if (r < 0) {
        // Add |b| in unsigned arithmetic: |b| may be 2^63, yet r + |b| lies in [1, 2^63).
        std::uint64_t mag = b < 0 ? 0 - static_cast<std::uint64_t>(b) : static_cast<std::uint64_t>(b);
        r = static_cast<std::int64_t>(static_cast<std::uint64_t>(r) + mag);
      }
      return CallResult::scalar(Value::of_long(r));
    }
  }
  return std::unexpected(type_error(name, args));
}

QueryResult<CallResult> abs_of(std::string_view name, Args args) {
  // A wrong count is a Type error here, unlike in one_long.
  if (args.size() != 1) return std::unexpected(type_error(name, args));
  const Value& x = args[0];
  if (x.is(ValueType::Long)) {
    std::int64_t n = x.as_long();
    // The minimum long has no positive counterpart and stays itself.
    if (n < 0 && n != kMinLong) n = -n;
    return CallResult::scalar(Value::of_long(n));
  }
  if (x.is(ValueType::Double)) {
    // Clearing the top bit drops the sign without a comparison, so -0.0 becomes 0.0 and a NaN
    // stays a NaN.
    auto bits = std::bit_cast<std::uint64_t>(x.as_double()) & ~(std::uint64_t{1} << 63);
    return CallResult::scalar(Value::of_double(std::bit_cast<double>(bits)));
  }
  return std::unexpected(type_error(name, args));
}

// ---- comparisons ----

QueryResult<CallResult> extreme(std::string_view name, bool want_less, Args args) {
  // With a single argument nothing is compared, so a value of any type is returned as it is.
  if (args.empty()) return std::unexpected(arity_error(name));
  std::size_t best = 0;
  for (std::size_t i = 1; i < args.size(); ++i) {
    auto c = compare(args[i], args[best]);
    if (!c) return std::unexpected(c.error());
    // Both tests are strict, so among arguments that compare equal the earliest is returned.
    if (want_less ? *c < 0 : *c > 0) best = i;
  }
  return CallResult::scalar(args[best]);
}

// holds_in_chain over the arguments of a call (Values) or of a predicate clause (pointers).
template <class Values>
QueryResult<bool> chain_holds(Builtin b, const Values& values) {
  // Gives both element kinds one form of access. Pointers are followed unchecked, so they must not
  // be null.
  auto at = [&values](std::size_t i) -> const Value& {
    if constexpr (std::is_pointer_v<typename Values::value_type>) {
      return *values[i];
    } else {
      return values[i];
    }
  };
  // Only neighbours are compared: (< 1 2 3) tests 1 with 2, then 2 with 3. With no values or one
  // there is no pair to fail, and the chain holds.
  for (std::size_t i = 1; i < values.size(); ++i) {
    const Value& x = at(i - 1);
    const Value& y = at(i);
    std::strong_ordering c = std::strong_ordering::equal;
    if (x.is(ValueType::Long) && y.is(ValueType::Long)) {
      c = x.as_long() <=> y.as_long();  // what compare gives two longs, without its result type
    } else {
      auto r = compare(x, y);
      if (!r) return std::unexpected(std::move(r.error()));
      c = *r;
    }
    // The first failing pair settles the answer. Later pairs are not looked at, so an error that
    // `compare` would give for one of them does not surface.
    if (!holds_for(b, c)) return false;
  }
  return true;
}

// Compares neighbours only, and is true for fewer than two arguments. Unlike the ordering chain it
// has no error result, so = on unlike types is an answer, not a failure.
bool all_loose_eq(Args args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (!loose_eq(args[i - 1], args[i])) return false;
  }
  return true;
}

// ---- text ----

QueryResult<CallResult> subs(std::string_view name, Args args) {
  auto text = string_arg(name, args, 0);
  if (!text) return std::unexpected(text.error());
  auto start = long_arg(name, args);
  if (!start) return std::unexpected(start.error());
  // Has to be refused before the cast to size_t below, which would turn -1 into the largest
  // size_t.
  if (*start < 0) return std::unexpected(type_error(name, args));
  // An omitted end is passed on as the largest size_t. An end before the start is not rejected
  // here; the outcome is left to char_range.
  auto end = std::numeric_limits<std::size_t>::max();
  if (args.size() > 2) {
    if (!args[2].is(ValueType::Long) || args[2].as_long() < 0) {
      return std::unexpected(type_error(name, args));
    }
    end = static_cast<std::size_t>(args[2].as_long());
  }
  auto piece = char_range(*text, static_cast<std::size_t>(*start), end);
  return CallResult::scalar(Value::of_str(piece));
}

// Arguments are checked left to right and `test` runs only once both are known to be strings, so
// it needs no error path of its own.
template <typename Test>
QueryResult<CallResult> text_test(std::string_view name, Args args, Test test) {
  auto a = string_arg(name, args, 0);
  if (!a) return std::unexpected(a.error());
  auto b = string_arg(name, args, 1);
  if (!b) return std::unexpected(b.error());
  return CallResult::test(test(*a, *b));
}

template <typename Map>
QueryResult<CallResult> text_map(std::string_view name, Args args, Map map) {
  auto a = string_arg(name, args, 0);
  if (!a) return std::unexpected(a.error());
  return CallResult::scalar(Value::of_str(map(*a)));
}

// `test` is a plain function pointer, so the lambdas passed in must capture nothing.
QueryResult<CallResult> long_test(std::string_view name, Args args, bool (*test)(std::int64_t)) {
  auto n = one_long(name, args);
  if (!n) return std::unexpected(n.error());
  return CallResult::test(test(*n));
}

}  // namespace

// The match is exact and case-sensitive. The scan is linear, so code that evaluates many rows
// should keep the Builtin and use the overload of `call` that takes it.
std::optional<Builtin> find_builtin(std::string_view name) {
  for (const auto& [n, b] : kBuiltins) {
    if (n == name) return b;
  }
  return std::nullopt;
}

bool is_native(std::string_view name) { return find_builtin(name).has_value(); }

// Gives the same answer as `call` for the ordering predicates, but takes pointers, so values that
// lie apart need not be copied into one array. No pointer may be null.
QueryResult<bool> holds_in_chain(Builtin b, std::span<const Value* const> values) {
  return chain_holds(b, values);
}

QueryResult<CallResult> call(std::string_view name, Args args) {
  auto b = find_builtin(name);
  if (!b) {
    return std::unexpected(
        QueryError::unsupported("unknown function or predicate " + std::string(name)));
  }
  return call(*b, name, args);
}

// `name` serves the error messages only and is not checked against `b`, which alone picks the
// operation.
QueryResult<CallResult> call(Builtin b, std::string_view name, Args args) {
  switch (b) {
    case Builtin::Add:
      return fold_numeric(name, Op::Add, args);
    case Builtin::Mul:
      return fold_numeric(name, Op::Mul, args);
    case Builtin::Sub:
      // A call without arguments skips this branch and gets its arity error from the fold. The
      // rewriting makes (- 5) -5, the smallest long an overflow, and (- 0.0) 0.0, since 0.0 - 0.0
      // has a positive sign.
      if (args.size() == 1) {
        // (- x) is (- 0 x); errors show the rewritten argument list.
        Value rewritten[2] = {Value::of_long(0), args[0]};
        return fold_numeric(name, Op::Sub, rewritten);
      }
      return fold_numeric(name, Op::Sub, args);
    case Builtin::Div:
      return divide(name, args);
    case Builtin::Quot:
      return int_divide(name, IntDiv::Quot, args);
    case Builtin::Rem:
      return int_divide(name, IntDiv::Rem, args);
    case Builtin::Mod:
      return int_divide(name, IntDiv::Mod, args);
    case Builtin::Inc: {
      auto n = one_long(name, args);
      if (!n) return std::unexpected(n.error());
      std::int64_t r;
      // Fails only for the largest long, which has no successor.
      if (__builtin_add_overflow(*n, 1, &r)) return std::unexpected(overflow("inc"));
      return CallResult::scalar(Value::of_long(r));
    }
    case Builtin::Dec: {
      auto n = one_long(name, args);
      if (!n) return std::unexpected(n.error());
      std::int64_t r;
      if (__builtin_sub_overflow(*n, 1, &r)) return std::unexpected(overflow("dec"));
      return CallResult::scalar(Value::of_long(r));
    }
    case Builtin::Abs:
      return abs_of(name, args);
    case Builtin::Min:
      return extreme(name, true, args);
    case Builtin::Max:
      return extreme(name, false, args);
    case Builtin::Lt:
    case Builtin::Gt:
    case Builtin::Le:
    case Builtin::Ge: {
      auto holds = chain_holds(b, args);
      if (!holds) return std::unexpected(std::move(holds.error()));
      return CallResult::test(*holds);
    }
    case Builtin::Eq:
    case Builtin::EqEq:
      return CallResult::test(all_loose_eq(args));
    case Builtin::NotEq:
    case Builtin::NotEqBang:
      // This negates the whole chain and does not ask that all arguments differ: (not= 1 1 2)
      // holds because one neighbouring pair is unequal.
      return CallResult::test(args.size() >= 2 && !all_loose_eq(args));
    case Builtin::Odd:
      // The low bit is right for negative numbers too, where n % 2 is -1 for an odd n and a
      // comparison with 1 would miss it.
      return long_test(name, args, [](std::int64_t n) { return (n & 1) != 0; });
    case Builtin::Even:
      return long_test(name, args, [](std::int64_t n) { return (n & 1) == 0; });
    case Builtin::Zero:
      return long_test(name, args, [](std::int64_t n) { return n == 0; });
    case Builtin::Pos:
      return long_test(name, args, [](std::int64_t n) { return n > 0; });
    case Builtin::Neg:
      return long_test(name, args, [](std::int64_t n) { return n < 0; });
    case Builtin::True:
      // The count is tested first, so args[0] exists when it is read. A wrong count or a value
      // that is not a boolean makes the test false, not an error.
      return CallResult::test(args.size() == 1 && args[0] == Value::of_bool(true));
    case Builtin::False:
      return CallResult::test(args.size() == 1 && args[0] == Value::of_bool(false));
    case Builtin::Identity:
      if (args.size() != 1) return std::unexpected(arity_error(name));
      return CallResult::scalar(args[0]);
    case Builtin::Str: {
      // With no arguments the result is the empty string.
      std::string out;
      for (const Value& v : args) out += value_to_display(v);
      return CallResult::scalar(Value::of_str(out));
    }
    case Builtin::Count: {
      auto text = string_arg(name, args, 0);
      if (!text) return std::unexpected(text.error());
      std::size_t n = char_count(*text);
      // Guards the cast below: a size_t can exceed the largest long and would come out negative.
      if (n > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::unexpected(overflow("count"));
      }
      return CallResult::scalar(Value::of_long(static_cast<std::int64_t>(n)));
    }
    case Builtin::Subs:
      return subs(name, args);
    case Builtin::UpperCase:
      return text_map(name, args, upper_case);
    case Builtin::LowerCase:
      return text_map(name, args, lower_case);
    case Builtin::Includes:
      // An empty `b` is found at position 0, so the test holds for every text; starts-with? and
      // ends-with? agree.
      return text_test(name, args, [](std::string_view a, std::string_view b) {
        return a.find(b) != std::string_view::npos;
      });
    case Builtin::StartsWith:
      return text_test(name, args,
                       [](std::string_view a, std::string_view b) { return a.starts_with(b); });
    case Builtin::EndsWith:
      return text_test(name, args,
                       [](std::string_view a, std::string_view b) { return a.ends_with(b); });
  }
  // Each case above returns, so this is reached only by a Builtin value that has no case of its
  // own.
  return std::unexpected(QueryError::unsupported("unknown function or predicate " + std::string(name)));
}

}  // namespace velsar::query
