#include "query/run.hpp"

#include <algorithm>
#include <compare>
#include <numeric>
#include <unordered_map>
#include <string>
#include <utility>
#include <vector>

#include "db/db.hpp"
#include "query/aggregate.hpp"
#include "query/boundary.hpp"
#include "query/eval.hpp"
#include "query/parser.hpp"
#include "query/pull.hpp"
#include "query/pull_pattern.hpp"
#include "query/row.hpp"
#include "query/var_table.hpp"

namespace velsar::query {

using core::Edn;
using core::Value;

namespace {

bool is_seq(const Edn& x) { return x.is_list() || x.is_vector(); }

std::string with_printed(const char* prefix, const Edn& x) {
  std::string text = prefix;
  core::append_printed(text, x);
  return text;
}

QueryError misfit(const InSpec& spec, const QInput& input) {
  return QueryError::type("input does not fit :in specification " + debug(spec) + ": " +
                          debug(input));
}

// The id of a variable the run's table was built from. Every variable of the query is in it.
VarId var_id(const VarTable& vars, const std::string& name) { return vars.find(name).value(); }

QueryResult<std::vector<Value>> convert_all(const db::Db* default_db, const Edn::Items& items) {
  std::vector<Value> out;
  out.reserve(items.size());
  for (const Edn& x : items) {
    auto v = input_value(default_db, x);
    if (!v) return std::unexpected(std::move(v.error()));
    out.push_back(std::move(*v));
  }
  return out;
}

// Every row copied once per tuple, in row order then tuple order, with `ids` bound to the
// tuple's values.
RowList product(const RowList& rows, std::span<const VarId> ids,
                const std::vector<std::vector<Value>>& tuples) {
  RowList out;
  for (const Row& row : rows) {
    for (const auto& tuple : tuples) {
      Row copy = row;
      for (std::size_t i = 0; i < ids.size(); ++i) copy.bind(ids[i], tuple[i]);
      out.push_back(std::move(copy));
    }
  }
  return out;
}

// Binds one non-source :in entry to its Edn input. Rule sets replace `rules`.
QueryResult<void> bind_input(const InSpec& spec, const Edn& input, const db::Db* default_db,
                             const VarTable& vars, RowList& rows, std::vector<RuleDef>& rules) {
  switch (spec.kind()) {
    case InSpec::Kind::Db:
      break;  // sources are entered before binding
    case InSpec::Kind::Rules: {
      auto parsed = parse_rules(input);
      if (!parsed) return std::unexpected(std::move(parsed.error()));
      rules = std::move(*parsed);
      break;
    }
    case InSpec::Kind::Scalar: {
      auto v = input_value(default_db, input);
      if (!v) return std::unexpected(std::move(v.error()));
      const VarId id = var_id(vars, std::get<InSpec::Scalar>(spec.v).var);
      for (Row& row : rows) row.bind(id, *v);
      break;
    }
    case InSpec::Kind::Tuple: {
      const auto& names = std::get<InSpec::Tuple>(spec.v).vars;
      if (!is_seq(input)) {
        return std::unexpected(
            QueryError::type(with_printed("tuple input requires a vector, got ", input)));
      }
      if (input.items().size() != names.size()) {
        return std::unexpected(QueryError::arity("tuple input arity mismatch"));
      }
      for (std::size_t i = 0; i < names.size(); ++i) {
        auto v = input_value(default_db, input.items()[i]);
        if (!v) return std::unexpected(std::move(v.error()));
        const VarId id = var_id(vars, names[i]);
        for (Row& row : rows) row.bind(id, *v);
      }
      break;
    }
    case InSpec::Kind::Coll: {
      if (!is_seq(input)) {
        return std::unexpected(
            QueryError::type(with_printed("collection input requires a vector, got ", input)));
      }
      auto values = convert_all(default_db, input.items());
      if (!values) return std::unexpected(std::move(values.error()));
      std::vector<std::vector<Value>> tuples;
      tuples.reserve(values->size());
      for (Value& v : *values) tuples.push_back({std::move(v)});
      const VarId id = var_id(vars, std::get<InSpec::Coll>(spec.v).var);
      rows = product(rows, std::span<const VarId>(&id, 1), tuples);
      break;
    }
    case InSpec::Kind::Rel: {
      const auto& names = std::get<InSpec::Rel>(spec.v).vars;
      if (!is_seq(input)) {
        return std::unexpected(
            QueryError::type(with_printed("relation input requires a vector, got ", input)));
      }
      std::vector<std::vector<Value>> tuples;
      tuples.reserve(input.items().size());
      for (const Edn& element : input.items()) {
        if (!is_seq(element)) {
          return std::unexpected(QueryError::type("relation input requires tuples"));
        }
        if (element.items().size() != names.size()) {
          return std::unexpected(QueryError::arity("relation input arity mismatch"));
        }
        auto values = convert_all(default_db, element.items());
        if (!values) return std::unexpected(std::move(values.error()));
        tuples.push_back(std::move(*values));
      }
      std::vector<VarId> ids;
      for (const auto& n : names) ids.push_back(var_id(vars, n));
      rows = product(rows, ids, tuples);
      break;
    }
  }
  return {};
}

// A hash that agrees with Value equality (variant and payload bits; texts and bytes by content).
std::size_t hash_value(const Value& v) {
  std::size_t h = static_cast<std::size_t>(v.type()) * 0x9e3779b97f4a7c15ull;
  switch (v.type()) {
    case core::ValueType::Str:
    case core::ValueType::Bytes:
      return h ^ std::hash<std::string_view>{}(v.as_str());
    case core::ValueType::Uuid: {
      const core::Uuid u = v.as_uuid();
      return h ^ std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(u >> 64) * 31 +
                                            static_cast<std::uint64_t>(u));
    }
    case core::ValueType::Double:
      return h ^ std::hash<std::uint64_t>{}(v.as_total_f64().bits());
    default:
      return h ^ std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(v.as_long()));
  }
}

