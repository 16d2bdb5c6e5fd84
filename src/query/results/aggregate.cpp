/*
 * Computes aggregates over the values of one group. apply picks the way by name and count: sum and
 * avg run through an AggregateFold, count needs only the number of values, and the rest look at
 * the values together. Those that need an order first check neighbouring values with
 * check_adjacent and then sort, because the sort predicate cannot report a failed comparison.
 * Errors travel back as the unexpected side of QueryResult, and the input span is never modified.
 */
#include "query/results/aggregate.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

#include "query/sort/merge_sort.hpp"
#include "query/values/compare.hpp"

namespace velsar::query {

using core::Value;
using core::ValueType;

namespace {

QueryError type_error(std::string text) { return QueryError::type(std::move(text)); }

QueryError unknown_aggregate(std::string_view name) {
  std::string text = "unknown aggregate (";
  text.append(name).append(" \u2026)");
  return QueryError::unsupported(std::move(text));
}

QueryError not_numbers() { return type_error("aggregate requires numbers"); }

QueryError no_values(std::string_view name) {
  return type_error(std::string(name) + " of no values");
}

// The first error of comparing each value with the next one, in the given order.
QueryResult<void> check_adjacent(std::span<const Value> values) {
  // Starting at 1 means that zero or one value makes no comparison and passes, so the median of a
  // single value works for a value that is not a number.
  for (std::size_t i = 1; i < values.size(); ++i) {
    auto c = compare(values[i - 1], values[i]);
    if (!c) return std::unexpected(std::move(c.error()));
  }
  return {};
}

// Feeds `values` to `fold` in order, stopping at the first that fails.
QueryResult<AggregateResult> fold_over(AggregateFold fold, std::span<const Value> values) {
  for (const Value& v : values) {
    fold.add(v);
    // The fold remembers its failure, so leaving early changes only the work done: result reports
    // the same error either way.
    if (fold.failed()) break;
  }
  return fold.result();
}

// min and max without a count: the earliest of the extreme values.
QueryResult<AggregateResult> extreme(std::string_view name, bool want_min,
                                     std::span<const Value> values) {
  if (values.empty()) return std::unexpected(no_values(name));
  const Value* best = &values.front();
  for (const Value& v : values.subspan(1)) {
    auto c = compare(v, *best);
    if (!c) return std::unexpected(std::move(c.error()));
    // The test is strict, so a later value that compares equal does not replace the earlier one.
    if (want_min ? *c == std::strong_ordering::less : *c == std::strong_ordering::greater) {
      best = &v;
    }
  }
  return AggregateResult::single(*best);
}

QueryResult<AggregateResult> median(std::span<const Value> values) {
  if (values.empty()) return std::unexpected(type_error("median of no values"));
  // This must come before the sort, which would take a failed comparison for "not less" and carry
  // on without an error.
  if (auto ok = check_adjacent(values); !ok) return std::unexpected(std::move(ok.error()));
  std::vector<Value> sorted(values.begin(), values.end());
  merge_sort(sorted, sort_values);
  // Picks the lower middle and never averages: four values give index (4 - 1) / 2 = 1, the second
  // smallest, and five give index 2. Repeated values count separately.
  return AggregateResult::single(std::move(sorted[(sorted.size() - 1) / 2]));
}

// Population variance, or its square root for stddev.
QueryResult<AggregateResult> spread(std::string_view name, bool root,
                                    std::span<const Value> values) {
  if (values.empty()) return std::unexpected(no_values(name));
  std::vector<double> xs;
  xs.reserve(values.size());
  // All values are converted before any arithmetic, so the first one that is not a number ends the
  // call.
  for (const Value& v : values) {
    auto x = as_f64(v);
    if (!x) return std::unexpected(std::move(x.error()));
    xs.push_back(*x);
  }
  const double count = static_cast<double>(xs.size());
  // Negative zero is the start that leaves any first addend unchanged; 0.0 + -0.0 would lose the
  // sign.
  double sum = -0.0;
  for (double x : xs) sum += x;
  const double mean = sum / count;
  double squares = -0.0;
  for (double x : xs) squares += (x - mean) * (x - mean);
  // Divides by the count, not the count less one: 1 and 5 have mean 3 and squares 4 + 4 = 8, so
  // the variance is 4 and the stddev 2.
  const double variance = squares / count;
  return AggregateResult::single(Value::of_double(root ? std::sqrt(variance) : variance));
}

// (min n ?x), (sample n ?x): the first n distinct values; (max n ?x): the last n, ascending.
QueryResult<AggregateResult> first_or_last(std::string_view name, bool last, std::int64_t n,
                                           std::span<const Value> values) {
  if (n < 0) {
    std::string text = "(";
    text.append(name).append(" n ?x) requires a positive count");
    return std::unexpected(QueryError::arity(std::move(text)));
  }
  auto distinct = distinct_sorted(values);
  if (!distinct) return std::unexpected(std::move(distinct.error()));
  std::vector<Value>& all = *distinct;
  // The cast relies on the check above, since a negative n would become a huge count. A count of 0
  // gives an empty list, and one larger than the number of distinct values keeps them all.
  const std::size_t keep = std::min<std::uint64_t>(static_cast<std::uint64_t>(n), all.size());
  if (last) {
    // Dropping from the front keeps ascending order: with n = 2, the values 1 2 3 4 become 3 4,
    // not 4 3.
    all.erase(all.begin(), all.end() - static_cast<std::ptrdiff_t>(keep));
  } else {
    all.resize(keep);
  }
  return AggregateResult::list(std::move(all));
}

}  // namespace

bool sort_values(const Value& a, const Value& b) {
  auto c = compare(a, b);
  return c && *c == std::strong_ordering::less;
}

QueryResult<double> as_f64(const Value& v) {
  // Longs beyond 2^53 in magnitude may be rounded here.
  if (v.is(ValueType::Long)) return static_cast<double>(v.as_long());
  if (v.is(ValueType::Double)) return v.as_double();
  return std::unexpected(not_numbers());
}

std::optional<AggregateFold> AggregateFold::of(std::string_view name,
                                               std::optional<std::int64_t> n) {
  // apply relies on this too: it asks for a fold only when there is no count.
  if (n) return std::nullopt;
  if (name == "sum") return AggregateFold(Kind::Sum);
  if (name == "avg") {
    AggregateFold fold(Kind::Avg);
    fold.doubles_ = -0.0;  // so that the average of one -0.0 keeps its sign
    return fold;
  }
  return std::nullopt;
}

void AggregateFold::add(const Value& v) {
  // Longs leave before the failure check and the count below because add_long does both itself;
  // counting here as well would count them twice.
  if (v.is(ValueType::Long)) {
    add_long(v.as_long());
    return;
  }
  if (failure_ != Failure::None) return;
  ++count_;
  if (kind_ == Kind::Avg) {
    if (v.is(ValueType::Double)) {
      doubles_ += v.as_double();
    } else {
      failure_ = Failure::NotNumber;
    }
    return;
  }
  if (v.is(ValueType::Double)) {
    doubles_ += v.as_double();
    // Needed because the total cannot show it: Doubles 1.5 and -1.5 add up to 0.0, yet the sum
    // must be a Double.
    any_double_ = true;
  } else {
    failure_ = Failure::SumNotNumber;
  }
}

QueryResult<AggregateResult> AggregateFold::result() const {
  switch (failure_) {
    case Failure::None:
      break;
    case Failure::NotNumber:
      return std::unexpected(not_numbers());
    case Failure::SumNotNumber:
      return std::unexpected(type_error("sum requires numbers"));
    case Failure::SumOverflow:
      return std::unexpected(type_error("sum overflowed"));
  }
  if (kind_ == Kind::Avg) {
    // Guards the division below, which would otherwise give NaN for an empty group.
    if (count_ == 0) return std::unexpected(type_error("avg of no values"));
    // The average is a Double even for Longs: 1 and 2 give 1.5.
    return AggregateResult::single(Value::of_double(doubles_ / static_cast<double>(count_)));
  }
  if (!any_double_) return AggregateResult::single(Value::of_long(longs_));
  return AggregateResult::single(Value::of_double(static_cast<double>(longs_) + doubles_));
}

QueryResult<Value> numeric_sum(std::span<const Value> values) {
  // The dereference holds because of returns a fold for "sum" without a count.
  auto total = fold_over(*AggregateFold::of("sum", std::nullopt), values);
  if (!total) return std::unexpected(std::move(total.error()));
  return total->value();
}

QueryResult<std::vector<Value>> distinct_sorted(std::span<const Value> values) {
  // Structural de-duplication by sorting positions in the total order of Value (a strict weak
  // order whose equality is exactly the structural one), keeping the earliest position of each
  // run of equal values, then restoring input order.
  std::vector<std::size_t> order(values.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    auto c = values[a] <=> values[b];
    // Ties are broken by position because std::sort is not stable; this puts the earliest of equal
    // values first in its run, where the loop below looks for it.
    return c != 0 ? c < 0 : a < b;
  });
  std::vector<bool> keep(values.size(), false);
  for (std::size_t i = 0; i < order.size(); ++i) {
    // For 3 1 3 2 the order is positions 1, 3, 0, 2; position 2 repeats the value at position 0
    // and is dropped, leaving 3 1 2 in input order.
    if (i == 0 || values[order[i - 1]] != values[order[i]]) keep[order[i]] = true;
  }
  std::vector<Value> kept;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (keep[i]) kept.push_back(values[i]);
  }
  if (auto ok = check_adjacent(kept); !ok) return std::unexpected(std::move(ok.error()));
  // Stability matters here: values that differ structurally but compare as equal stay in input
  // order.
  merge_sort(kept, sort_values);
  return kept;
}

