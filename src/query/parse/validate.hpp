// Query validation: a check of names run once at the end of parse_query, before any database is
// touched. It rejects a query that returns or keeps a variable nothing in it names (Unbound,
// first find variable, then :with), and an `or` without join variables whose branches name
// different variables (Parse "or branches must bind the same variables"), at any nesting.
//
// A variable counts as available as soon as an :in binding or a :where clause mentions it, even
// where evaluation would still find it unbound. Pure functions; safe from any thread.
#pragma once

#include <set>
#include <string>

#include "query/parse/ast.hpp"
#include "query/query_error.hpp"

namespace velsar::query {

// An ordered set of variable names, compared bytewise.
using VarSet = std::set<std::string, std::less<>>;

// The variables one clause makes available: pattern positions, call arguments, a function's
// binding targets; exactly the join variables of not-join and or-join; the union over the body
// or branches of not and or without join.
VarSet clause_vars(const Clause& clause);
// Adds clause_vars(clause) to `out`.
void add_clause_vars(const Clause& clause, VarSet& out);

// Nothing, or the first error of the query.
QueryResult<void> validate(const Query& query);

// Nothing, or the first `or` branch mismatch in `clause` or in the clauses nested in it.
QueryResult<void> validate_or(const Clause& clause);

}  // namespace velsar::query
