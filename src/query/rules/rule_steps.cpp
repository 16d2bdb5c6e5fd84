#include "query/rules/rule_steps.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "query/parse/validate.hpp"  // VarSet
#include "query/plan/planner.hpp"
#include "query/rules/rules.hpp"
#include "query/values/boundary.hpp"

namespace velsar::query::rule_steps {

using core::Value;

namespace {

std::size_t count_calls(const ClauseList& clauses) {
  std::size_t n = 0;
  for (const Clause& c : clauses) {
    if (const auto* no = std::get_if<Clause::Not>(&c.v)) {
      n += count_calls(no->body);
    } else if (const auto* either = std::get_if<Clause::Or>(&c.v)) {
      for (const ClauseList& branch : either->branches) n += count_calls(branch);
    } else if (c.kind() == Clause::Kind::RuleCall) {
      ++n;
    }
  }
  return n;
}

// The call site of a body whose only rule call, at any nesting, is one of its clauses; else
// null. In such a body the rows that reach the call are the same in every pass (nothing before
// it depends on the memo), and what the clauses after it make of a joined row depends only on
// that row. So an answer the call site joined in an earlier pass has already added to the memo
// all it leads to, and joining it again adds nothing: the site joins only the answers added
// since (semi-naive evaluation). The answers found, and the pass that finds each, are the same
// as joining everything; the clauses after the call see fewer rows, so they scan fewer datoms.
const Clause::RuleCall* delta_site(const RuleDef& def) {
  if (count_calls(def.body) != 1) return nullptr;
  for (const Clause& c : def.body) {
    if (const auto* call = std::get_if<Clause::RuleCall>(&c.v)) return call;
  }
  return nullptr;
}

const std::string& head_name(const RuleDef& def, std::size_t i) {
  const std::size_t k = def.required.size();
  return i < k ? def.required[i] : def.vars[i - k];
}

bool distinct_heads(const RuleDef& def) {
  VarSet names;
  for (const std::string& v : def.required) {
    if (!names.insert(v).second) return false;
  }
  for (const std::string& v : def.vars) {
    if (!names.insert(v).second) return false;
  }
  return true;
}

// A definition whose body, in the order the planner evaluates it from a call's seed, ends with a
// rule call that only hands that call's answers on to the head: every head variable the caller
// leaves open is an argument of the last call, every variable occurs once among the last call's
// arguments, and the called rule's definitions have distinct head variables.
//
// Joining the last call's answers onto the rows before it and recording the heads then adds to
// the caller, for each such row, exactly the callee's answers with the caller's bound values at
// its bound positions and the callee's values at the open ones. The callee's answers agree with
// its bound arguments (its heads are distinct, so every answer keeps the seed's values), so the
// join checks nothing that can fail: a variable the row binds gives the callee that value as a
// bound argument, and the callee's answers hold it; an open head variable the row leaves unbound
// is bound to the callee's value. The evaluation records that as a link (rule_memo.hpp) instead
// of making the rows; it evaluates the same clauses in the same order, so the errors and the
// datoms scanned are those of joining, but the callee's answers are never copied, and answers
// the callee gains later reach the caller without evaluating anything again.
std::optional<TailCall> tail_call(const ExecCtx& ctx, const RuleDef& def, CallKeyView key,
                                  const VarIdSet& bound) {
  if (def.body.empty() || !distinct_heads(def)) return std::nullopt;
  // The order eval_clauses takes for the body from the seeds; without the last clause, the
  // planner picks the others in the same order, since the last was never the cheapest before.
  const std::vector<std::size_t> order =
      def.body.size() == 1 ? std::vector<std::size_t>{0} : order_clauses(def.body, bound, ctx);
  const std::size_t last = order.back();
  const auto* call = std::get_if<Clause::RuleCall>(&def.body[last].v);
  if (call == nullptr) return std::nullopt;
  const std::vector<RuleDef>* callee = ctx.rule(call->name);
  if (callee == nullptr) return std::nullopt;
  for (const RuleDef& d : *callee) {
    if (!distinct_heads(d)) return std::nullopt;
  }
  VarSet args;
  for (const Term& t : call->args) {
    if (const std::string* v = t.var(); v && !args.insert(*v).second) return std::nullopt;
  }
  TailCall out;
  out.call = call;
  out.callee = callee;
  out.from.assign(key.args.size(), RuleMemo::kBound);
  for (std::size_t i = 0; i < key.args.size(); ++i) {
    const std::string& h = head_name(def, i);
    if (!ctx.vars.find(h)) return std::nullopt;
    if (key.args[i]) continue;  // the seed binds it in every row
    for (std::size_t j = 0; j < call->args.size(); ++j) {
      if (const std::string* v = call->args[j].var(); v && *v == h) {
        out.from[i] = static_cast<std::uint32_t>(j);
      }
    }
    if (out.from[i] == RuleMemo::kBound) return std::nullopt;
  }
  for (std::size_t i = 0; i < def.body.size(); ++i) {
    if (i != last) out.before.push_back(def.body[i]);
  }
  out.bad_arg = compile_call_args(ctx, call->args, out.args);
  return out;
}

DefinitionPlan make_plan(ExecCtx& ctx, const RuleDef& def, CallKeyView key) {
  DefinitionPlan plan;
  plan.head.resize(key.args.size());
  std::vector<VarId> bound;
  for (std::size_t i = 0; i < key.args.size(); ++i) {
    plan.head[i] = ctx.vars.find(head_name(def, i));
    if (plan.head[i] && key.args[i]) bound.push_back(*plan.head[i]);
  }
  plan.delta_site = delta_site(def);
  plan.tail = tail_call(ctx, def, key, VarIdSet(bound));
  if (plan.tail) plan.tail->positions = ctx.memo.positions_id(plan.tail->from);
  const ClauseList& evaluated = plan.tail ? plan.tail->before : def.body;
  plan.patterns_only = std::all_of(evaluated.begin(), evaluated.end(), [](const Clause& c) {
    return c.kind() == Clause::Kind::Pattern;
  });
  return plan;
}

}  // namespace

const core::Edn* compile_call_args(const ExecCtx& ctx,
                                   const std::vector<Term>& args,
                                   std::vector<CallArg>& out) {
  const db::Db* database = ctx.default_db();
  out.assign(args.size(), CallArg{});
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (const std::string* name = args[i].var()) {
      out[i].is_var = true;
      out[i].var = ctx.vars.find(*name);
    } else if (const core::Edn* c = args[i].constant()) {
      out[i].constant = database ? edn_to_value(database, *c) : std::nullopt;
      if (!out[i].constant) return c;
    }
  }
  return nullptr;
}

