// The steps of evaluating a rule call that the work list (rules.cpp) and the batched passes
// (rule_batch.hpp) share: compiling a call's arguments and a definition's plan, checking a call
// against a definition, its seed row, recording an answer, finding or making a call's record and
// linking to it, and charging the datoms an earlier evaluation scanned.
//
// Internal to the rule evaluation. Each function touches only the given ExecCtx, which belongs
// to one run and one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/edn.hpp"
#include "query/eval/exec_ctx.hpp"
#include "query/eval/row.hpp"
#include "query/parse/ast.hpp"
#include "query/query_error.hpp"
#include "query/rules/rule_memo.hpp"
#include "query/rules/rule_plan.hpp"

namespace velsar::query::rule_steps {

// Sets `out` to the arguments of `args`. Returns the first constant that does not convert
// (a Type error), or null.
const core::Edn* compile_call_args(const ExecCtx& ctx,
                                   const std::vector<Term>& args,
                                   std::vector<CallArg>& out);

// Type "bad rule argument {}": a constant argument of a rule call that names no value.
QueryError bad_argument(const core::Edn& constant);

// Sets `key.args` to the values `get(var)` gives for `args` (a pointer to the value a row binds
// to `var`, or null when it binds none).
template <class Get>
void fill_key_args_from(CallKey& key, const std::vector<CallArg>& args, Get&& get) {
  key.args.clear();
  for (const CallArg& a : args) {
    if (a.is_var) {
      const core::Value* v = a.var ? get(*a.var) : nullptr;
      key.args.push_back(v ? std::optional<core::Value>(*v) : std::nullopt);
    } else {
      key.args.push_back(a.constant);
    }
  }
}

// Sets `key.args` to the values `row` supplies for `args`.
inline void fill_key_args(CallKey& key, const std::vector<CallArg>& args, const Row& row) {
  fill_key_args_from(key, args, [&row](VarId var) { return row.get(var); });
}

// Fails when the argument count of `key` differs from the head of `def` or a required argument
// is absent.
QueryResult<void> check_call(const RuleDef& def, CallKeyView key);

// The seed row of a definition with head variables `head` for `key`: it binds each head
// variable to the argument at its position (the later position wins for a repeated variable).
Row seed_row(const std::vector<std::optional<VarId>>& head, CallKeyView key);

// Unbound "{name}": head position `i` of `def` left unbound by a row.
QueryError unbound_head(const RuleDef& def, std::size_t i);

// Adds to the answers of `entry` the head tuple (variables `head`) of a row whose values
// `get(var)` gives (as for fill_key_args_from), using `tuple` as room; fails with Unbound on the
// first head variable the row leaves unbound.
template <class Get>
QueryResult<void> record_values(ExecCtx& ctx, const RuleDef& def,
                                const std::vector<std::optional<VarId>>& head,
                                RuleMemo::Entry& entry, Get&& get, AnswerTuple& tuple) {
  tuple.clear();
  for (std::size_t i = 0; i < head.size(); ++i) {
    const core::Value* v = head[i] ? get(*head[i]) : nullptr;
    if (v == nullptr) return std::unexpected(unbound_head(def, i));
    tuple.push_back(*v);
  }
  if (ctx.memo.add(entry, tuple)) ctx.changed = true;
  return {};
}

// record_values for the values of `row`.
inline QueryResult<void> record_row(ExecCtx& ctx, const RuleDef& def,
                                    const std::vector<std::optional<VarId>>& head,
                                    RuleMemo::Entry& entry, const Row& row, AnswerTuple& tuple) {
  return record_values(ctx, def, head, entry, [&row](VarId var) { return row.get(var); }, tuple);
}

// The arguments `key` binds, bit i for argument i. REQUIRES: key.args.size() is at most
// RulePlans::kMaxArguments.
std::uint64_t bound_mask(CallKeyView key);

// The plan of `def` for the arguments `key` binds, made on first use in the run; `scratch` holds
// it when the call has too many arguments for a plan to be kept.
// REQUIRES: check_call(def, key) succeeds.
const DefinitionPlan& plan_of(ExecCtx& ctx, const RuleDef& def, CallKeyView key,
                              std::optional<DefinitionPlan>& scratch);

// The record of the call `key`, created when new while the run's calls stay within its bound.
// `hash`, when given, is CallKeyHash{}(key).
QueryResult<RuleMemo::Entry*> call_entry(ExecCtx& ctx, CallKeyView key,
                                         std::optional<std::uint64_t> hash = std::nullopt);

// Links `entry` to the call `tail` makes from `row` (with the arguments `args`: the tail's, or
// the same read from rows of other variables), its key made in `key` (whose name is the called
// rule's; `hash`, when given, is the key's CallKeyHash). Returns the called entry.
QueryResult<RuleMemo::Entry*> link_row(ExecCtx& ctx, RuleMemo::Entry& entry, const TailCall& tail,
                                       const std::vector<CallArg>& args, const Row& row,
                                       CallKey& key,
                                       std::optional<std::uint64_t> hash = std::nullopt);

// link_row for a key already made: links `entry` to the call `key` as `tail` does.
QueryResult<RuleMemo::Entry*> link_key(ExecCtx& ctx, RuleMemo::Entry& entry, const TailCall& tail,
                                       CallKeyView key,
                                       std::optional<std::uint64_t> hash = std::nullopt);

// The datoms a definition's scans visited when it was evaluated before, taken from the fuel and
// counted as scanned again, as scanning them again would: FuelExhausted when the fuel runs out
// on the way (the datoms it lasted for counted), Stopped once the stop signal is raised.
QueryResult<void> charge_scanned(ExecCtx& ctx, std::uint64_t scanned);

}  // namespace velsar::query::rule_steps
