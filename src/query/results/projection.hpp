// The results of a run before conversion: the rows projected onto the find and :with
// variables, the distinct tuples in set order, and with aggregates one row of cells per group of
// tuples equal in the other columns.
//
// Pure computation on the caller's thread. The tuples hold the values taken from the rows; cells
// point into the tuples, which the caller keeps alive.
#pragma once

#include <memory>
#include <optional>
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

class Grouper;

// Writes the tuples of a run one at a time: from evaluated rows (add_rows), or cell by cell from
// whatever makes them (the last data pattern of a query writes its matches so, without making
// rows). With key columns, each tuple's group is found as it ends, while its values are at hand.
// One writer makes one Tuples; not copyable or movable (its grouper refers to its key columns).
// Used by one thread.
class TupleWriter {
 public:
  // The columns are `names`, looked up in `vars` (a name that is not there is never bound).
  TupleWriter(const std::vector<std::string>& names, const VarTable& vars,
              std::vector<std::size_t> key_columns);
  ~TupleWriter();
  TupleWriter(const TupleWriter&) = delete;
  TupleWriter& operator=(const TupleWriter&) = delete;

  std::size_t width() const { return names_.size(); }
  // The variable of column i; none when the name is no variable of the run.
  std::optional<VarId> column_var(std::size_t i) const { return ids_[i]; }
  // The failure of a row that leaves column i unbound.
  QueryError unbound(std::size_t i) const;
  // Whether column i is the last to read its variable (it may take the value; the earlier
  // ones copy it).
  bool takes(std::size_t i) const { return takes_[i]; }

  // Room for `tuples` tuples, made while none is written (later calls do nothing).
  void reserve(std::size_t tuples);
  // The next cell of the tuple being written. REQUIRES: fewer than width() cells written since
  // the last end_tuple.
  void push(core::Value v) { t_.cells.push_back(std::move(v)); }
  // Ends the tuple being written. REQUIRES: width() cells written since the last end_tuple.
  void end_tuple();

  // Every row's values for the columns, in row order. Consumes `rows`: each row's values are
  // moved out (a name repeated among the columns is copied for all but its last column) and the
  // row freed as it is read, and on success `rows` is left empty. Fails with Unbound for the
  // first column the first row lacking one lacks; the rows read so far are then empty.
  QueryResult<void> add_rows(RowList& rows);

  // The tuples written, not yet de-duplicated, in the order written. The writer is spent.
  Tuples finish();

 private:
  std::vector<std::string> names_;
  std::vector<std::optional<VarId>> ids_;
  std::vector<bool> takes_;
  std::vector<std::size_t> key_columns_;
  std::unique_ptr<Grouper> grouper_;  // with key columns
  Tuples t_;
  std::size_t tuples_ = 0;
};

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
// the TupleWriter. The groups' first tuples are sorted by the key columns; then all the tuples
// at once by their group's rank and the other columns, which within a group is set order.
// REQUIRES: `t` as TupleWriter::finish left it (t.order in tuple order).
QueryResult<std::vector<CellRow>> aggregate_rows(const Tuples& t,
                                                 const std::vector<const FindElem*>& elems);

}  // namespace velsar::query
