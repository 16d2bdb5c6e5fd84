// Row: one binding of query variables to values, the unit that every clause of an evaluation
// consumes and produces; value_match: the evaluator's value equality.
//
// Variables are held as VarIds of the run's VarTable, which numbers names in byte order, so a
// row is a small array of (VarId, Value) entries sorted by id and comparing ids compares names.
// Rows of one run (one VarTable) are ordered entry by entry: names first, then values by the
// order of Value; a row whose entries are a prefix of another's sorts first. Two rows are equal
// when they bind the same names to equal values under Value equality (value_match plays no part:
// Long 5 and Ref 5 make different rows). Rows of different VarTables must not be compared.
//
// Rows are plain values; copies share the text and byte payloads of their Values.
#pragma once

#include <compare>
#include <cstdint>
#include <span>
#include <vector>

#include "core/value.hpp"

namespace velsar::query {

using VarId = std::uint32_t;

class Row {
 public:
  struct Entry {
    VarId var;
    core::Value value;

    friend std::strong_ordering operator<=>(const Entry&, const Entry&) = default;
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  Row() = default;

  // The value bound to `var`, or nullptr. The pointer stays valid until this row is changed.
  const core::Value* get(VarId var) const;
  bool binds(VarId var) const { return get(var) != nullptr; }

  // Binds `var` to `value`, replacing an existing binding of `var`.
  void bind(VarId var, core::Value value);

  // The entries in ascending VarId order (that is, in name order).
  std::span<const Entry> entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  friend std::strong_ordering operator<=>(const Row& a, const Row& b);
  friend bool operator==(const Row& a, const Row& b) { return a.entries_ == b.entries_; }

 private:
  std::vector<Entry> entries_;  // sorted by var, each var once
};

using RowList = std::vector<Row>;

// The evaluator's value equality, symmetric: the same variant with equal payload (Double by its
// bits), or a Long and an Instant holding the same number, or a non-negative Long and a Ref of
// the same number. Every other pair never matches.
bool value_match(const core::Value& a, const core::Value& b);

// A new row holding, for each var of `vars` that `row` binds, that var and a copy of its value;
// vars the row lacks are skipped and duplicates collapse to one entry.
Row restrict(const Row& row, std::span<const VarId> vars);

// The vars bound in every row of `rows`, ascending; none for an empty list.
std::vector<VarId> bound_vars(std::span<const Row> rows);

}  // namespace velsar::query
