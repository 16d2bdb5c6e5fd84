// The query parser: turns a query given as an Edn map or vector into a Query, and a rule-set
// input into rule definitions. Queries arrive already as Edn, so the parser only checks shapes
// and builds the tree; every error is a QueryError of kind Parse unless stated otherwise, and
// parsing stops at the first one.
//
// Input nested deeper than core::kMaxEdnDepth collections is refused with a Parse error before
// any recursive step runs, so no input can exhaust the stack. Pure functions; safe from any
// thread.
#pragma once

#include <string>
#include <vector>

#include "core/edn.hpp"
#include "query/parse/ast.hpp"
#include "query/query_error.hpp"

namespace velsar::query {

// Parses `query` (a Map, or a Vector of sections each opened by a keyword without namespace),
// then validates it. Returns the Query or the first error.
QueryResult<Query> parse_query(const Edn& query);

// Parses a rule set (a List or Vector of definitions, each a List or Vector whose first element
// is the head list). Definitions keep input order, several with one name included.
QueryResult<std::vector<RuleDef>> parse_rules(const Edn& rules);

// One :where clause.
QueryResult<Clause> parse_clause(const Edn& x);

// The name of a variable symbol (non-empty, beginning with '?'), else "expected variable, got
// {}".
QueryResult<std::string> expect_var(const Edn& x);

// Lexical classes of Edn symbols.
bool is_variable(const Edn& x);  // a symbol beginning with '?' (the symbol ? alone included)
bool is_blank(const Edn& x);     // exactly the symbol _
bool is_source(const Edn& x);    // a symbol beginning with '$'

}  // namespace velsar::query
