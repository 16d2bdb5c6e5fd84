#include "query/run.hpp"

#include <algorithm>
#include <bit>
#include <compare>
#include <cstring>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <new>
#include <utility>
#include <vector>

#include "db/db.hpp"
#include "query/eval/eval.hpp"
#include "query/eval/row.hpp"
#include "query/eval/var_table.hpp"
#include "query/parse/parser.hpp"
#include "query/pull/pull.hpp"
#include "query/pull/pull_pattern.hpp"
#include "query/results/aggregate.hpp"
#include "query/results/projection.hpp"
#include "query/run_inputs.hpp"
#include "query/values/boundary.hpp"

namespace velsar::query {

using core::Edn;
using core::Value;

namespace {

Edn aggregate_to_edn(const db::Db& database, const AggregateResult& r) {
  switch (r.kind()) {
    case AggregateResult::Kind::Single:
      return value_to_edn(database, r.value());
    case AggregateResult::Kind::List: {
      Edn::Items items;
      items.reserve(r.values().size());
      for (const Value& v : r.values()) items.push_back(value_to_edn(database, v));
      return Edn::vector(std::move(items));
    }
    case AggregateResult::Kind::Set:
      break;
  }
  Edn::Items items;
  items.reserve(r.values().size());
  for (const Value& v : r.values()) items.push_back(value_to_edn(database, v));
  std::stable_sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
  return Edn::set(std::move(items));
}

// Converts cells to Edn; pull patterns are parsed once per find element, into the converter's
// arena, and every cell of that element is pulled with the one parsed pattern, which gives the
// same results and errors as parsing them for every cell (same database, same pattern).
class Converter {
 public:
  // `cell_levels`: the collections of the result that hold each cell, which a pulled map nests
  // inside.
  Converter(const db::Db& database, const std::vector<const FindElem*>& elems,
            std::uint64_t entry_limit, std::size_t cell_levels, std::stop_token stop)
      : db_(database),
        elems_(elems),
        patterns_(elems.size()),
        entry_limit_(entry_limit),
        cell_levels_(cell_levels),
        stop_(std::move(stop)) {}

  QueryResult<Edn> convert(std::size_t i, const Cell& cell) {
    if (cell.aggregate) return aggregate_to_edn(db_, *cell.aggregate);
    return convert_plain(i, *cell.plain);
  }

  QueryResult<Edn> convert_plain(std::size_t i, const Value& v) {
    if (elems_[i]->kind() != FindElem::Kind::Pull) return value_to_edn(db_, v);
    core::EntityId entity = 0;
    if (v.is(core::ValueType::Ref)) {
      entity = v.as_ref();
    } else if (v.is(core::ValueType::Long) && v.as_long() >= 0) {
      entity = static_cast<core::EntityId>(v.as_long());
    } else {
      return std::unexpected(QueryError::type("pull requires an entity-valued variable"));
    }
    if (!patterns_[i]) {
      patterns_[i] =
          parse_pattern(db_, std::get<FindElem::Pull>(elems_[i]->v).pattern, pattern_arena_);
    }
    if (!*patterns_[i]) return std::unexpected(patterns_[i]->error());
    return pull_parsed(db_, ***patterns_[i], entity, entry_limit_, cell_levels_, stop_);
  }