std::optional<AggregateResult> apply_to_size(std::string_view name, std::optional<std::int64_t> n,
                                             std::size_t size) {
  if (n || name != "count") return std::nullopt;
  return AggregateResult::single(Value::of_long(static_cast<std::int64_t>(size)));
}

QueryResult<AggregateResult> apply(std::string_view name, std::optional<std::int64_t> n,
                                   std::span<const Value> values) {
  if (n) {
    if (name == "min" || name == "sample") return first_or_last(name, false, *n, values);
    if (name == "max") return first_or_last(name, true, *n, values);
    return std::unexpected(unknown_aggregate(name));
  }
  // Folds come first, then the size alone, so that sum, avg and count never copy or sort the
  // values.
  if (auto fold = AggregateFold::of(name, n)) return fold_over(*fold, values);
  if (auto sized = apply_to_size(name, n, values.size())) return std::move(*sized);
  if (name == "count-distinct" || name == "distinct") {
    // Even count-distinct goes through the full check and sort, so it can fail on values that do
    // not compare, while count cannot.
    auto distinct = distinct_sorted(values);
    if (!distinct) return std::unexpected(std::move(distinct.error()));
    if (name == "distinct") return AggregateResult::set(std::move(*distinct));
    return AggregateResult::single(Value::of_long(static_cast<std::int64_t>(distinct->size())));
  }
  if (name == "min") return extreme(name, true, values);
  if (name == "max") return extreme(name, false, values);
  if (name == "median") return median(values);
  if (name == "variance") return spread(name, false, values);
  if (name == "stddev") return spread(name, true, values);
  return std::unexpected(unknown_aggregate(name));
}

}  // namespace velsar::query
