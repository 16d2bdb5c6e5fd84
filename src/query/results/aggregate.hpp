// Aggregates: the thirteen functions a find element (name ?x) or (name n ?x) computes over the
// values of one result group.
//
// The query run groups its result tuples by the other find columns and calls `apply` once per
// aggregate element and group, with the values of the element's column in tuple order (one per
// distinct tuple, so values repeat), or feeds them one by one to an AggregateFold where there is
// one. Values are ordered by `compare` (numbers across kinds,
// other kinds only against their own kind); since that ordering is not a strict weak order,
// every sort here is the safe stable merge sort of merge_sort.hpp. Pure functions; safe from any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/value.hpp"
#include "query/query_error.hpp"

namespace velsar::query {

// The result of one aggregate: a single value, a list in a fixed order, or a set of distinct
// values in ascending order.
class AggregateResult {
 public:
  enum class Kind : std::uint8_t { Single = 0, List = 1, Set = 2 };

  static AggregateResult single(core::Value v) {
    AggregateResult r(Kind::Single);
    r.values_.push_back(std::move(v));
    return r;
  }
  static AggregateResult list(std::vector<core::Value> values) {
    AggregateResult r(Kind::List);
    r.values_ = std::move(values);
    return r;
  }
  static AggregateResult set(std::vector<core::Value> values) {
    AggregateResult r(Kind::Set);
    r.values_ = std::move(values);
    return r;
  }

  Kind kind() const { return kind_; }
  // REQUIRES: kind() == Single.
  const core::Value& value() const { return values_.front(); }
  // The list or set elements in order; the one value of a Single.
  const std::vector<core::Value>& values() const { return values_; }

  friend bool operator==(const AggregateResult&, const AggregateResult&) = default;

 private:
  explicit AggregateResult(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::vector<core::Value> values_;
};

// The running form of the aggregates whose result needs only a few numbers kept as their values
// go by (sum, avg): fed one group's values in the order `apply` would see them, it gives exactly
// what `apply` gives over them, error included, without the values being gathered anywhere.
// Once a value fails, the rest are ignored and `result` reports that failure. A plain value,
// cheap to copy; one per aggregate and group. Pure; safe from any thread on a fold it owns.
class AggregateFold {
 public:
  // The fold of the aggregate `name` with the optional count `n`, or none for an aggregate that
  // needs its values together (or an unknown one).
  static std::optional<AggregateFold> of(std::string_view name, std::optional<std::int64_t> n);

  void add(const core::Value& v);
  // add(Value::of_long(v)), in line: for a caller that knows its values are Longs.
  void add_long(std::int64_t v) {
    if (failure_ != Failure::None) return;
    ++count_;
    if (kind_ == Kind::Avg) {
      doubles_ += static_cast<double>(v);
    } else if (__builtin_add_overflow(longs_, v, &longs_)) {
      failure_ = Failure::SumOverflow;
    }
  }
  bool failed() const { return failure_ != Failure::None; }
  // apply(name, n, the values added so far).
  QueryResult<AggregateResult> result() const;

 private:
  enum class Kind : std::uint8_t { Sum, Avg };
  enum class Failure : std::uint8_t { None, NotNumber, SumNotNumber, SumOverflow };

  explicit AggregateFold(Kind kind) : kind_(kind) {}

  Kind kind_;
  Failure failure_ = Failure::None;
  bool any_double_ = false;
  std::int64_t longs_ = 0;    // sum: the Longs, added exactly
  double doubles_ = 0.0;      // sum: the Doubles; avg: every value, from -0.0
  std::size_t count_ = 0;
};

// Computes the aggregate `name` (compared exactly, case-sensitively) with the optional count `n`
// over `values`:
//   sum, avg, count, count-distinct, distinct, min, max, median, variance, stddev  without n;
//   min, max, sample                                                               with n.
// Any other combination fails with Unsupported "unknown aggregate ({} …)". Returns at the first
// error (Type for non-numbers, empty inputs and overflow; Arity for a negative n; the comparison
// errors of `compare` unchanged).
QueryResult<AggregateResult> apply(std::string_view name, std::optional<std::int64_t> n,
                                   std::span<const core::Value> values);

// The result of apply(name, n, values) for an aggregate whose result depends on nothing but
// how many values there are (count), given that number; none for every other aggregate.
std::optional<AggregateResult> apply_to_size(std::string_view name, std::optional<std::int64_t> n,
                                             std::size_t size);

// The distinct values (same variant and payload bits, so Long 5 and Ref 5 are both kept) in
// ascending `compare` order, of equal values the earliest first. Fails with the first error of
// comparing each kept value with the next kept one, in input order. O(n log n).
QueryResult<std::vector<core::Value>> distinct_sorted(std::span<const core::Value> values);

// The ordering of the sorts: true when compare(a, b) says less; a failed comparison is false.
bool sort_values(const core::Value& a, const core::Value& b);

// A Long as the nearest double, a Double as itself; anything else fails with Type "aggregate
// requires numbers".
QueryResult<double> as_f64(const core::Value& v);

// The sum aggregate: Longs added exactly in order (Type "sum overflowed" at the first overflow,
// even when Doubles are present), Doubles in order into a separate total from 0.0; any other
// value fails with Type "sum requires numbers". The Long total alone when no value is a Double,
// else the Long total as a double plus the double total. No values give Long 0.
QueryResult<core::Value> numeric_sum(std::span<const core::Value> values);

}  // namespace velsar::query
