/*
 * Turns the Edn inputs of a query into variable bindings on a shared list of rows, or into rules.
 * Each call of bind_input works on the rows it is handed and leaves its bindings in them, so
 * bindings accumulate over calls and a collection or relation multiplies the row count. Values
 * pass through input_value first, which resolves keywords and lookup refs against default_db
 * before they reach a row. The list needs at least one row beforehand: with none, a scalar has
 * nothing to bind to and a product stays empty. The first error ends the call.
 */
#include "query/run_inputs.hpp"

#include <span>
#include <string>
#include <utility>

#include "core/format.hpp"
#include "query/parse/parser.hpp"
#include "query/values/boundary.hpp"

namespace velsar::query {

using core::Edn;
using core::Value;

namespace {

// Guards the uses of items() in bind_input: lists and vectors count alike, and anything else is
// refused there with a Type error.
bool is_seq(const Edn& x) { return x.is_list() || x.is_vector(); }

std::string with_printed(const char* prefix, const Edn& x) {
  std::string text = prefix;
  core::append_printed(text, x);
  return text;
}

// The id of a variable the run's table was built from. Every variable of the query is in it.
VarId var_id(const VarTable& vars, const std::string& name) { return vars.find(name).value(); }

// Converts in order and stops at the first element that fails, dropping the values made so far, so
// the caller gets either one Value per item or an error.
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
// tuple's values; too_many_rows, before anything is built, when that makes more than `limit`.
QueryResult<RowList> product(const RowList& rows, std::span<const VarId> ids,
                             const std::vector<std::vector<Value>>& tuples, std::uint64_t limit) {
  // Dividing instead of multiplying keeps the check from overflowing: with a limit of 10 and 3
  // tuples, 10 / 3 is 3, so 3 rows pass (9 made) and 4 fail (12). The empty test prevents a
  // division by zero; without tuples the result is empty, which drops the existing rows.
  if (!tuples.empty() && rows.size() > limit / tuples.size()) {
    return std::unexpected(QueryError::too_many_rows(limit));
  }
  RowList out;
  out.reserve(rows.size() * tuples.size());
  for (const Row& row : rows) {
    for (const auto& tuple : tuples) {
      Row copy = row;
      // The tuple is indexed by the count of ids, so it must hold at least that many values; the
      // callers check the length or build tuples of one.
      for (std::size_t i = 0; i < ids.size(); ++i) copy.bind(ids[i], tuple[i]);
      out.push_back(std::move(copy));
    }
  }
  return out;
}

}  // namespace

QueryError misfit(const InSpec& spec, const QInput& input) {
  return QueryError::type("input does not fit :in specification " + debug(spec) + ": " +
                          debug(input));
}

// Binds one non-source :in entry to its Edn input. Rule sets replace `rules`.
QueryResult<void> bind_input(const InSpec& spec, const Edn& input, const db::Db* default_db,
                             const VarTable& vars, std::uint64_t row_limit, RowList& rows,
                             std::vector<RuleDef>& rules) {
  switch (spec.kind()) {
    case InSpec::Kind::Db:
      break;  // sources are entered before binding
    case InSpec::Kind::Rules: {
      auto parsed = parse_rules(input);
      if (!parsed) return std::unexpected(std::move(parsed.error()));
      // Assigned only after a successful parse, so a failed one leaves the earlier rules in place.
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
      // Each variable is written to all rows before the next element is converted, so an error at
      // the second element leaves the first already bound. The rows are meaningful only when the
      // call succeeds.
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
      // Items are converted one by one, so an input [:a 1] means two values here, a keyword and a
      // Long, and not a lookup ref.
      auto values = convert_all(default_db, input.items());
      if (!values) return std::unexpected(std::move(values.error()));
      std::vector<std::vector<Value>> tuples;
      tuples.reserve(values->size());
      // Wrapping each value as a tuple of one lets product serve this form too: 2 rows and 3
      // values give 6 rows. Repeated values are kept and give repeated rows.
      for (Value& v : *values) tuples.push_back({std::move(v)});
      const VarId id = var_id(vars, std::get<InSpec::Coll>(spec.v).var);
      auto made = product(rows, std::span<const VarId>(&id, 1), tuples, row_limit);
      if (!made) return std::unexpected(std::move(made.error()));
      rows = std::move(*made);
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
      // All tuples are checked and converted before the product is made, so an error leaves the
      // rows as they were, and the first bad tuple decides which error is returned.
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
      auto made = product(rows, ids, tuples, row_limit);
      if (!made) return std::unexpected(std::move(made.error()));
      rows = std::move(*made);
      break;
    }
  }
  return {};
}

}  // namespace velsar::query
