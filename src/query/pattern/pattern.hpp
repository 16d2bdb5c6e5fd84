// Data patterns: [$src e a v tx added] matched against the indexes of one named database.
//
// eval_pattern resolves the five positions of a pattern against each input row, chooses the index
// and the longest key prefix that the known components allow, scans that prefix once per row
// (charging one unit of fuel per datom visited) and extends the row with the bindings of every
// matching datom. A bound value enters the prefix only in the form brought to the attribute's value
// type (see prefix_value); otherwise it filters by value_match, so the datoms matched are the same
// whichever index is read. Constant positions are resolved once per clause. Bound entities,
// attributes and values are tested on the index key bytes, and entity ids and fixed-width values
// are read from them, so a scan dereferences a datom only for a long Str or Bytes value, a Uuid, an
// attribute the pattern binds, a Tx or Added place, or a variable repeated within the pattern.
// Synchronous; touches only the given ExecCtx, which belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/index.hpp"
#include "core/value.hpp"
#include "db/db.hpp"
#include "query/eval/exec_ctx.hpp"
#include "query/eval/row.hpp"
#include "query/parse/ast.hpp"
#include "query/query_error.hpp"
#include "query/values/boundary.hpp"

namespace velsar::query {

class RowTest;      // function_clause.hpp
class TupleWriter;  // projection.hpp

// The five places of a datom that a pattern constrains, in matching order.
enum class Position : std::uint8_t { E = 0, A = 1, V = 2, Tx = 3, Added = 4 };

// The resolved form of one position for one row.
struct Spec {
  enum class Kind : std::uint8_t { Bound = 0, Free = 1, Never = 2 };
  Kind kind = Kind::Never;
  core::Value value;         // Bound: the component must value_match it
  std::optional<VarId> var;  // Free: the variable the component binds; none for _

  static Spec bound(core::Value v) { return Spec{Kind::Bound, std::move(v), std::nullopt}; }
  static Spec free(std::optional<VarId> var) { return Spec{Kind::Free, core::Value(), var}; }
  static Spec never() { return Spec{}; }
};

// A constant in an entity-like place (E, Tx, a non-value V, an entity argument): a Long >= 0 or
// a tagged value converting to one or to a Ref; an ident keyword; a lookup ref [:ident value].
// None when the constant names no entity. Fails with UnknownIdent when a lookup ref's attribute
// keyword is not an ident.
QueryResult<std::optional<core::EntityId>> entity_const(const db::Db& db, const core::Edn& c);

// Which index a scan reads and which components make up its prefix.
struct ScanChoice {
  core::Index index = core::Index::Eavt;
  bool use_entity = false;
  bool use_attribute = false;
  bool use_value = false;
};

// The index table: entity first, then attribute with a covered value (Avet), a Ref value
// (Vaet) or none (Aevt), then a Ref value alone (Vaet), else the whole Eavt.
ScanChoice choose_scan(bool entity_known, bool attribute_known, bool value_known,
                       bool value_is_ref, bool covered);

// Appends the encoded prefix for `choice` to `out`: the used components in the index's order.
void append_scan_prefix(const ScanChoice& choice, core::EntityId entity,
                        core::EntityId attribute, const core::Value& value, std::string& out);

// What eval_pattern knows of the order of the rows it made.
struct PatternOrder {
  // Every input row gave at most one output row: the output rows keep the order of their input
  // rows, and rows that were distinct stay distinct.
  bool one_each = false;
  // The output rows strictly ascend in row order (so they are distinct).
  bool ascending = false;
  // Every match was bound alike: input rows that all bound the same variables give output rows
  // that do too.
  bool bound_alike = false;
  // The output rows all bind this variable (the pattern's entity) to an entity id, a Ref or a
  // Long >= 0, and come in ascending order of that id: the rows were scanned in input order,
  // which was already so, and kept that order.
  std::optional<VarId> by_entity;
};

// The output rows of a data pattern left unmade (see eval_pattern's `defer`): the pattern's
// matches over its input rows, from which a data pattern evaluated next reads what it needs of
// each row (its entity, the values it projects) instead of rows made for it. Move-only; used by
// one thread.
class DeferredRows {
 public:
  struct State;  // match_emit.hpp

  DeferredRows();
  explicit DeferredRows(std::unique_ptr<State> state);
  ~DeferredRows();
  DeferredRows(DeferredRows&&) noexcept;
  DeferredRows& operator=(DeferredRows&&) noexcept;

