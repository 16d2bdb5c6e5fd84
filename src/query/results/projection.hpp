// The results of a run before conversion: the rows projected onto the find and :with
// variables, the distinct tuples in set order, and with aggregates one row of cells per group of
// tuples equal in the other columns.
//
// Pure computation on the caller's thread. The tuples hold the values taken from the rows; cells
// point into the tuples, which the caller keeps alive.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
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

// What an aggregated run's tuples came to when they were folded as they were written instead of
// being kept (see TupleWriter::start_folding): per group, its number of tuples and the running
// aggregates of the columns a fold reads, fed the group's tuples in the order written.
struct GroupTotals {
  std::vector<std::size_t> sizes;      // by group number
  std::vector<std::size_t> columns;    // the columns a fold reads, ascending
  std::vector<AggregateFold> folds;    // group g's fold of columns[j] at g * columns.size() + j
};

// Writes the tuples of a run one at a time: from evaluated rows (add_rows), or cell by cell from
// whatever makes them (the last data pattern of a query writes its matches so, without making
// rows). With key columns, each tuple's group is found as it ends, while its values are at hand.
// One writer makes one Tuples; not copyable or movable (its grouper refers to its key columns).
// Used by one thread.
//
// Folding. An aggregated run whose aggregates need no more of a group's tuples than their number
// or a running fold may have them folded as they come: each tuple ends in its group's counts and
// folds, and only each group's first tuple is kept (for its key columns). That gives what
// aggregate_rows gives over the kept tuples exactly when aggregate_rows would take its in-order
// path: the lead column (the first that is no key column) holds values of one variant with exact
// keys, strictly ascending within each group in the order written. The tuples of a group then
// differ there, so they are distinct, and the order written is their set order. The writer
// checks that of every tuple as it is folded; the first that breaks it gives the fold up, and the
// writer is then as new and no longer folds: the caller, which still has what it made the tuples
// from, writes them all again.
class TupleWriter {
 public:
  // The columns are `names`, looked up in `vars` (a name that is not there is never bound).
  // With `elems` (the find elements, when the run aggregates), the tuples may be folded.
  TupleWriter(const std::vector<std::string>& names, const VarTable& vars,
              std::vector<std::size_t> key_columns,
              const std::vector<const FindElem*>* elems = nullptr);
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

  // Whether the tuples may be folded: the writer was given aggregating find elements, each
  // needing no more than its tuples' number or a fold, and no tuple has been written.
  bool may_fold() const { return fold_plan_.has_value() && tuples_ == 0 && !folding_; }
  // Folds the tuples written from now on (see Folding above). REQUIRES: may_fold(), and every
  // text or bytes value written while folding is held elsewhere too until the last tuple is
  // written (the groups are found by a table that knows texts by their blocks, and a tuple
  // folded is freed at once).
  void start_folding();
  // Whether the tuples are being folded: started and not given up. While folding, tuples are
  // written by `fold` only; a caller checks this after each and, once it is false, writes every
  // tuple again from the first.
  bool folding() const { return folding_; }
  // Drops every tuple written, folded or not: the writer is as new (a fold given up stays so).
  void restart();