QueryError bad_argument(const core::Edn& constant) {
  return QueryError::type("bad rule argument " + core::to_string(constant));
}

QueryResult<void> check_call(const RuleDef& def, CallKeyView key) {
  const std::size_t head_size = def.required.size() + def.vars.size();
  if (key.args.size() != head_size) {
    return std::unexpected(QueryError::arity("rule " + key.name + " expects " +
                                             std::to_string(head_size) + " arguments"));
  }
  const std::size_t k = def.required.size();
  for (std::size_t i = 0; i < k; ++i) {
    if (!key.args[i]) {
      return std::unexpected(QueryError::unbound("rule " + key.name + " requires its first " +
                                                 std::to_string(k) + " arguments bound"));
    }
  }
  return {};
}

Row seed_row(const std::vector<std::optional<VarId>>& head, CallKeyView key) {
  Row seed;
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (head[i] && key.args[i]) seed.bind(*head[i], *key.args[i]);
  }
  return seed;
}

QueryError unbound_head(const RuleDef& def, std::size_t i) {
  return QueryError::unbound(head_name(def, i));
}

std::uint64_t bound_mask(CallKeyView key) {
  std::uint64_t bound = 0;
  for (std::size_t i = 0; i < key.args.size(); ++i) {
    if (key.args[i]) bound |= std::uint64_t{1} << i;
  }
  return bound;
}

const DefinitionPlan& plan_of(ExecCtx& ctx, const RuleDef& def, CallKeyView key,
                              std::optional<DefinitionPlan>& scratch) {
  if (key.args.size() > RulePlans::kMaxArguments) return scratch.emplace(make_plan(ctx, def, key));
  const std::uint64_t bound = bound_mask(key);
  if (const DefinitionPlan* plan = ctx.rule_plans.find(def, bound)) return *plan;
  return ctx.rule_plans.add(def, bound, make_plan(ctx, def, key));
}

QueryResult<RuleMemo::Entry*> call_entry(ExecCtx& ctx, CallKeyView key,
                                         std::optional<std::uint64_t> hash) {
  const std::size_t most = static_cast<std::size_t>(
      std::min<std::uint64_t>(ctx.row_limit, std::numeric_limits<std::size_t>::max()));
  if (RuleMemo::Entry* e = ctx.memo.entry_within(key, hash ? *hash : CallKeyHash{}(key), most)) {
    return e;
  }
  return std::unexpected(too_many_calls(ctx.row_limit));
}

QueryResult<RuleMemo::Entry*> link_row(ExecCtx& ctx, RuleMemo::Entry& entry, const TailCall& tail,
                                       const std::vector<CallArg>& args, const Row& row,
                                       CallKey& key,
                                       std::optional<std::uint64_t> hash) {
  fill_key_args(key, args, row);
  return link_key(ctx, entry, tail, key, hash);
}

QueryResult<RuleMemo::Entry*> link_key(ExecCtx& ctx, RuleMemo::Entry& entry, const TailCall& tail,
                                       CallKeyView key, std::optional<std::uint64_t> hash) {
  auto target = call_entry(ctx, key, hash);
  if (!target) return target;
  if (ctx.memo.link(entry, **target, tail.positions)) ctx.changed = true;
  return target;
}

QueryResult<void> charge_scanned(ExecCtx& ctx, std::uint64_t scanned) {
  if (scanned == 0) return {};
  if (ctx.fuel == 0) return std::unexpected(QueryError::fuel_exhausted());
  if (ctx.stop.stop_requested()) return std::unexpected(QueryError::stopped());
  const std::uint64_t spent = std::min(scanned, ctx.fuel);
  ctx.fuel -= spent;
  ctx.datoms_scanned += spent;
  if (spent < scanned) return std::unexpected(QueryError::fuel_exhausted());
  return {};
}

}  // namespace velsar::query::rule_steps
