// Rule calls: (name args...) clauses evaluated as a bottom-up fixpoint over memoised calls.
//
// A call's key is the rule name and the arguments a row supplies (absent for open ones). Each
// pass (eval_rule_once) runs every definition of the rule and adds the answers to ctx.memo; a
// call with a key already in progress, or already evaluated in the same pass of the outermost
// call, answers from the memo's current content, so a pass evaluates each key once; the
// outermost call repeats passes until one adds nothing, paying one unit of fuel for every pass
// after the first. Skipping the repeated evaluations leaves the fixpoint as it is (the last pass
// evaluates every key it reaches against a memo that no longer changes) and can only lower the
// datoms a pass scans.
//
// A definition whose last clause (in evaluation order) is a call that only hands its answers on
// to the head links the caller's answers to the callee's in the memo instead of joining and
// copying them (see tail_call in rule_steps.cpp and rule_memo.hpp): the answers are the same, the
// callee's later answers reach the caller without another join, and a closure over a strongly
// connected group keeps one record per call instead of a copy of the group per call. A pass
// that adds only links to calls without answers adds nothing. In a definition whose only rule
// call is a clause of its body, that call joins just the answers added since it last joined
// (see delta_site in rule_steps.cpp): the answers and the passes are the same, the work and the
// datoms scanned after the call can only be less.
//
// A definition whose clauses are all data patterns (besides a last call it links) gives the same
// rows for a key in every pass, since the databases of a run never change; once evaluated, later
// passes account for it instead of evaluating it again (see replay in rules.cpp): its datoms are
// charged and counted as scanned again, and the calls it links to are reached again in the same
// order, so the answers, the passes, the fuel and the errors are those of evaluating it.
//
// A pass is evaluated from a work list (CallStack), not on the native stack, so the depth to
// which calls lead one into another follows the data without costing stack: a definition that
// reaches a call not yet evaluated in the pass stops, the call is evaluated, and the definition
// is evaluated again from its start (a last call that links resumes after the definition
// instead: its links already hold whatever the call will find). The calls evaluated before a
// definition goes on, the answers they read from the memo, and so the results, the passes and
// the errors are those of evaluating each call where it is reached. Only the clause nesting of
// the query text uses the native stack (eval.hpp).
//
// Calls of rules whose definitions are each at most one data pattern before a last call they
// link, and which lead only to calls of such rules, read nothing from the memo, so the order in
// which a pass evaluates them changes nothing it adds, scans or charges: such calls are evaluated
// breadth first, the calls of one rule and set of bound arguments that wait together sharing one
// scan of each pattern (rule_batch.hpp). A pass evaluated so from the outermost call makes the
// same rows as the pass after it would: that pass is accounted for (its unit of fuel, then its
// datoms) instead of made. The order shows only where a run reaches one of its bounds (fuel,
// rows of a clause, distinct calls): a run that would reach two of them may report the other.
//
// The distinct calls of one run are bounded by the run's row limit: a rule that keeps calling
// itself with new arguments fails with Unsupported too_many_calls instead of filling memory.
// Synchronous, on the caller's thread; touches only the given ExecCtx and call stack, which
// belong to one run.
#pragma once

#include <cstdint>
#include <string>

#include "query/eval/exec_ctx.hpp"
#include "query/eval/row.hpp"
#include "query/parse/ast.hpp"
#include "query/query_error.hpp"

namespace velsar::query {

class TupleWriter;  // projection.hpp

// Unsupported "rule calls with more than {limit} distinct arguments": a run's rule calls with
// distinct keys would pass its row limit.
inline QueryError too_many_calls(std::uint64_t limit) {
  return QueryError::unsupported("rule calls with more than " + std::to_string(limit) +
                                 " distinct arguments");
}

// Evaluates a rule-call clause over `rows`: per row, the call's key, its passes, and the row
// joined with each answer (a variable argument binds, or must value_match, the answer's value
// at its position). Over no rows it evaluates nothing and fails with nothing.
// With `into` (a call outside any definition, the last clause of a query), when every joined
// row would bind the same variables (the input rows do, as `rows_alike` tells or a look finds,
// and every column of `into` is bound by them or by a variable argument), the joined rows are not
// made: their tuples are written into `into` and no rows are returned; the call's own errors
// come first, then the rows' charge, as projecting the rows would report them. The tuples come
// in the order the rows would have been made, except over a single input row, where they may
// come in the memo's order and some more than once (which the run's result drops).
QueryResult<RowList> eval_rule_call(ExecCtx& ctx, const Clause::RuleCall& clause, RowList rows,
                                    CallStack& stack, TupleWriter* into = nullptr,
                                    bool rows_alike = false);

// One pass of the outermost call `key`: every definition of the rule evaluated from the seed
// the arguments give, and every call they reach once each, their answers (or links) added to
// the memo, setting ctx.changed when one may add an answer. Fails with Unsupported "unknown rule
// {}" when the rule has no definitions. `stack` is empty again on return.
// REQUIRES: `stack` is empty.
QueryResult<void> eval_rule_once(ExecCtx& ctx, const CallKey& key, CallStack& stack);

}  // namespace velsar::query
