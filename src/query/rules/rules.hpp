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
// copying them (see TailCall in rules.cpp and rule_memo.hpp): the answers are the same, the
// callee's later answers reach the caller without another join, and a closure over a strongly
// connected group keeps one record per call instead of a copy of the group per call. A pass
// that adds only links to calls without answers adds nothing. In a definition whose only rule
// call is a clause of its body, that call joins just the answers added since it last joined
// (see delta_site in rules.cpp): the answers and the passes are the same, the work and the datoms
// scanned after the call can only be less.
//
// Every call with a new key nests one level deeper on the thread's stack; a call that would
// leave less than kRuleStackMargin of it fails with Unsupported instead.
// Synchronous, on the caller's thread; touches only the given ExecCtx and call stack, which
// belong to one run.
#pragma once

#include <cstddef>

#include "query/eval/exec_ctx.hpp"
#include "query/eval/row.hpp"
#include "query/eval/stack_guard.hpp"
#include "query/parse/ast.hpp"
#include "query/query_error.hpp"

namespace velsar::query {

// The text of the Unsupported error of a rule call that would nest too deeply for the stack.
inline constexpr const char* kRuleNestingText = "rule calls nested too deeply for the stack";

// The headroom a rule call needs. It exceeds the clause lists' margin by more than one level of
// rule nesting costs (a few KiB, tens under sanitizers), so a deep rule recursion is always
// refused at a rule call, with kRuleNestingText, rather than at whichever check happens to
// cross the line first.
inline constexpr std::size_t kRuleStackMargin = kStackMargin + 64 * 1024;

// The deepest nesting of rule calls with distinct keys accepted on a thread whose stack bounds
// are unknown (see may_nest_deeper); with known bounds only the stack headroom counts.
inline constexpr std::size_t kFallbackRuleNesting = 64;

// Evaluates a rule-call clause over `rows`: per row, the call's key, its passes, and the row
// joined with each answer (a variable argument binds, or must value_match, the answer's value
// at its position). Over no rows it evaluates nothing and fails with nothing.
QueryResult<RowList> eval_rule_call(ExecCtx& ctx, const Clause::RuleCall& clause, RowList rows,
                                    CallStack& stack);

// One pass of the call `key`: nothing when `key` is already on `stack` or was evaluated earlier
// in the current pass; otherwise every definition of the rule evaluated from the seed the
// arguments give, its answers (or links) added to the memo, setting ctx.changed when one may add
// an answer. With an empty `stack` the call starts a pass of an outermost call; a non-empty
// `stack` must have been built by the rule calls of the pass in progress. Fails with Unsupported
// kRuleNestingText when the stack has too little headroom for the pass. `stack` is the same on
// return as on entry.
QueryResult<void> eval_rule_once(ExecCtx& ctx, const CallKey& key, CallStack& stack);

}  // namespace velsar::query
