// Rule calls: (name args...) clauses evaluated as a naive bottom-up fixpoint over memoised calls.
//
// A call's key is the rule name and the arguments a row supplies (absent for open ones). Each
// pass (eval_rule_once) re-runs every definition of the rule and adds the answers to ctx.memo; a
// recursive call with a key already in progress answers from the memo's current content; the
// outermost call repeats passes until one adds nothing, paying one unit of fuel for every pass
// after the first. Rule-call nesting is bounded by kMaxRuleNesting. Synchronous; touches only
// the given ExecCtx and call stack, which belong to one run.
#pragma once

#include <cstddef>

#include "query/ast.hpp"
#include "query/exec_ctx.hpp"
#include "query/query_error.hpp"
#include "query/row.hpp"

namespace velsar::query {

// The deepest nesting of rule calls with distinct keys that one evaluation accepts; a deeper
// call fails with Unsupported "rule calls nested deeper than 64" instead of exhausting the
// thread's stack.
inline constexpr std::size_t kMaxRuleNesting = 64;

// Evaluates a rule-call clause over `rows`: per row, the call's key, its passes, and the row
// joined with each answer (a variable argument binds, or must value_match, the answer's value
// at its position). Over no rows it evaluates nothing and fails with nothing.
QueryResult<RowList> eval_rule_call(ExecCtx& ctx, const Clause::RuleCall& clause, RowList rows,
                                    CallStack& stack);

// One pass of the call `key`: nothing when `key` is already on `stack`; otherwise every
// definition of the rule evaluated from the seed the arguments give, its answers added to the
// memo (setting ctx.changed when one is new). `stack` is the same on return as on entry.
QueryResult<void> eval_rule_once(ExecCtx& ctx, const CallKey& key, CallStack& stack);

}  // namespace velsar::query