// The projected tuples: `width` value pointers per tuple, laid out flat. The values belong to
// the evaluated rows, which outlive every use of the tuples.
struct Tuples {
  std::size_t width = 0;
  std::vector<const Value*> cells;
  std::vector<std::size_t> order;  // the tuples' starting offsets
  // For grouping: the hash of each tuple's key columns, by tuple number (offset / width).
  std::vector<std::size_t> key_hashes;

  const Value& at(std::size_t offset, std::size_t column) const { return *cells[offset + column]; }
};

// Compares the tuples at offsets a and b over `columns`, in the given order.
std::strong_ordering compare_columns(const Tuples& t, std::size_t a, std::size_t b,
                                     std::span<const std::size_t> columns) {
  for (std::size_t c : columns) {
    auto order = t.at(a, c) <=> t.at(b, c);
    if (order != 0) return order;
  }
  return std::strong_ordering::equal;
}

// The first two of a tuple's sort columns folded into integers that order as the values do
// (variant rank, then a key for the fixed-width variants), so that a sort mostly compares these
// small records and reads the values only on ties or for Str, Bytes and Uuid (not keyed).
struct TupleKey {
  std::uint8_t type[2];
  std::uint64_t key[2];
  std::size_t offset;
};

// Sorts `offsets` into ascending order over `columns` and removes tuples equal over them.
void sort_unique(const Tuples& t, std::vector<std::size_t>& offsets,
                 std::span<const std::size_t> columns) {
  auto less = [&](std::size_t a, std::size_t b) { return compare_columns(t, a, b, columns) < 0; };
  if (std::is_sorted(offsets.begin(), offsets.end(), less)) {
    offsets.erase(std::unique(offsets.begin(), offsets.end(),
                              [&](std::size_t a, std::size_t b) {
                                return compare_columns(t, a, b, columns) == 0;
                              }),
                  offsets.end());
    return;
  }
  const std::size_t n_keyed = std::min<std::size_t>(columns.size(), 2);
  std::vector<TupleKey> keys;
  keys.reserve(offsets.size());
  for (std::size_t offset : offsets) {
    TupleKey k{{0, 0}, {0, 0}, offset};
    for (std::size_t i = 0; i < n_keyed; ++i) {
      const Value& v = t.at(offset, columns[i]);
      k.type[i] = static_cast<std::uint8_t>(v.type());
      if (!core::has_u64_order_key(v.type())) break;
      k.key[i] = core::u64_order_key(v);
    }
    keys.push_back(k);
  }
  auto compare = [&](const TupleKey& a, const TupleKey& b) {
    for (std::size_t i = 0; i < n_keyed; ++i) {
      if (a.type[i] != b.type[i]) return a.type[i] <=> b.type[i];
      if (!core::has_u64_order_key(static_cast<core::ValueType>(a.type[i]))) break;
      if (a.key[i] != b.key[i]) return a.key[i] <=> b.key[i];
      if (i + 1 == columns.size()) return std::strong_ordering::equal;
    }
    return compare_columns(t, a.offset, b.offset, columns);
  };
  std::sort(keys.begin(), keys.end(),
            [&](const TupleKey& a, const TupleKey& b) { return compare(a, b) < 0; });
  keys.erase(std::unique(keys.begin(), keys.end(),
                         [&](const TupleKey& a, const TupleKey& b) { return compare(a, b) == 0; }),
             keys.end());
  offsets.resize(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) offsets[i] = keys[i].offset;
}