 private:
  const db::Db& db_;
  const std::vector<const FindElem*>& elems_;
  PatternArena pattern_arena_;  // the parsed patterns, which refer into the find elements
  std::vector<std::optional<QueryResult<const PullPattern*>>> patterns_;
  std::uint64_t entry_limit_;
  std::size_t cell_levels_;
  std::stop_token stop_;
};

// The result of `find` from its rows in order: each row a Vector of its cells, or for a
// collection or a scalar the row's only cell.
Edn shape(const FindSpec& find, Edn::Items rows) {
  switch (find.kind()) {
    case FindSpec::Kind::Rel:
    case FindSpec::Kind::Coll:
      return Edn::vector(std::move(rows));
    case FindSpec::Kind::Tuple:
    case FindSpec::Kind::Scalar:
      if (rows.empty()) return Edn::nil();
      return std::move(rows.front());
  }
  return Edn::nil();
}

}  // namespace

std::string debug(const QInput& input) {
  if (input.kind() == QInput::Kind::Db) {
    const auto& database = input.as_db();
    if (!database) return "Db(None)";
    return "Db(Db { basis_t: " + std::to_string(database->basis_t()) +
           ", view: " + db::debug(database->view()) + ", .. })";
  }
  std::string out = "Edn(";
  core::append_printed(out, input.as_edn());
  out += ')';
  return out;
}

namespace {

// The named sources: every database input of a source :in entry, before any binding. A later
// position with the same name replaces an earlier one.
Sources named_sources(const Query& query, std::span<const QInput> inputs) {
  Sources sources;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (query.in[i].kind() == InSpec::Kind::Db && inputs[i].kind() == QInput::Kind::Db &&
        inputs[i].as_db()) {
      sources.insert_or_assign(std::get<InSpec::Db>(query.in[i].v).name, inputs[i].as_db());
    }
  }
  return sources;
}

// The default database: the source "$", else the first source by name, else none.
const db::Db* default_source(const Sources& sources) {
  if (auto it = sources.find("$"); it != sources.end()) return it->second.get();
  if (!sources.empty()) return sources.begin()->second.get();
  return nullptr;
}

// The variable table: every variable of the query and of the rule-set inputs.
VarTable run_variables(const Query& query, std::span<const QInput> inputs) {
  VarTableBuilder builder;
  builder.add_query(query);
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (query.in[i].kind() == InSpec::Kind::Rules && inputs[i].kind() == QInput::Kind::Edn) {
      builder.add_symbols(inputs[i].as_edn());
    }
  }
  return std::move(builder).build();
}

// Binds the non-source inputs, in :in order, into `rows` (which starts as one empty row) and
// `rules`. Each input must be a database exactly where its entry names a source.
QueryResult<void> bind_inputs(const Query& query, std::span<const QInput> inputs,
                              const db::Db* default_db, const VarTable& vars,
                              std::uint64_t row_limit, RowList& rows,
                              std::vector<RuleDef>& rules) {
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const InSpec& spec = query.in[i];
    const bool source_spec = spec.kind() == InSpec::Kind::Db;
    const bool db_input = inputs[i].kind() == QInput::Kind::Db;
    if (source_spec != db_input || (db_input && !inputs[i].as_db())) {
      return std::unexpected(misfit(spec, inputs[i]));
    }
    if (source_spec) continue;
    auto bound = bind_input(spec, inputs[i].as_edn(), default_db, vars, row_limit, rows, rules);
    if (!bound) return std::unexpected(std::move(bound.error()));
  }
  return {};
}

// Applies the run's options to the evaluation context.
void apply_options(ExecCtx& ctx, RunOptions options, std::uint64_t row_limit) {
  if (options.fuel) ctx.fuel = *options.fuel;
  ctx.row_limit = row_limit;
  if (options.functions) ctx.hook = std::move(options.functions);
  ctx.stop = std::move(options.stop);
}

bool any_of_kind(const std::vector<const FindElem*>& elems, FindElem::Kind kind) {
  return std::any_of(elems.begin(), elems.end(),
                     [kind](const FindElem* e) { return e->kind() == kind; });
}

// The columns of the run's tuples: the find variables, then the :with variables.
std::vector<std::string> find_columns(const Query& query,
                                      const std::vector<const FindElem*>& elems) {
  std::vector<std::string> columns;
  columns.reserve(elems.size() + query.with.size());
  for (const FindElem* e : elems) columns.push_back(e->var());
  for (const auto& w : query.with) columns.push_back(w);
  return columns;
}

// With aggregates, the tuples are grouped by the columns of the other find elements.
std::vector<std::size_t> group_columns(const std::vector<const FindElem*>& elems,
                                       bool aggregated) {
  std::vector<std::size_t> key_columns;
  if (aggregated) {
    for (std::size_t i = 0; i < elems.size(); ++i) {
      if (elems[i]->kind() != FindElem::Kind::Aggregate) key_columns.push_back(i);
    }
  }
  return key_columns;
}

// The result rows as Edn, before sorting. A collection or a scalar keeps each row's only cell;
// other shapes keep row vectors.
struct EdnRows {
  bool cells_only = false;
  std::size_t cell_levels = 0;  // the collections of the shaped result around each cell
  Edn::Items rows;
  bool in_order = false;  // the rows are known to ascend already
};

