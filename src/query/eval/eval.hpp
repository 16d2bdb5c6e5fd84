// The clause driver: evaluates a list of :where clauses (or the body of a not, an or branch or
// a rule) as a pipeline of relational steps over a row list, in the order the clause planner
// chooses, and evaluates not, not-join, or and or-join itself.
//
// After every clause the row list is sorted and freed of duplicates; an empty list ends the
// evaluation without running the remaining clauses. Synchronous, on the caller's thread; touches
// only the given ExecCtx and call stack, which belong to one run.
#pragma once

#include <cstddef>

#include "query/eval/exec_ctx.hpp"
#include "query/eval/row.hpp"
#include "query/parse/ast.hpp"
#include "query/query_error.hpp"
#include "query/results/projection.hpp"

namespace velsar::query {

// A clause list (a not or or body, a rule body) that would start with less than kStackMargin
// of the thread's stack left (stack_guard.hpp) fails with Unsupported kClauseNestingText
// instead of exhausting the stack. On a thread whose stack bounds are unknown, at most
// kFallbackClauseNesting clause lists nest instead.
inline constexpr const char* kClauseNestingText = "clauses nested too deeply for the stack";
inline constexpr std::size_t kFallbackClauseNesting = 512;

// Evaluates `clauses` over `rows`, which it takes over. No clauses: `rows` come back unchanged.
// Otherwise the result is sorted ascending and holds no duplicates. The first error of any
// clause, sub-query or rule body is returned and nothing of the partial rows survives.
// `stack` holds the rule calls in progress; it is the same on return as on entry.
QueryResult<RowList> eval_clauses(ExecCtx& ctx, const ClauseList& clauses, RowList rows,
                                  CallStack& stack);

// eval_clauses for the :where clauses of a run, whose rows are only projected: the rows are
// written into `into` (TupleWriter::add_rows) instead of being returned. The rows the last clause
// yields are neither sorted nor freed of duplicates when they all bind the same variables
// (projection makes a set of its tuples anyway, and with one set of variables which row comes
// first cannot change its errors); a data pattern evaluated last then writes its tuples
// without making those rows, and a data pattern just before it may leave its own rows unmade
// for it (see DeferredRows). Errors are those of eval_clauses, then those of add_rows.
QueryResult<void> eval_where(ExecCtx& ctx, const ClauseList& clauses, RowList rows,
                             CallStack& stack, TupleWriter& into);

// (not ...) and (not-join [vars] ...): the rows for which the body yields nothing.
QueryResult<RowList> eval_not(ExecCtx& ctx, const Clause::Not& clause, RowList rows,
                              CallStack& stack);

// (or ...) and (or-join [vars] ...): each row merged with each answer of each branch.
QueryResult<RowList> eval_or(ExecCtx& ctx, const Clause::Or& clause, RowList rows,
                             CallStack& stack);

}  // namespace velsar::query