// Rows hold their texts and bytes in separate heap blocks; a pass that reads or releases them
// row by row asks for the blocks of the row kAheadRows further on first.
constexpr std::size_t kAheadRows = 8;

void prefetch_shared(const RowList& rows, std::size_t i) {
  if (i >= rows.size()) return;
  for (const Row::Entry& e : rows[i].entries()) {
    if (e.value.is(core::ValueType::Str) || e.value.is(core::ValueType::Bytes)) {
      __builtin_prefetch(e.value.shared().data());
    }
  }
}

// Frees `rows` (see kAheadRows).
void release_rows(RowList& rows) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    prefetch_shared(rows, i + kAheadRows);
    rows[i] = Row();
  }
  rows.clear();
}

// Step 8: every row's values for `names`, in row order, not yet de-duplicated; with
// `key_columns`, also the hash of each tuple's values in them (taken while the row is at hand).
QueryResult<Tuples> project(const RowList& rows, const std::vector<std::string>& names,
                            const VarTable& vars, std::span<const std::size_t> key_columns) {
  Tuples t;
  t.width = names.size();
  std::vector<std::optional<VarId>> ids;
  ids.reserve(names.size());
  for (const auto& n : names) ids.push_back(vars.find(n));
  t.cells.reserve(rows.size() * t.width);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const Row& row = rows[r];
    if (!key_columns.empty()) prefetch_shared(rows, r + kAheadRows);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const Value* v = ids[i] ? row.get(*ids[i]) : nullptr;
      if (v == nullptr) return std::unexpected(QueryError::unbound(names[i]));
      t.cells.push_back(v);
    }
    if (!key_columns.empty()) {
      const Value* const* tuple = t.cells.data() + (t.cells.size() - t.width);
      std::size_t h = 0;
      for (std::size_t c : key_columns) h = h * 0x100000001b3ull ^ hash_value(*tuple[c]);
      t.key_hashes.push_back(h);
    }
  }
  t.order.resize(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) t.order[i] = i * t.width;
  return t;
}

// True when converting the distinct tuples, which ascend in Value order, gives Edn rows that
// ascend in Edn order, so that step 12 has nothing to do. That holds when every find column is
// plain and holds values of one variant that converts keeping their order and keeping distinct
// values distinct: Long, Bool, Str and Instant, and Ref below 2^63 (larger ids all print as the
// largest Long). Mixed variants, keywords (ordered by their number, printed by name), doubles
// and pulled entities are left to the sort.
bool converts_in_order(const Tuples& t, const std::vector<const FindElem*>& elems) {
  if (t.order.empty()) return true;
  for (std::size_t i = 0; i < elems.size(); ++i) {
    if (elems[i]->kind() != FindElem::Kind::Var) return false;
    const core::ValueType type = t.at(t.order.front(), i).type();
    switch (type) {
      case core::ValueType::Long:
      case core::ValueType::Bool:
      case core::ValueType::Str:
      case core::ValueType::Instant:
      case core::ValueType::Ref:
        break;
      default:
        return false;
    }
    for (std::size_t offset : t.order) {
      const Value& v = t.at(offset, i);
      if (v.type() != type) return false;
      if (type == core::ValueType::Ref && v.as_ref() > static_cast<std::uint64_t>(INT64_MAX)) {
        return false;
      }
    }
  }
  return true;
}

// One result cell before conversion: the value of a plain cell, or an aggregate's result.
struct Cell {
  const Value* plain = nullptr;
  std::optional<AggregateResult> aggregate;
};

using CellRow = std::vector<Cell>;

// Step 9: the distinct tuples in set order, as their offsets in `t.order`.
void plain_rows(Tuples& t) {
  std::vector<std::size_t> all(t.width);
  std::iota(all.begin(), all.end(), std::size_t{0});
  sort_unique(t, t.order, all);
}