  // Whether it stands for any rows: a default or spent one stands for none.
  bool held() const { return state_ != nullptr; }
  // The number of rows it stands for.
  std::size_t size() const;
  // The rows, as eval_pattern would have returned them (all of them, in the same order); it
  // is spent then. REQUIRES: held().
  RowList make();
  // What it holds; null when not held().
  State* state() { return state_.get(); }

 private:
  std::unique_ptr<State> state_;
};

// Evaluates one data pattern over `rows`. Output: for each input row, the row extended by each
// matching datom, in the index's key order; the input rows are taken in an unspecified order
// (the caller sorts the output). Fails with UnknownSource (even for no rows)
// when the pattern's source is not in ctx.sources, with FuelExhausted at the first datom
// visited while ctx.fuel is 0, with UnknownIdent for a keyword constant in A that is not an ident,
// and as entity_const does. Changes ctx.fuel and
// ctx.datoms_scanned only. With a `filter`, each output row is also given to filter->keep as it
// is made, and dropped when that says so. With `made`, on success *made tells what is known of
// the output's order. `rows_ascend` tells that the input rows ascend in row order (which spares
// finding the order of their entities, when they start with the pattern's entity). With
// `visited`, on success (*visited)[i] is the number of datoms the scan of input row i visited (its
// share of ctx.datoms_scanned), for every input row. `rows_by_entity` tells that the input rows
// are as PatternOrder::by_entity says of that variable (which spares the same search).
// With `into` (and no filter), when every output row would bind the same variables (the input
// rows do, as `rows_alike` tells or a look finds, and one binder bound every match), the output
// rows are not made: their tuples are written into `into` (see project_matches) and no rows are
// returned; after the rows' charge and the writer's errors, as projecting the rows would report
// them. With `defer` (and no filter or `into`), when some datom matched, every match was bound
// alike and what is known of the output's order can be told without making the rows, the rows
// are not made: *defer stands for them and no rows are returned (*made is as for the rows).
// Without `made` the order is not asked for, and such rows are left unmade whatever it is.
QueryResult<RowList> eval_pattern(ExecCtx& ctx, const Clause::Pattern& pattern, RowList rows,
                                  RowTest* filter = nullptr, PatternOrder* made = nullptr,
                                  bool rows_ascend = false,
                                  std::vector<std::uint64_t>* visited = nullptr,
                                  std::optional<VarId> rows_by_entity = std::nullopt,
                                  TupleWriter* into = nullptr, bool rows_alike = false,
                                  DeferredRows* defer = nullptr);

// eval_pattern(ctx, pattern, rows.make(), nullptr, made, rows_ascend, nullptr, rows_by_entity,
// &into, rows_alike): the same result, errors, fuel and row charges. When the pattern joins
// every row on its entity (an attribute join, see pattern.cpp) in the rows' own order, the
// scans read each row's entity from its match and the tuples are written from the matches,
// and the rows are never made.
QueryResult<RowList> eval_pattern(ExecCtx& ctx, const Clause::Pattern& pattern, DeferredRows rows,
                                  PatternOrder* made, bool rows_ascend,
                                  std::optional<VarId> rows_by_entity, TupleWriter& into,
                                  bool rows_alike);

// The last two clauses of an aggregated query, `first` and then `second`, when they are
// [?e :a ?x] and [?e :b ?y] (constant attributes, three distinct variables, Tx and Added blank)
// over one database outside the history view, evaluated from a single row that binds nothing,
// and every column of `into` is ?e, ?x or ?y: the two Aevt runs are merged in entity order and
// each joined pair is folded into `into` at once, as the usual path (eval_pattern of both,
// deferring the first one's rows) would fold its tuples, in the same order. No rows, matches or
// tuples are made. The same result, fuel and datoms scanned as the usual path; on failure the
// same error. None, having changed nothing (the writer is as new), when it is not such a
// pair, when `into` may not fold or gives the fold up, or when the fuel or the row bound runs
// out: the usual path then runs and reports what it reports. Fails with Stopped once the stop
// signal is raised (read as fuel is spent).
std::optional<QueryResult<void>> fold_entity_pair(ExecCtx& ctx, const Clause::Pattern& first,
                                                  const Clause::Pattern& second,
                                                  TupleWriter& into);

}  // namespace velsar::query