  // Room for `tuples` tuples, made while none is written (later calls do nothing; nothing is
  // made while folding).
  void reserve(std::size_t tuples);
  // The next cell of the tuple being written. REQUIRES: fewer than width() cells written since
  // the last end_tuple.
  void push(core::Value v) { t_.cells.push_back(std::move(v)); }
  // Ends the tuple being written. REQUIRES: not folding; width() cells written since the last
  // end_tuple.
  void end_tuple();
  // While folding, the tuple whose cell in column i is *cells[i]: folded into its group, and
  // copied only when it is its group's first (kept for the key columns). When it gives the
  // fold up, nothing is written (see folding()). Returns the tuple's group (the groups are
  // numbered from 0 as they are first met), or none when the fold was given up.
  // REQUIRES: folding(); `cells` has width() entries.
  std::optional<std::size_t> fold(const core::Value* const* cells);
  // fold for a tuple whose key columns hold the same values as those of a tuple that fold
  // put in group `g` (which spares finding its group); false when the fold was given up.
  // REQUIRES: as fold; `g` is such a group.
  bool fold_into(std::size_t g, const core::Value* const* cells);
  // What the folds read, for a caller that may hand a tuple over as numbers (fold_longs_into):
  // the lead column, and the columns the folds read, in fold order. REQUIRES: may_fold() or
  // folding().
  std::size_t lead_column() const { return fold_plan_->lead; }
  std::size_t fold_count() const { return fold_plan_->folds.size(); }
  std::size_t fold_column(std::size_t j) const { return fold_plan_->folds[j].first; }
  // fold_into(g, cells) for a tuple whose lead cell is a value of variant `lead_type` (one with
  // exact keys) whose radix::leading_key is `lead_key`, and whose cell in fold_column(j) is the
  // Long longs[j] for each j; its other cells are not read. In line, for callers that fold
  // many tuples without making their cells. REQUIRES: folding(); `g` is a group that fold put
  // a tuple in (not a new one).
  bool fold_longs_into(std::size_t g, core::ValueType lead_type, std::uint64_t lead_key,
                       const std::int64_t* longs) {
    // As fold_into checks, knowing that an earlier tuple set lead_type_.
    if (lead_type != lead_type_ || tuples_ >= std::numeric_limits<std::uint32_t>::max() ||
        !(last_lead_[g] < lead_key)) {
      give_up_folding();
      return false;
    }
    last_lead_[g] = lead_key;
    ++totals_.sizes[g];
    const std::size_t n_folds = fold_plan_->folds.size();
    AggregateFold* folds = totals_.folds.data() + g * n_folds;
    for (std::size_t j = 0; j < n_folds; ++j) folds[j].add_long(longs[j]);
    ++tuples_;
    return true;
  }
  // Whether column i is a key column (the tuples are grouped by it).
  bool key_column(std::size_t i) const {
    return std::find(key_columns_.begin(), key_columns_.end(), i) != key_columns_.end();
  }

  // REQUIRES: not folding, unless `rows` is empty.
  // Every row's values for the columns, in row order. Consumes `rows`: each row's values are
  // moved out (a name repeated among the columns is copied for all but its last column) and the
  // row freed as it is read, and on success `rows` is left empty. Fails with Unbound for the
  // first column the first row lacking one lacks; the rows read so far are then empty.
  QueryResult<void> add_rows(RowList& rows);

  // The tuples written, not yet de-duplicated, in the order written. When they were folded,
  // only each group's first tuple, in group order, and `*totals` is set to what they came to
  // (else reset). The writer is spent.
  Tuples finish(std::optional<GroupTotals>& totals);

 private:
  // What folding needs of the columns, known from the find elements.
  struct FoldPlan {
    std::size_t lead = 0;                                     // the first non-key column
    std::vector<std::pair<std::size_t, AggregateFold>> folds;  // column, its empty fold
  };

  // Gives the fold up: the writer is as new and no longer folds.
  void give_up_folding();

  std::vector<std::string> names_;
  std::vector<std::optional<VarId>> ids_;
  std::vector<bool> takes_;
  std::vector<std::size_t> key_columns_;
  std::unique_ptr<Grouper> grouper_;  // with key columns
  Tuples t_;
  std::size_t tuples_ = 0;
  std::optional<FoldPlan> fold_plan_;
  bool folding_ = false;
  core::ValueType lead_type_ = core::ValueType::Bool;  // the first tuple's, while folding
  std::vector<std::uint64_t> last_lead_;               // by group: its last tuple's lead key
  GroupTotals totals_;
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
// With `totals`, the tuples were folded: `t` holds the groups' first tuples and `totals` the
// rest of what the rows need.
// REQUIRES: `t` and `totals` as TupleWriter::finish left them (t.order in tuple order).
QueryResult<std::vector<CellRow>> aggregate_rows(const Tuples& t, const GroupTotals* totals,
                                                 const std::vector<const FindElem*>& elems);

}  // namespace velsar::query
