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
  Converter(const db::Db& database, const std::vector<const FindElem*>& elems,
            std::uint64_t entry_limit, std::stop_token stop)
      : db_(database),
        elems_(elems),
        patterns_(elems.size()),
        entry_limit_(entry_limit),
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
    return pull_parsed(db_, ***patterns_[i], entity, entry_limit_, stop_);
  }

 private:
  const db::Db& db_;
  const std::vector<const FindElem*>& elems_;
  PatternArena pattern_arena_;  // the parsed patterns, which refer into the find elements
  std::vector<std::optional<QueryResult<const PullPattern*>>> patterns_;
  std::uint64_t entry_limit_;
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

QueryResult<RunResult> run_unguarded(const Query& query, std::span<const QInput> inputs,
                                     RunOptions options, std::uint64_t row_limit) {
  // 1. One input per :in entry.
  if (inputs.size() != query.in.size()) {
    return std::unexpected(QueryError::arity("query takes " + std::to_string(query.in.size()) +
                                             " inputs, got " + std::to_string(inputs.size())));
  }

  // 2. Sources, before any binding; a later position with the same name replaces an earlier.
  Sources sources;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (query.in[i].kind() == InSpec::Kind::Db && inputs[i].kind() == QInput::Kind::Db &&
        inputs[i].as_db()) {
      sources.insert_or_assign(std::get<InSpec::Db>(query.in[i].v).name, inputs[i].as_db());
    }
  }
  // 3. The default database.
  const db::Db* default_db = nullptr;
  if (auto it = sources.find("$"); it != sources.end()) {
    default_db = it->second.get();
  } else if (!sources.empty()) {
    default_db = sources.begin()->second.get();
  }

  // The variable table: every variable of the query and of the rule-set inputs.
  VarTableBuilder builder;
  builder.add_query(query);
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (query.in[i].kind() == InSpec::Kind::Rules && inputs[i].kind() == QInput::Kind::Edn) {
      builder.add_symbols(inputs[i].as_edn());
    }
  }
  VarTable vars = std::move(builder).build();

  // 4-5. Bind the inputs, starting from one empty row.
  RowList rows(1);
  std::vector<RuleDef> rules;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const InSpec& spec = query.in[i];
    const bool source_spec = spec.kind() == InSpec::Kind::Db;
    const bool db_input = inputs[i].kind() == QInput::Kind::Db;
    if (source_spec != db_input || (db_input && !inputs[i].as_db())) {
      return std::unexpected(misfit(spec, inputs[i]));
    }
    if (source_spec) continue;
    auto bound =
        bind_input(spec, inputs[i].as_edn(), default_db, vars, row_limit, rows, rules);
    if (!bound) return std::unexpected(std::move(bound.error()));
  }

  // 6. The evaluation context.
  ExecCtx ctx(std::move(sources), std::move(rules), std::move(vars));
  if (options.fuel) ctx.fuel = *options.fuel;
  ctx.row_limit = row_limit;
  if (options.functions) ctx.hook = std::move(options.functions);
  ctx.stop = std::move(options.stop);

  // 7. The clauses.
  CallStack stack;
  auto evaluated = eval_where(ctx, query.where, std::move(rows), stack);
  if (!evaluated) return std::unexpected(std::move(evaluated.error()));

  // 8. Projection onto the find variables, then the :with variables.
  const std::vector<const FindElem*> elems = query.find.elems();
  std::vector<std::string> columns;
  columns.reserve(elems.size() + query.with.size());
  for (const FindElem* e : elems) columns.push_back(e->var());
  for (const auto& w : query.with) columns.push_back(w);
  const bool aggregated = std::any_of(elems.begin(), elems.end(), [](const FindElem* e) {
    return e->kind() == FindElem::Kind::Aggregate;
  });
  std::vector<std::size_t> key_columns;
  if (aggregated) {
    for (std::size_t i = 0; i < elems.size(); ++i) {
      if (elems[i]->kind() != FindElem::Kind::Aggregate) key_columns.push_back(i);
    }
  }
  auto tuples = project(*evaluated, columns, ctx.vars, key_columns);
  if (!tuples) return std::unexpected(std::move(tuples.error()));
  // The rows to come are no more than those charged already: only the stop signal is read.
  if (auto charged = ctx.charge_rows(0); !charged) return std::unexpected(charged.error());

  // 9-11. Cells, plain or aggregated, converted to Edn. Plain cells are read straight from the
  // distinct tuples. A collection keeps each row's only cell; other shapes keep row vectors.
  const bool cells_only = query.find.kind() == FindSpec::Kind::Coll ||
                          query.find.kind() == FindSpec::Kind::Scalar;
  Edn::Items edn_rows;
  bool in_order = false;  // the rows are known to ascend already
  auto add_row = [&](std::size_t n_cells, auto&& cell_at) -> QueryResult<void> {
    if (auto charged = ctx.charge_rows(0); !charged) return charged;
    if (cells_only) {
      auto cell = cell_at(std::size_t{0});
      if (!cell) return std::unexpected(std::move(cell.error()));
      edn_rows.push_back(std::move(*cell));
      return {};
    }
    Edn::Items items;
    items.reserve(n_cells);
    for (std::size_t i = 0; i < n_cells; ++i) {
      auto cell = cell_at(i);
      if (!cell) return std::unexpected(std::move(cell.error()));
      items.push_back(std::move(*cell));
    }
    edn_rows.push_back(Edn::vector(std::move(items)));
    return {};
  };
  if (aggregated) {
    auto grouped = aggregate_rows(*tuples, elems);
    if (!grouped) return std::unexpected(std::move(grouped.error()));
    const std::vector<CellRow>& cell_rows = *grouped;
    if (!cell_rows.empty()) {
      if (default_db == nullptr) return std::unexpected(QueryError::unknown_source("$"));
      Converter converter(*default_db, elems, ctx.row_limit, ctx.stop);
      edn_rows.reserve(cell_rows.size());
      for (const CellRow& row : cell_rows) {
        auto added =
            add_row(row.size(), [&](std::size_t i) { return converter.convert(i, row[i]); });
        if (!added) return std::unexpected(std::move(added.error()));
      }
    }
  } else {
    plain_rows(*tuples);
    in_order = converts_in_order(*tuples, elems);
    if (!tuples->order.empty()) {
      if (default_db == nullptr) return std::unexpected(QueryError::unknown_source("$"));
      edn_rows.reserve(tuples->order.size());
      const bool pulls = std::any_of(elems.begin(), elems.end(), [](const FindElem* e) {
        return e->kind() == FindElem::Kind::Pull;
      });
      if (!pulls) {
        // Every cell a plain value: converted straight into its row, nothing but the stop
        // signal can fail.
        for (std::size_t offset : tuples->order) {
          if (auto charged = ctx.charge_rows(0); !charged) return std::unexpected(charged.error());
          const Value* const* cells = tuples->cells.data() + offset;
          if (cells_only) {
            edn_rows.push_back(value_to_edn(*default_db, *cells[0]));
            continue;
          }
          Edn::Items items;
          items.reserve(elems.size());
          for (std::size_t i = 0; i < elems.size(); ++i) {
            items.push_back(value_to_edn(*default_db, *cells[i]));
          }
          edn_rows.push_back(Edn::vector(std::move(items)));
        }
      } else {
        Converter converter(*default_db, elems, ctx.row_limit, ctx.stop);
        for (std::size_t offset : tuples->order) {
          auto added = add_row(elems.size(), [&](std::size_t i) {
            return converter.convert_plain(i, *tuples->cells[offset + i]);
          });
          if (!added) return std::unexpected(std::move(added.error()));
        }
      }
    }
  }

  release_rows(*evaluated);

  // 12. Ascending Edn order, stable, without de-duplication. Edn order is a total order, so
  // the library sort is safe; rows that already ascend are left as they are. (Row vectors of
  // one find spec have one length, so comparing them compares their cells in turn.)
  if (!in_order && !std::is_sorted(edn_rows.begin(), edn_rows.end())) {
    std::stable_sort(edn_rows.begin(), edn_rows.end());
  }

  // 13-14. Shape, and the datoms scanned.
  return RunResult{shape(query.find, std::move(edn_rows)), ctx.datoms_scanned};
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
