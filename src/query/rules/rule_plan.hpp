// RulePlans: what the rule evaluation works out about a definition once per run instead of at
// every call: per definition and set of bound arguments, the run's variables of its head, the
// call site whose joins may skip what they joined before, whether its last call only hands its
// answers on, and whether its evaluation depends on the call's key alone (rules.hpp); and per
// class of calls, whether a pass evaluates them in batches. All of it follows from the
// definition, the run's variable table and which arguments a call binds, never from their
// values, so one plan serves every call of a run that binds the same arguments.
//
// Plans live as long as the run's ExecCtx; a reference to one stays valid while others are
// added. Not thread-safe: one run, one thread.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "core/edn.hpp"
#include "core/value.hpp"
#include "query/eval/row.hpp"
#include "query/parse/ast.hpp"

namespace velsar::query {

// One argument of a rule call, compiled once.
struct CallArg {
  std::optional<VarId> var;             // a Var held by the run's table
  bool is_var = false;                  // Var, whether or not the table holds it
  std::optional<core::Value> constant;  // a converted Const
};

// A definition whose last clause, in the order the planner evaluates its body for calls binding
// these arguments, is a rule call that only hands that call's answers on to the head.
struct TailCall {
  ClauseList before;                // the other clauses, in written order
  const Clause::RuleCall* call = nullptr;
  const std::vector<RuleDef>* callee = nullptr;  // the definitions of the called rule
  std::vector<std::uint32_t> from;  // per head position: RuleMemo::kBound or the call's argument
  std::uint32_t positions = 0;      // `from` as numbered by the run's RuleMemo::positions_id
  std::vector<CallArg> args;        // the call's arguments compiled
  const core::Edn* bad_arg = nullptr;  // the first constant argument that does not convert
};

struct DefinitionPlan {
  std::vector<std::optional<VarId>> head;    // per head position, the run's variable if any
  const Clause::RuleCall* delta_site = nullptr;
  std::optional<TailCall> tail;
  // Whether every clause the definition evaluates (without its linked last call) is a data
  // pattern: its rows then follow from the call's key and the run's databases alone.
  bool patterns_only = false;
};

class RulePlans {
 public:
  // The widest set of bound arguments a plan is kept for: bit i stands for argument i.
  static constexpr std::size_t kMaxArguments = 64;

  // The plan of `def` for calls binding the arguments in `bound`, or null.
  const DefinitionPlan* find(const RuleDef& def, std::uint64_t bound) const {
    auto it = plans_.find({&def, bound});
    return it == plans_.end() ? nullptr : &it->second;
  }
  // Keeps `plan` as the one of `def` for calls binding `bound`. REQUIRES: find gives null.
  const DefinitionPlan& add(const RuleDef& def, std::uint64_t bound, DefinitionPlan plan) {
    return plans_.emplace(std::pair{&def, bound}, std::move(plan)).first->second;
  }

  // Calls of one rule (its definitions `defs`) with `arity` arguments binding those in `bound`:
  // they share every plan of the rule.
  struct CallClass {
    const std::vector<RuleDef>* defs = nullptr;
    std::size_t arity = 0;
    std::uint64_t bound = 0;
    friend auto operator<=>(const CallClass&, const CallClass&) = default;
  };
  // Whether the calls of `c` are evaluated in batches (rule_batch.hpp), or none when not yet decided.
  std::optional<bool> batched(const CallClass& c) const {
    auto it = batched_.find(c);
    return it == batched_.end() ? std::nullopt : std::optional<bool>(it->second);
  }
  void set_batched(const CallClass& c, bool batched) { batched_[c] = batched; }

 private:
  std::map<std::pair<const RuleDef*, std::uint64_t>, DefinitionPlan> plans_;
  std::map<CallClass, bool> batched_;
};

}  // namespace velsar::query
