// The results of a run before conversion: the rows projected onto the find and :with
// variables, the distinct tuples in set order, and with aggregates one row of cells per group of
// tuples equal in the other columns.
//
// Pure computation on the caller's thread. The tuples hold the values taken from the rows; cells
// point into the tuples, which the caller keeps alive.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/value.hpp"
#include "query/eval/row.hpp"
#include "query/eval/var_table.hpp"
#include "query/parse/ast.hpp"
#include "query/query_error.hpp"
#include "query/results/aggregate.hpp"
#include "query/results/tuple_sort.hpp"

namespace velsar::query {

// Every row's values for `names`, in row order, not yet de-duplicated; with `key_columns`, also
// the groups of equal values in them (found while the row is at hand). Consumes `rows`: each
// row's values are moved out (a name repeated in `names` is copied for all but its last column)
// and the row freed as it is read, and on success `rows` is left empty. After a failure the rows
// read so far are empty.
QueryResult<Tuples> project(RowList& rows, const std::vector<std::string>& names,
                            const VarTable& vars, std::span<const std::size_t> key_columns);

// True when converting the distinct tuples, which ascend in Value order, gives Edn rows that
// ascend in Edn order, so that the run's sort of the Edn rows has nothing to do. That holds when
// every find column is plain and holds values of one variant that converts keeping their order
// and keeping distinct values distinct: Long, Bool, Str and Instant, and Ref below 2^63 (larger
// ids all print as the largest Long). Mixed variants, keywords (ordered by their number, printed
// by name), doubles and pulled entities are left to the sort.
bool converts_in_order(const Tuples& t, const std::vector<const FindElem*>& elems);

// One result cell before conversion: the value of a plain cell, or an aggregate's result.
struct Cell {
  const core::Value* plain = nullptr;
  std::optional<AggregateResult> aggregate;
};

using CellRow = std::vector<Cell>;

// The distinct tuples in set order, as their offsets in `t.order`.
void plain_rows(Tuples& t);

// One row per group of distinct tuples with equal values in the non-aggregate find columns,
// groups in ascending key order, each group's tuples in set order. The groups were found by
// `project`. The groups' first tuples are sorted by the key columns; then all the tuples
// at once by their group's rank and the other columns, which within a group is set order.
// REQUIRES: `t` as `project` left it (t.order in tuple order).
QueryResult<std::vector<CellRow>> aggregate_rows(const Tuples& t,
                                                 const std::vector<const FindElem*>& elems);

}  // namespace velsar::query
