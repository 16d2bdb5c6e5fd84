// Batched passes over rules of data patterns.
//
// A call whose rule's definitions, and those of every rule their last calls reach, are each a
// data pattern (or nothing) before a last call they link, reads nothing from the memo: the
// rows of each definition follow from the call's key and the run's databases, and the calls it
// needs from those rows. Evaluating the calls such a call leads to in any order therefore adds
// the same answers and links, evaluates the same calls once each in the pass, scans the same
// datoms and sets `changed` alike (a link counts when its target has an answer, and a target
// that gains one in the pass adds that answer in the pass too). So the pass evaluates them
// breadth first, and the calls of one class that wait together share one scan of the pattern:
// one index walk in entity order over all their keys instead of a search and a scan per call.
//
// A batch whose scan fails is evaluated again call by call, its fuel and datoms counted as
// before the batch, so that the error is the one a call's own evaluation meets.
//
// Internal to the rule evaluation; touches only the given ExecCtx and call stack, which belong to
// one run and one thread.
#pragma once

#include <vector>

#include "query/eval/exec_ctx.hpp"
#include "query/parse/ast.hpp"
#include "query/query_error.hpp"
#include "query/rules/rule_memo.hpp"
#include "query/rules/rule_plan.hpp"

namespace velsar::query::rule_steps {

// Whether the calls of `c` are evaluated in batches: every definition of their rule, and of
// every rule their last calls lead to, is at most one data pattern of a known source before a
// last call it links (or before its head, which the pattern and the call's bound arguments
// bind), with a check against the call that passes. Decided once per run.
bool batched(ExecCtx& ctx, const RulePlans::CallClass& c);

// Evaluates the call `root` of the rule `defs`, of a batched class, and every call it leads
// to that the pass has not evaluated, in batches. Calls it reaches outside the batched classes
// (none arise) go on `stack` for the work list. Returns whether there were none.
QueryResult<bool> run_batched(ExecCtx& ctx, const std::vector<RuleDef>& defs,
                              RuleMemo::Entry& root, CallStack& stack);

}  // namespace velsar::query::rule_steps