// Step 10: one row per group of distinct tuples with equal values in the non-aggregate find
// columns, groups in ascending key order, each group's tuples in set order. Tuples are grouped
// by hashing the key, so only the tuples of one group are sorted against each other.
QueryResult<std::vector<CellRow>> aggregate_rows(const Tuples& t,
                                                 const std::vector<const FindElem*>& elems) {
  std::vector<std::size_t> keys;  // the key columns
  std::vector<std::size_t> rest;  // every other column, aggregates and :with
  for (std::size_t i = 0; i < t.width; ++i) {
    const bool key = i < elems.size() && elems[i]->kind() != FindElem::Kind::Aggregate;
    (key ? keys : rest).push_back(i);
  }

  auto key_hash = [&](std::size_t offset) {
    return keys.empty() ? 0 : t.key_hashes[offset / t.width];
  };
  auto key_eq = [&](std::size_t a, std::size_t b) {
    for (std::size_t c : keys) {
      if (!(t.at(a, c) == t.at(b, c))) return false;
    }
    return true;
  };
  std::unordered_map<std::size_t, std::size_t, decltype(key_hash), decltype(key_eq)> group_of(
      16, key_hash, key_eq);
  std::vector<std::vector<std::size_t>> groups;
  for (std::size_t offset : t.order) {
    auto [it, fresh] = group_of.try_emplace(offset, groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(offset);
  }
  group_of.clear();

  // Groups in ascending key order; a group is named by its first tuple.
  std::vector<std::size_t> group_order(groups.size());
  std::iota(group_order.begin(), group_order.end(), std::size_t{0});
  std::sort(group_order.begin(), group_order.end(), [&](std::size_t x, std::size_t y) {
    return compare_columns(t, groups[x].front(), groups[y].front(), keys) < 0;
  });

  std::vector<CellRow> out;
  out.reserve(groups.size());
  std::vector<Value> column;
  for (std::size_t g : group_order) {
    std::vector<std::size_t>& members = groups[g];
    // Within a group the key columns are equal, so set order is the order of the others.
    sort_unique(t, members, rest);
    CellRow row(elems.size());
    for (std::size_t i = 0; i < elems.size(); ++i) {
      if (elems[i]->kind() != FindElem::Kind::Aggregate) {
        row[i].plain = t.cells[members.front() + i];
        continue;
      }
      const auto& agg = std::get<FindElem::Aggregate>(elems[i]->v);
      column.clear();
      for (std::size_t offset : members) column.push_back(t.at(offset, i));
      auto result = apply(agg.name, agg.count, column);
      if (!result) return std::unexpected(std::move(result.error()));
      row[i].aggregate = std::move(*result);
    }
    out.push_back(std::move(row));
  }
  return out;
}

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

// Converts cells to Edn; pull patterns are parsed once per find element and reused, which
// gives the same results and errors as parsing them for every cell (same database, same
// pattern).
class Converter {
 public:
  Converter(const db::Db& database, const std::vector<const FindElem*>& elems)
      : db_(database), elems_(elems), patterns_(elems.size()) {}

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
      patterns_[i] = parse_pattern(db_, std::get<FindElem::Pull>(elems_[i]->v).pattern);
    }
    if (!*patterns_[i]) return std::unexpected(patterns_[i]->error());
    return pull_parsed(db_, **patterns_[i], entity);
  }

 private:
  const db::Db& db_;
  const std::vector<const FindElem*>& elems_;
  std::vector<std::optional<QueryResult<PullPattern>>> patterns_;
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

QueryResult<RunResult> run(const Query& query, std::span<const QInput> inputs,
                           RunOptions options) {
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
    auto bound = bind_input(spec, inputs[i].as_edn(), default_db, vars, rows, rules);
    if (!bound) return std::unexpected(std::move(bound.error()));
  }

  // 6. The evaluation context.
  ExecCtx ctx(std::move(sources), std::move(rules), std::move(vars));
  if (options.fuel) ctx.fuel = *options.fuel;
  if (options.functions) ctx.hook = std::move(options.functions);

  // 7. The clauses.
  CallStack stack;
  auto evaluated = eval_clauses(ctx, query.where, std::move(rows), stack);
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

  // 9-11. Cells, plain or aggregated, converted to Edn. Plain cells are read straight from the
  // distinct tuples. A collection keeps each row's only cell; other shapes keep row vectors.
  const bool cells_only = query.find.kind() == FindSpec::Kind::Coll ||
                          query.find.kind() == FindSpec::Kind::Scalar;
  Edn::Items edn_rows;
  bool in_order = false;  // the rows are known to ascend already
  auto add_row = [&](std::size_t n_cells, auto&& cell_at) -> QueryResult<void> {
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
      Converter converter(*default_db, elems);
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
      Converter converter(*default_db, elems);
      edn_rows.reserve(tuples->order.size());
      for (std::size_t offset : tuples->order) {
        auto added = add_row(elems.size(), [&](std::size_t i) {
          return converter.convert_plain(i, *tuples->cells[offset + i]);
        });
        if (!added) return std::unexpected(std::move(added.error()));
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

}  // namespace velsar::query