// Appends one row of `n_cells` cells, each made by `cell_at(i)`; fails with the first cell that
// does, or with the stop signal of `ctx`.
template <class CellAt>
QueryResult<void> add_row(const ExecCtx& ctx, EdnRows& out, std::size_t n_cells,
                          CellAt&& cell_at) {
  if (auto charged = ctx.charge_rows(0); !charged) return charged;
  if (out.cells_only) {
    auto cell = cell_at(std::size_t{0});
    if (!cell) return std::unexpected(std::move(cell.error()));
    out.rows.push_back(std::move(*cell));
    return {};
  }
  Edn::Items items;
  items.reserve(n_cells);
  for (std::size_t i = 0; i < n_cells; ++i) {
    auto cell = cell_at(i);
    if (!cell) return std::unexpected(std::move(cell.error()));
    items.push_back(std::move(*cell));
  }
  out.rows.push_back(Edn::vector(std::move(items)));
  return {};
}

// Aggregated finds: one row per group, its cells plain or aggregated.
QueryResult<void> convert_groups(EdnRows& out, const Tuples& tuples,
                                 const std::optional<GroupTotals>& totals,
                                 const std::vector<const FindElem*>& elems,
                                 const db::Db* default_db, const ExecCtx& ctx) {
  auto grouped = aggregate_rows(tuples, totals ? &*totals : nullptr, elems);
  if (!grouped) return std::unexpected(std::move(grouped.error()));
  const std::vector<CellRow>& cell_rows = *grouped;
  if (cell_rows.empty()) return {};
  if (default_db == nullptr) return std::unexpected(QueryError::unknown_source("$"));
  Converter converter(*default_db, elems, ctx.row_limit, out.cell_levels, ctx.stop);
  out.rows.reserve(cell_rows.size());
  for (const CellRow& row : cell_rows) {
    auto added = add_row(ctx, out, row.size(),
                         [&](std::size_t i) { return converter.convert(i, row[i]); });
    if (!added) return std::unexpected(std::move(added.error()));
  }
  return {};
}

// Plain finds without pulls: every cell a value, converted straight into its row; nothing but
// the stop signal can fail.
QueryResult<void> convert_values(EdnRows& out, const Tuples& tuples, std::size_t width,
                                 const db::Db& database, const ExecCtx& ctx) {
  // In sorted order the tuples lie all over the cells: each is asked for some rows ahead, as
  // building a row takes long enough to hide the wait but not to reach the next row's cells.
  constexpr std::size_t kRowsAhead = 16;
  const std::size_t n = tuples.order.size();
  for (std::size_t k = 0; k < n; ++k) {
    if (k + kRowsAhead < n) {
      const Value* ahead = tuples.cells.data() + tuples.order[k + kRowsAhead];
      __builtin_prefetch(ahead);
      if (width > 1) __builtin_prefetch(ahead + width - 1);
    }
    if (auto charged = ctx.charge_rows(0); !charged) return charged;
    const Value* cells = tuples.cells.data() + tuples.order[k];
    if (out.cells_only) {
      out.rows.push_back(value_to_edn(database, cells[0]));
      continue;
    }
    Edn::Items items;
    items.reserve(width);
    for (std::size_t i = 0; i < width; ++i) items.push_back(value_to_edn(database, cells[i]));
    out.rows.push_back(Edn::vector(std::move(items)));
  }
  return {};
}

// Plain finds with pulls: values converted, pull cells pulled.
QueryResult<void> convert_pulls(EdnRows& out, const Tuples& tuples,
                                const std::vector<const FindElem*>& elems,
                                const db::Db& database, const ExecCtx& ctx) {
  Converter converter(database, elems, ctx.row_limit, out.cell_levels, ctx.stop);
  for (std::size_t offset : tuples.order) {
    auto added = add_row(ctx, out, elems.size(), [&](std::size_t i) {
      return converter.convert_plain(i, tuples.cells[offset + i]);
    });
    if (!added) return std::unexpected(std::move(added.error()));
  }
  return {};
}

