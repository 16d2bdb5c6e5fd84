// The binding of a query's :in entries: each non-source input checked against its :in form and
// bound into the starting rows (scalars and tuples in every row, collections and relations as a
// product), or parsed as the rule set.
//
// Pure computation on the caller's thread.
#pragma once

#include <vector>

#include "core/edn.hpp"
#include "db/db.hpp"
#include "query/eval/row.hpp"
#include "query/eval/var_table.hpp"
#include "query/parse/ast.hpp"
#include "query/query_error.hpp"
#include "query/run.hpp"

namespace velsar::query {

// Type "input does not fit :in specification {spec}: {input}".
QueryError misfit(const InSpec& spec, const QInput& input);

// Binds one non-source :in entry to its Edn input. Rule sets replace `rules`. Every variable of
// `spec` is in `vars`. Fails as the input's conversion does, with Type for an input of the wrong
// shape and Arity for a tuple of the wrong length, and with too_many_rows(row_limit), before
// building anything, when a collection or relation would make more than `row_limit` rows.
QueryResult<void> bind_input(const InSpec& spec, const core::Edn& input, const db::Db* default_db,
                             const VarTable& vars, std::uint64_t row_limit, RowList& rows,
                             std::vector<RuleDef>& rules);

}  // namespace velsar::query