// Plain finds: the distinct tuples, each converted to a row.
QueryResult<void> convert_tuples(EdnRows& out, Tuples& tuples,
                                 const std::vector<const FindElem*>& elems,
                                 const db::Db* default_db, const ExecCtx& ctx) {
  plain_rows(tuples);
  out.in_order = converts_in_order(tuples, elems);
  if (tuples.order.empty()) return {};
  if (default_db == nullptr) return std::unexpected(QueryError::unknown_source("$"));
  out.rows.reserve(tuples.order.size());
  if (!any_of_kind(elems, FindElem::Kind::Pull)) {
    return convert_values(out, tuples, elems.size(), *default_db, ctx);
  }
  return convert_pulls(out, tuples, elems, *default_db, ctx);
}

// Ascending Edn order, stable, without de-duplication. Edn order is a total order, so the
// library sort is safe; rows that already ascend are left as they are. (Row vectors of one find
// spec have one length, so comparing them compares their cells in turn.)
void sort_rows(EdnRows& edn) {
  if (!edn.in_order && !std::is_sorted(edn.rows.begin(), edn.rows.end())) {
    std::stable_sort(edn.rows.begin(), edn.rows.end());
  }
}

QueryResult<RunResult> run_unguarded(const Query& query, std::span<const QInput> inputs,
                                     RunOptions options, std::uint64_t row_limit) {
  if (inputs.size() != query.in.size()) {
    return std::unexpected(QueryError::arity("query takes " + std::to_string(query.in.size()) +
                                             " inputs, got " + std::to_string(inputs.size())));
  }
  Sources sources = named_sources(query, inputs);
  const db::Db* default_db = default_source(sources);
  VarTable vars = run_variables(query, inputs);
  RowList rows(1);
  std::vector<RuleDef> rules;
  auto bound = bind_inputs(query, inputs, default_db, vars, row_limit, rows, rules);
  if (!bound) return std::unexpected(std::move(bound.error()));

  ExecCtx ctx(std::move(sources), std::move(rules), std::move(vars));
  apply_options(ctx, std::move(options), row_limit);
  CallStack stack;
  const std::vector<const FindElem*> elems = query.find.elems();
  const bool aggregated = any_of_kind(elems, FindElem::Kind::Aggregate);
  // The evaluation writes the rows it ends with straight into the projection.
  TupleWriter writer(find_columns(query, elems), ctx.vars, group_columns(elems, aggregated),
                     aggregated ? &elems : nullptr);
  auto evaluated = eval_where(ctx, query.where, std::move(rows), stack, writer);
  if (!evaluated) return std::unexpected(std::move(evaluated.error()));
  std::optional<GroupTotals> totals;
  Tuples tuples = writer.finish(totals);
  // The tuples took what the rest needs of the rows, which are freed.
  // The rows to come are no more than those charged already: only the stop signal is read.
  if (auto charged = ctx.charge_rows(0); !charged) return std::unexpected(charged.error());

  EdnRows edn;
  edn.cells_only = query.find.kind() == FindSpec::Kind::Coll ||
                   query.find.kind() == FindSpec::Kind::Scalar;
  // A relation is a vector of row vectors; a collection or a tuple one vector; a scalar the cell.
  edn.cell_levels = (query.find.kind() == FindSpec::Kind::Rel ? 1 : 0) +
                    (query.find.kind() == FindSpec::Kind::Scalar ? 0 : 1);
  auto converted = aggregated
                       ? convert_groups(edn, tuples, totals, elems, default_db, ctx)
                       : convert_tuples(edn, tuples, elems, default_db, ctx);
  if (!converted) return std::unexpected(std::move(converted.error()));

  sort_rows(edn);
  return RunResult{shape(query.find, std::move(edn.rows)), ctx.datoms_scanned};
}

}  // namespace

QueryResult<RunResult> run(const Query& query, std::span<const QInput> inputs,
                           RunOptions options) {
  const std::uint64_t row_limit = options.row_limit.value_or(default_row_limit());
  // Whatever the bound, memory can run out first (other processes, large values): that ends
  // the run with the bound's error, never with an exception.
  try {
    return run_unguarded(query, inputs, std::move(options), row_limit);
  } catch (const std::bad_alloc&) {
    return std::unexpected(QueryError::too_many_rows(row_limit));
  }
}

}  // namespace velsar::query
