#include "query/rules/rules.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/edn.hpp"
#include "core/scope_exit.hpp"
#include "query/eval/eval.hpp"
#include "query/eval/stack_guard.hpp"
#include "query/pattern/pattern.hpp"
#include "query/parse/validate.hpp"  // VarSet
#include "query/plan/planner.hpp"
#include "query/rules/rule_plan.hpp"
#include "query/values/boundary.hpp"

namespace velsar::query {

using core::Value;

namespace {

// Sets `out` to the arguments of `args`. Returns the first constant that does not convert
// (a Type error), or null.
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

// Sets `key.args` to the values `row` supplies for `args`.
void fill_key_args(CallKey& key, const std::vector<CallArg>& args,
                   const Row& row) {
  key.args.clear();
  for (const CallArg& a : args) {
    if (a.is_var) {
      const Value* v = a.var ? row.get(*a.var) : nullptr;
      key.args.push_back(v ? std::optional<Value>(*v) : std::nullopt);
    } else {
      key.args.push_back(a.constant);
    }
  }
}

// Appends to `out` `row` joined with `tuple`, unless a variable the row binds does not match.
void join_tuple(const std::vector<CallArg>& args, const Row& row,
                std::span<const Value> tuple, RowList& out) {
  Row joined = row;
  const std::size_t n = std::min(tuple.size(), args.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (!args[i].var) continue;
    if (const Value* held = joined.get(*args[i].var)) {
      if (!value_match(*held, tuple[i])) return;
    } else {
      joined.bind(*args[i].var, tuple[i]);
    }
  }
  out.push_back(std::move(joined));
}

// Appends to `out` `row` joined with each answer the memo holds for `key`.
void join_answers(ExecCtx& ctx, const CallKey& key,
                  const std::vector<CallArg>& args, const Row& row,
                  RowList& out) {
  const RuleMemo::Entry* entry = ctx.memo.find(key);
  if (entry == nullptr) return;
  // The join reads the answer set in place: nothing below adds to the memo.
  const AnswerList& answers = ctx.memo.answers(*entry);
  for (std::size_t i = 0; i < answers.size(); ++i) join_tuple(args, row, answers[i], out);
}

// The joins of a call site that skip what they joined before (see delta_site below): `row`
// joined with the own answers of `callee` added since the site last joined them. Returns how
// many answers the callee held.
std::size_t join_new_answers(const ExecCtx& ctx, const RuleMemo::Entry& caller,
                             const void* site, const RuleMemo::Entry& callee,
                             const std::vector<CallArg>& args, const Row& row,
                             RowList& out) {
  const AnswerList& own = callee.own();
  for (std::size_t i = ctx.memo.joined(caller, site, callee); i < own.size(); ++i) {
    join_tuple(args, row, own[i], out);
  }
  return own.size();
}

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

// Fails when the argument count of `key` differs from the head of `def` or a required argument
// is absent.
QueryResult<void> check_call(const RuleDef& def, const CallKey& key) {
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

// The seed row of a definition with head variables `head` for `key`: it binds each head
// variable to the argument at its position (the later position wins for a repeated variable).
Row seed_row(const std::vector<std::optional<VarId>>& head, const CallKey& key) {
  Row seed;
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (head[i] && key.args[i]) seed.bind(*head[i], *key.args[i]);
  }
  return seed;
}

RowList seed_rows(const std::vector<std::optional<VarId>>& head, const CallKey& key) {
  RowList seeds;
  seeds.push_back(seed_row(head, key));
  return seeds;
}

// Adds to the answers of `entry` the head tuple (variables `head`) of `row`, using `tuple` as
// room; fails with Unbound on the first head variable the row leaves unbound.
QueryResult<void> record_row(ExecCtx& ctx, const RuleDef& def,
                             const std::vector<std::optional<VarId>>& head,
                             RuleMemo::Entry& entry, const Row& row, AnswerTuple& tuple) {
  tuple.clear();
  for (std::size_t i = 0; i < head.size(); ++i) {
    const Value* v = head[i] ? row.get(*head[i]) : nullptr;
    if (v == nullptr) return std::unexpected(QueryError::unbound(head_name(def, i)));
    tuple.push_back(*v);
  }
  if (ctx.memo.add(entry, tuple)) ctx.changed = true;
  return {};
}

// record_row for each row of `rows`, up to the first that fails.
QueryResult<void> record_answers(ExecCtx& ctx, const RuleDef& def,
                                 const std::vector<std::optional<VarId>>& head,
                                 RuleMemo::Entry& entry, const RowList& rows) {
  AnswerTuple tuple;
  tuple.reserve(head.size());
  for (const Row& row : rows) {
    if (auto recorded = record_row(ctx, def, head, entry, row, tuple); !recorded) return recorded;
  }
  return {};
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
std::optional<TailCall> tail_call(const ExecCtx& ctx, const RuleDef& def, const CallKey& key,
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

DefinitionPlan make_plan(ExecCtx& ctx, const RuleDef& def, const CallKey& key) {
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

// The arguments `key` binds, bit i for argument i. REQUIRES: key.args.size() is at most
// RulePlans::kMaxArguments.
std::uint64_t bound_mask(const CallKey& key) {
  std::uint64_t bound = 0;
  for (std::size_t i = 0; i < key.args.size(); ++i) {
    if (key.args[i]) bound |= std::uint64_t{1} << i;
  }
  return bound;
}

// The plan of `def` for the arguments `key` binds, made on first use in the run; `scratch` holds
// it when the call has too many arguments for a plan to be kept.
// REQUIRES: check_call(def, key) succeeds.
const DefinitionPlan& plan_of(ExecCtx& ctx, const RuleDef& def, const CallKey& key,
                              std::optional<DefinitionPlan>& scratch) {
  if (key.args.size() > RulePlans::kMaxArguments) return scratch.emplace(make_plan(ctx, def, key));
  const std::uint64_t bound = bound_mask(key);
  if (const DefinitionPlan* plan = ctx.rule_plans.find(def, bound)) return *plan;
  return ctx.rule_plans.add(def, bound, make_plan(ctx, def, key));
}

QueryError unknown_rule(const std::string& name) {
  return QueryError::unsupported("unknown rule " + name);
}

// What a rule call of a definition needs before the definition can go on: `entry`, when it is
// neither in progress nor evaluated in the current pass, joins the calls `stack` waits for.
void need(const ExecCtx& ctx, RuleMemo::Entry& entry, CallStack& stack) {
  if (entry.in_progress || entry.evaluated_in_pass == ctx.memo.pass()) return;
  if (!stack.needed.empty() && stack.needed.back() == &entry) return;
  stack.needed.push_back(&entry);
}

// The record of the call `key`, created when new while the run's calls stay within its bound.
// `hash`, when given, is CallKeyHash{}(key).
QueryResult<RuleMemo::Entry*> call_entry(ExecCtx& ctx, const CallKey& key,
                                         std::optional<std::uint64_t> hash = std::nullopt) {
  const std::size_t most = static_cast<std::size_t>(
      std::min<std::uint64_t>(ctx.row_limit, std::numeric_limits<std::size_t>::max()));
  if (RuleMemo::Entry* e = ctx.memo.entry_within(key, hash ? *hash : CallKeyHash{}(key), most)) {
    return e;
  }
  return std::unexpected(too_many_calls(ctx.row_limit));
}

// The error value that stops a definition whose rule calls wait for others (stack.needed is
// then not empty). It never leaves the pass: the pass evaluates the calls and the definition
// again.
QueryError waiting() { return QueryError::unsupported("rule call waits for other calls"); }

// Links `entry` to the call `tail` makes from `row` (with the arguments `args`: the tail's, or
// the same read from rows of other variables), its key made in `key` (whose name is the called
// rule's; `hash`, when given, is the key's CallKeyHash). Returns the called entry.
QueryResult<RuleMemo::Entry*> link_row(ExecCtx& ctx, RuleMemo::Entry& entry, const TailCall& tail,
                                       const std::vector<CallArg>& args, const Row& row,
                                       CallKey& key,
                                       std::optional<std::uint64_t> hash = std::nullopt) {
  fill_key_args(key, args, row);
  auto target = call_entry(ctx, key, hash);
  if (!target) return target;
  if (ctx.memo.link(entry, **target, tail.positions)) ctx.changed = true;
  return target;
}

// The tail call of `entry`'s definition: the rows of the clauses before it, and for each row the
// call's key linked from `entry` and, when not evaluated in this pass yet, needed. The link holds
// whatever the call finds later, so the definition is done once the links are made. `targets`,
// when given, receives the linked calls in the order the rows reached them.
QueryResult<void> link_tail(ExecCtx& ctx, RuleMemo::Entry& entry, const TailCall& tail,
                            RowList seeds, CallStack& stack,
                            std::vector<RuleMemo::Entry*>* targets) {
  RowList rows;
  {
    auto before = eval_clauses(ctx, tail.before, std::move(seeds), stack);
    if (!before) return std::unexpected(std::move(before.error()));
    rows = std::move(*before);
  }
  if (rows.empty()) return {};
  if (tail.bad_arg != nullptr) return std::unexpected(bad_argument(*tail.bad_arg));
  CallKey key;
  key.name = tail.call->name;
  for (const Row& row : rows) {
    auto target = link_row(ctx, entry, tail, tail.args, row, key);
    if (!target) return std::unexpected(std::move(target.error()));
    need(ctx, **target, stack);
    if (targets != nullptr) targets->push_back(*target);
  }
  return {};
}

// The datoms a definition's scans visited when it was evaluated before, taken from the fuel and
// counted as scanned again, as scanning them again would: FuelExhausted when the fuel runs out
// on the way (the datoms it lasted for counted), Stopped once the stop signal is raised.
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

// A definition whose clauses are data patterns only gives the same rows for the same key in
// every pass (the databases of a run never change), so once it has been evaluated, a later pass
// accounts for it instead of evaluating it again: the datoms it scanned are charged again, and
// the calls its last call links to are needed again in the same order. Its answers and links are
// in the memo already, where evaluating it again would add nothing.
QueryResult<void> replay(ExecCtx& ctx, const RuleMemo::Outcome& outcome, CallStack& stack) {
  if (auto charged = charge_scanned(ctx, outcome.scanned); !charged) return charged;
  const std::span<RuleMemo::Entry* const> targets = ctx.memo.targets(outcome);
  // The calls lie all over memory: all are asked for before the first is read.
  for (RuleMemo::Entry* target : targets) __builtin_prefetch(target);
  for (RuleMemo::Entry* target : targets) need(ctx, *target, stack);
  return {};
}

// Evaluates the definitions of the call at the top of `stack` from its frame's next one. Returns
// true when all are done; false when one waits for the calls in stack.needed, the frame then
// naming the definition to go on with.
QueryResult<bool> eval_definitions(ExecCtx& ctx, CallStack& stack) {
  RuleMemo::Entry& entry = *stack.frames.back().entry;
  const CallKey& key = entry.key();
  const std::vector<RuleDef>& defs = *ctx.rule(key.name);
  for (std::size_t i = stack.frames.back().next_def; i < defs.size(); ++i) {
    const RuleDef& def = defs[i];
    if (auto checked = check_call(def, key); !checked) return std::unexpected(checked.error());
    std::optional<DefinitionPlan> scratch;
    const DefinitionPlan& plan = plan_of(ctx, def, key, scratch);
    RuleMemo::Outcome* outcome = nullptr;
    if (plan.patterns_only) {
      outcome = &ctx.memo.outcome(entry, i, defs.size());
      if (outcome->known) {
        if (auto replayed = replay(ctx, *outcome, stack); !replayed) {
          return std::unexpected(std::move(replayed.error()));
        }
        if (!stack.needed.empty()) {
          stack.frames.back().next_def = i + 1;
          return false;
        }
        continue;
      }
    }
    const std::uint64_t scanned_before = ctx.datoms_scanned;
    if (plan.tail) {
      std::vector<RuleMemo::Entry*> targets;
      auto linked = link_tail(ctx, entry, *plan.tail, seed_rows(plan.head, key), stack,
                              outcome ? &targets : nullptr);
      if (!linked) {
        if (stack.needed.empty()) return std::unexpected(std::move(linked.error()));
        stack.frames.back().next_def = i;  // a call before the tail waits: again
        return false;
      }
      if (outcome != nullptr) {
        // Calls made on the way may have added outcomes: the reference is asked for again.
        ctx.memo.set_outcome(ctx.memo.outcome(entry, i, defs.size()),
                             ctx.datoms_scanned - scanned_before, targets);
      }
      if (!stack.needed.empty()) {
        stack.frames.back().next_def = i + 1;
        return false;
      }
      continue;
    }
    entry.delta_site = plan.delta_site;
    auto rows = eval_clauses(ctx, def.body, seed_rows(plan.head, key), stack);
    entry.delta_site = nullptr;
    if (!rows) {
      if (!stack.needed.empty()) {
        stack.frames.back().next_def = i;
        return false;
      }
      return std::unexpected(std::move(rows.error()));
    }
    auto recorded = record_answers(ctx, def, plan.head, entry, *rows);
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    if (outcome != nullptr) {
      ctx.memo.set_outcome(ctx.memo.outcome(entry, i, defs.size()),
                           ctx.datoms_scanned - scanned_before, {});
    }
  }
  return true;
}

// ---- Passes over definitions of data patterns, in batches ----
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

using CallClass = RulePlans::CallClass;

// The most calls one scan takes: enough to walk the index in order, few enough for their rows
// to stay in the caches.
constexpr std::size_t kBatchCalls = 65536;

// A data pattern a batched definition evaluates before its last call (or its head), or null.
const Clause::Pattern* batch_pattern(const RuleDef& def, const DefinitionPlan& plan) {
  const ClauseList& evaluated = plan.tail ? plan.tail->before : def.body;
  return evaluated.empty() ? nullptr : &std::get<Clause::Pattern>(evaluated.front().v);
}

// Whether the calls of `c` can be batched, taken by themselves: every definition's check
// passes, its evaluated clauses are at most one data pattern of a known source, its head
// variables are bound in every row (or its last call is linked without a bad argument), and
// `callees` receives the class of each last call.
bool batchable_alone(ExecCtx& ctx, const CallClass& c, std::vector<CallClass>& callees) {
  if (c.arity > RulePlans::kMaxArguments) return false;
  CallKey key;
  key.name = c.defs->front().name;
  for (std::size_t i = 0; i < c.arity; ++i) {
    key.args.push_back((c.bound >> i & 1) != 0 ? std::optional<Value>(Value::of_long(0))
                                              : std::nullopt);
  }
  for (const RuleDef& def : *c.defs) {
    if (!check_call(def, key)) return false;
    std::optional<DefinitionPlan> scratch;
    const DefinitionPlan& plan = plan_of(ctx, def, key, scratch);
    const ClauseList& evaluated = plan.tail ? plan.tail->before : def.body;
    if (!plan.patterns_only || evaluated.size() > 1) return false;
    VarIdSet bound;
    for (std::size_t i = 0; i < c.arity; ++i) {
      if (plan.head[i] && key.args[i]) bound.insert(*plan.head[i]);
    }
    if (const Clause::Pattern* p = batch_pattern(def, plan)) {
      if (!ctx.sources.contains(p->src)) return false;
      for (const Term* t : {&p->e, &p->a, &p->v, &p->tx, &p->added}) {
        if (const std::string* name = t->var()) {
          if (const std::optional<VarId> id = ctx.vars.find(*name)) bound.insert(*id);
        }
      }
    }
    if (plan.tail) {
      const TailCall& tail = *plan.tail;
      if (tail.bad_arg != nullptr || tail.args.size() > RulePlans::kMaxArguments) return false;
      std::uint64_t mask = 0;
      for (std::size_t j = 0; j < tail.args.size(); ++j) {
        const CallArg& a = tail.args[j];
        if (a.is_var ? a.var && bound.contains(*a.var) : a.constant.has_value()) {
          mask |= std::uint64_t{1} << j;
        }
      }
      callees.push_back(CallClass{tail.callee, tail.args.size(), mask});
    } else {
      for (const std::optional<VarId>& h : plan.head) {
        if (!h || !bound.contains(*h)) return false;
      }
    }
  }
  return true;
}

// Whether the calls of `c` are evaluated in batches: `c` and every class its last calls lead to
// are batchable_alone. Decided once per run.
bool batched(ExecCtx& ctx, const CallClass& c) {
  if (const std::optional<bool> known = ctx.rule_plans.batched(c)) return *known;
  std::vector<CallClass> reached = {c}, callees;
  bool all = true;
  for (std::size_t i = 0; all && i < reached.size(); ++i) {
    callees.clear();
    all = batchable_alone(ctx, reached[i], callees);
    for (const CallClass& callee : callees) {
      if (std::find(reached.begin(), reached.end(), callee) == reached.end()) {
        reached.push_back(callee);
      }
    }
  }
  // Every class `c` reaches reaches no more than it does.
  if (all) {
    for (const CallClass& r : reached) ctx.rule_plans.set_batched(r, true);
  } else {
    ctx.rule_plans.set_batched(c, false);
  }
  return all;
}

// One pass's batched evaluation of the calls a batched call leads to.
class BatchedPass {
 public:
  BatchedPass(ExecCtx& ctx, std::uint64_t pass)
      : ctx_(ctx), pass_(pass), tag_(static_cast<VarId>(ctx.vars.size())) {}

  // Adds `entry`, a call of the rule `defs`, to the calls to evaluate, unless it is in progress
  // or evaluated in the pass already.
  void enqueue(const std::vector<RuleDef>& defs, RuleMemo::Entry& entry) {
    enqueue(defs, entry, entry.key());
  }
  // enqueue with a key equal to the call's: one the caller has just made spares reading the
  // call's own copy.
  void enqueue(const std::vector<RuleDef>& defs, RuleMemo::Entry& entry, const CallKey& key) {
    if (entry.in_progress || entry.evaluated_in_pass == pass_) return;
    // A class outside the batched closure cannot arise (its classes follow from the plans),
    // but should one, its calls are left to the work list.
    if (key.args.size() > RulePlans::kMaxArguments) {
      left_.push_back(&entry);
      return;
    }
    const CallClass c{&defs, key.args.size(), bound_mask(key)};
    if (last_ >= groups_.size() || !(groups_[last_].c == c)) {
      last_ = 0;
      while (last_ < groups_.size() && !(groups_[last_].c == c)) ++last_;
      if (last_ == groups_.size()) {
        if (!batched(ctx_, c)) {
          left_.push_back(&entry);
          return;
        }
        groups_.push_back(Group{c, {}, 0});
      }
    }
    entry.evaluated_in_pass = pass_;
    groups_[last_].calls.push_back(&entry);
  }

  // Evaluates the calls enqueued and those they lead to.
  QueryResult<void> run() {
    for (;;) {
      std::size_t g = 0;
      while (g < groups_.size() && groups_[g].next == groups_[g].calls.size()) ++g;
      if (g == groups_.size()) return {};
      const CallClass c = groups_[g].c;
      const std::size_t first = groups_[g].next;
      const std::size_t n = std::min(kBatchCalls, groups_[g].calls.size() - first);
      groups_[g].next += n;
      // Enqueueing below may move the group's calls.
      calls_.assign(groups_[g].calls.begin() + static_cast<std::ptrdiff_t>(first),
                    groups_[g].calls.begin() + static_cast<std::ptrdiff_t>(first + n));
      scans_.clear();
      for (std::size_t i = 0; i < c.defs->size(); ++i) {
        if (auto done = run_definition(c, i); !done) return done;
      }
    }
  }

  // Calls reached that are not of a batched class, still to evaluate in the pass.
  const std::vector<RuleMemo::Entry*>& left() const { return left_; }

 private:
  struct Group {
    CallClass c;
    std::vector<RuleMemo::Entry*> calls;
    std::size_t next;  // calls before it are done
  };

  // Definition `i` for calls_: replayed for the calls that evaluated it before, evaluated for
  // the others.
  QueryResult<void> run_definition(const CallClass& c, std::size_t i) {
    const RuleDef& def = (*c.defs)[i];
    std::optional<DefinitionPlan> scratch;
    const DefinitionPlan& plan = plan_of(ctx_, def, calls_.front()->key(), scratch);
    fresh_.clear();
    for (RuleMemo::Entry* call : calls_) {
      const RuleMemo::Outcome& outcome = ctx_.memo.outcome(*call, i, c.defs->size());
      if (!outcome.known) {
        fresh_.push_back(call);
        continue;
      }
      if (auto charged = charge_scanned(ctx_, outcome.scanned); !charged) return charged;
      for (RuleMemo::Entry* target : ctx_.memo.targets(outcome)) {
        enqueue(*plan.tail->callee, *target);
      }
    }
    return evaluate(c, i, def, plan, fresh_);
  }

  // Evaluates definition `i` (`def`, `plan`) for `calls`, which have not evaluated it before.
  QueryResult<void> evaluate(const CallClass& c, std::size_t i, const RuleDef& def,
                             const DefinitionPlan& plan, std::span<RuleMemo::Entry* const> calls) {
    if (calls.empty()) return {};
    if (const Scanned* same = scanned_alike(c, def, plan, calls)) {
      // The scans would visit what the earlier definition's did: charged as they would be.
      std::uint64_t datoms = 0;
      for (std::uint64_t v : same->visited) datoms += v;
      if (auto charged = charge_scanned(ctx_, datoms); !charged) return charged;
      return apply(c, i, def, plan, calls, same->rows, same->visited, head_as_, args_as_);
    }
    const std::uint64_t fuel = ctx_.fuel, scanned = ctx_.datoms_scanned;
    auto rows = scan(def, plan, calls);
    if (!rows) {
      if (calls.size() == 1) return std::unexpected(std::move(rows.error()));
      ctx_.fuel = fuel;
      ctx_.datoms_scanned = scanned;
      const std::vector<RuleMemo::Entry*> each(calls.begin(), calls.end());
      for (RuleMemo::Entry* call : each) {
        if (auto done = evaluate(c, i, def, plan, {&call, 1}); !done) return done;
      }
      return {};
    }
    auto applied = apply(c, i, def, plan, calls, *rows, visited_, plan.head,
                         plan.tail ? plan.tail->args : std::vector<CallArg>{});
    if (applied && calls.size() > 1) {
      if (const Clause::Pattern* p = batch_pattern(def, plan)) {
        scans_.push_back(Scanned{p, &plan, std::move(*rows), visited_,
                                 std::vector<RuleMemo::Entry*>(calls.begin(), calls.end())});
      }
    }
    return applied;
  }

  // The rows of a definition's scan over the calls of a batch, kept while the batch lasts.
  struct Scanned {
    const Clause::Pattern* pattern;
    const DefinitionPlan* plan;
    RowList rows;
    std::vector<std::uint64_t> visited;
    std::vector<RuleMemo::Entry*> calls;
  };

  // A scan of the batch that gives the rows `def` would make for `calls` (its pattern the same
  // but for the names of its variables, which the seeds bind alike), or null. When there is one,
  // head_as_ and args_as_ are `plan`'s head variables and tail arguments as that scan's rows
  // name them.
  const Scanned* scanned_alike(const CallClass& c, const RuleDef& def, const DefinitionPlan& plan,
                               std::span<RuleMemo::Entry* const> calls) {
    const Clause::Pattern* mine = batch_pattern(def, plan);
    if (mine == nullptr) return nullptr;
    for (const Scanned& s : scans_) {
      if (!std::equal(calls.begin(), calls.end(), s.calls.begin(), s.calls.end())) continue;
      std::map<VarId, VarId> as;  // this definition's variables to those of the scan's rows
      std::map<VarId, VarId> back;
      bool same = mine->src == s.pattern->src;
      const auto name = [&](std::optional<VarId> a, std::optional<VarId> b) {
        if (!a || !b) return same = same && !a && !b;
        const auto [at, fresh] = as.try_emplace(*a, *b);
        const auto [bt, bfresh] = back.try_emplace(*b, *a);
        return same = same && at->second == *b && bt->second == *a;
      };
      for (std::size_t p = 0; same && p < c.arity; ++p) {
        if ((c.bound >> p & 1) != 0) name(plan.head[p], s.plan->head[p]);
      }
      const std::array<const Term*, 5> a = {&mine->e, &mine->a, &mine->v, &mine->tx, &mine->added};
      const std::array<const Term*, 5> b = {&s.pattern->e, &s.pattern->a, &s.pattern->v,
                                            &s.pattern->tx, &s.pattern->added};
      for (std::size_t t = 0; same && t < 5; ++t) {
        if (a[t]->kind() != b[t]->kind()) {
          same = false;
        } else if (const std::string* va = a[t]->var()) {
          const std::optional<VarId> ia = ctx_.vars.find(*va), ib = ctx_.vars.find(*b[t]->var());
          if (!ia || !ib) same = false;
          name(ia, ib);
        } else if (const core::Edn* ca = a[t]->constant()) {
          same = *ca == *b[t]->constant();
        }
      }
      if (!same) continue;
      const auto renamed = [&](std::optional<VarId> v) -> std::optional<VarId> {
        if (!v) return std::nullopt;
        auto it = as.find(*v);
        return it == as.end() ? std::nullopt : std::optional<VarId>(it->second);
      };
      head_as_.clear();
      for (const std::optional<VarId>& h : plan.head) head_as_.push_back(renamed(h));
      args_as_.clear();
      if (plan.tail) {
        for (CallArg arg : plan.tail->args) {
          arg.var = renamed(arg.var);
          args_as_.push_back(std::move(arg));
        }
      }
      return &s;
    }
    return nullptr;
  }

  // Records the rows' answers or links their last calls, with the head variables `head` and the
  // last call's arguments `args` as the rows name them; `visited` gives each call's datoms.
  QueryResult<void> apply(const CallClass& c, std::size_t i, const RuleDef& def,
                          const DefinitionPlan& plan, std::span<RuleMemo::Entry* const> calls,
                          const RowList& rows, const std::vector<std::uint64_t>& visited,
                          const std::vector<std::optional<VarId>>& head,
                          const std::vector<CallArg>& args) {
    return plan.tail ? link_rows(c, i, plan, calls, rows, visited, args)
                     : record_rows(c, i, def, calls, rows, visited, head);
  }

  // The rows of the definition's pattern over the seeds of `calls`, each seed tagged with its
  // call's number in `calls`; visited_ receives the datoms each call's scan visited. Fails as
  // the clause driver does for the pattern alone.
  QueryResult<RowList> scan(const RuleDef& def, const DefinitionPlan& plan,
                            std::span<RuleMemo::Entry* const> calls) {
    RowList seeds;
    seeds.reserve(calls.size());
    for (std::size_t k = 0; k < calls.size(); ++k) {
      seeds.push_back(seed_row(plan.head, calls[k]->key()));
      seeds.back().bind(tag_, Value::of_long(static_cast<std::int64_t>(k)));
    }
    const Clause::Pattern* pattern = batch_pattern(def, plan);
    if (pattern == nullptr) {
      visited_.assign(calls.size(), 0);
      return seeds;
    }
    if (!may_nest_deeper(ctx_.clause_nesting, kFallbackClauseNesting)) {
      return std::unexpected(QueryError::unsupported(kClauseNestingText));
    }
    ++ctx_.clause_nesting;
    const core::ScopeExit leave([this] { --ctx_.clause_nesting; });
    auto rows = eval_pattern(ctx_, *pattern, std::move(seeds), nullptr, nullptr, &visited_);
    if (!rows) return rows;
    if (auto charged = ctx_.charge_rows(rows->size()); !charged) {
      return std::unexpected(std::move(charged.error()));
    }
    return rows;
  }

  // The call number a row of scan() carries.
  std::size_t call_of(const Row& row) const {
    return static_cast<std::size_t>(row.get(tag_)->as_long());
  }

  QueryResult<void> record_rows(const CallClass& c, std::size_t i, const RuleDef& def,
                                std::span<RuleMemo::Entry* const> calls, const RowList& rows,
                                const std::vector<std::uint64_t>& visited,
                                const std::vector<std::optional<VarId>>& head) {
    AnswerTuple tuple;
    tuple.reserve(head.size());
    for (const Row& row : rows) {
      auto recorded = record_row(ctx_, def, head, *calls[call_of(row)], row, tuple);
      if (!recorded) return recorded;
    }
    for (std::size_t k = 0; k < calls.size(); ++k) {
      ctx_.memo.set_outcome(ctx_.memo.outcome(*calls[k], i, c.defs->size()), visited[k], {});
    }
    return {};
  }

  QueryResult<void> link_rows(const CallClass& c, std::size_t i, const DefinitionPlan& plan,
                              std::span<RuleMemo::Entry* const> calls, const RowList& rows,
                              const std::vector<std::uint64_t>& visited,
                              const std::vector<CallArg>& args) {
    const TailCall& tail = *plan.tail;
    if (!rows.empty() && tail.bad_arg != nullptr) {
      return std::unexpected(bad_argument(*tail.bad_arg));
    }
    // Each call's targets, in the order its rows reached them: counted per call, then placed.
    targets_.resize(rows.size());
    counts_.assign(calls.size() + 1, 0);
    CallKey key;
    key.name = tail.call->name;
    // The calls lie all over memory: each row's key is hashed and its search asked for well
    // ahead, and the record it will meet a little ahead.
    constexpr std::size_t kHashAhead = 16, kRecordAhead = 6;
    hashes_.resize(rows.size());
    ahead_.name = tail.call->name;
    const auto hash_ahead = [&](std::size_t r) {
      fill_key_args(ahead_, args, rows[r]);
      hashes_[r] = CallKeyHash{}(ahead_);
      ctx_.memo.prefetch(hashes_[r]);
    };
    for (std::size_t r = 0; r < std::min(kHashAhead, rows.size()); ++r) hash_ahead(r);
    for (std::size_t r = 0; r < rows.size(); ++r) {
      if (r + kHashAhead < rows.size()) hash_ahead(r + kHashAhead);
      if (r + kRecordAhead < rows.size()) ctx_.memo.prefetch_entry(hashes_[r + kRecordAhead]);
      const std::size_t k = call_of(rows[r]);
      auto target = link_row(ctx_, *calls[k], tail, args, rows[r], key, hashes_[r]);
      if (!target) return std::unexpected(std::move(target.error()));
      enqueue(*tail.callee, **target, key);
      targets_[r] = {k, *target};
      ++counts_[k + 1];
    }
    for (std::size_t k = 0; k < calls.size(); ++k) counts_[k + 1] += counts_[k];
    placed_.resize(rows.size());
    std::vector<std::size_t> at(counts_.begin(), counts_.end() - 1);
    for (const auto& [k, target] : targets_) placed_[at[k]++] = target;
    for (std::size_t k = 0; k < calls.size(); ++k) {
      ctx_.memo.set_outcome(
          ctx_.memo.outcome(*calls[k], i, c.defs->size()), visited[k],
          std::span<RuleMemo::Entry* const>(placed_.data() + counts_[k], counts_[k + 1] - counts_[k]));
    }
    return {};
  }

  ExecCtx& ctx_;
  const std::uint64_t pass_;
  const VarId tag_;  // past every variable of the run: rows order it last
  std::vector<Group> groups_;
  std::size_t last_ = 0;  // the group enqueued to last
  std::vector<RuleMemo::Entry*> left_;
  // Room reused from batch to batch.
  std::vector<RuleMemo::Entry*> calls_, fresh_, placed_;
  std::vector<std::uint64_t> visited_;
  std::vector<std::pair<std::size_t, RuleMemo::Entry*>> targets_;
  std::vector<std::size_t> counts_;
  std::vector<Scanned> scans_;  // the scans of the batch in progress
  std::vector<std::uint64_t> hashes_;
  CallKey ahead_;
  std::vector<std::optional<VarId>> head_as_;
  std::vector<CallArg> args_as_;
};

// Evaluates the call `root` of the rule `defs`, of a batched class, and every call it leads
// to that the pass has not evaluated, in batches. Calls it reaches outside the batched classes
// (none arise) go on `stack` for the work list. Returns whether there were none.
QueryResult<bool> run_batched(ExecCtx& ctx, const std::vector<RuleDef>& defs,
                              RuleMemo::Entry& root, CallStack& stack) {
  BatchedPass batch(ctx, ctx.memo.pass());
  batch.enqueue(defs, root);
  if (auto done = batch.run(); !done) return std::unexpected(std::move(done.error()));
  for (RuleMemo::Entry* e : batch.left()) stack.frames.push_back({e});
  return batch.left().empty();
}

// The work list of one pass, from `root`: the call at the top is evaluated, or, when it waits,
// the calls it needs go on top of it, the first needed at the top (so they are evaluated in the
// order the definition reached them), and it is evaluated again once they are done. A call on
// the list that is in progress (a caller of the one that needed it) or already evaluated in the
// pass answers from the memo as it stands and is not evaluated again. Returns whether the pass
// evaluated `root` and all it led to in batches.
QueryResult<bool> run_pass(ExecCtx& ctx, RuleMemo::Entry& root, CallStack& stack) {
  const std::uint64_t pass = ctx.memo.begin_pass();
  const core::ScopeExit clear([&stack] {
    for (const CallStack::Frame& f : stack.frames) {
      if (f.started) f.entry->in_progress = false;
    }
    stack.frames.clear();
    stack.needed.clear();
  });
  stack.frames.push_back({&root});
  while (!stack.frames.empty()) {
    // The call evaluated after this one, most often, is the one below it: asked for now, as
    // the calls lie all over memory.
    if (stack.frames.size() >= 2) __builtin_prefetch(stack.frames[stack.frames.size() - 2].entry);
    CallStack::Frame& top = stack.frames.back();
    if (!top.started) {
      if (top.entry->in_progress || top.entry->evaluated_in_pass == pass) {
        stack.frames.pop_back();
        continue;
      }
      const std::vector<RuleDef>& defs = *ctx.rule(top.entry->key().name);
      const CallKey& key = top.entry->key();
      if (key.args.size() <= RulePlans::kMaxArguments &&
          batched(ctx, CallClass{&defs, key.args.size(), bound_mask(key)})) {
        RuleMemo::Entry& entry = *top.entry;
        stack.frames.pop_back();
        auto done = run_batched(ctx, defs, entry, stack);
        if (!done) return std::unexpected(std::move(done.error()));
        if (&entry == &root && *done) return true;  // the list held the root alone
        continue;
      }
      top.started = true;
      top.entry->in_progress = true;
    }
    auto done = eval_definitions(ctx, stack);
    if (!done) return std::unexpected(std::move(done.error()));
    if (*done) {
      RuleMemo::Entry& entry = *stack.frames.back().entry;
      entry.in_progress = false;
      entry.evaluated_in_pass = pass;
      stack.frames.pop_back();
      continue;
    }
    for (auto it = stack.needed.rbegin(); it != stack.needed.rend(); ++it) {
      stack.frames.push_back({*it});
    }
    stack.needed.clear();
  }
  return false;
}

// eval_rule_once, returning whether the pass was evaluated in batches from the root.
QueryResult<bool> root_pass(ExecCtx& ctx, const CallKey& key, CallStack& stack) {
  if (ctx.rule(key.name) == nullptr) return std::unexpected(unknown_rule(key.name));
  auto root = call_entry(ctx, key);
  if (!root) return std::unexpected(std::move(root.error()));
  return run_pass(ctx, **root, stack);
}

// The passes of the outermost call of `key`: until one adds nothing, each after the first
// costing one unit of fuel.
//
// A pass evaluated in batches from the root reads nothing from the memo: the next pass would
// reach the same calls and make the same rows (evaluating or accounting for each definition),
// and so add nothing and charge the datoms this one charged. That pass is accounted for instead
// of made: its unit of fuel, then its datoms, as charge_scanned charges them.
QueryResult<void> run_to_fixpoint(ExecCtx& ctx, const CallKey& key, CallStack& stack) {
  for (;;) {
    ctx.changed = false;
    const std::uint64_t scanned_before = ctx.datoms_scanned;
    auto pass = root_pass(ctx, key, stack);
    if (!pass) return std::unexpected(std::move(pass.error()));
    if (!ctx.changed) return {};
    auto fuel = ctx.spend_fuel();
    if (!fuel) return fuel;
    if (*pass) return charge_scanned(ctx, ctx.datoms_scanned - scanned_before);
  }
}

}  // namespace

QueryResult<RowList> eval_rule_call(ExecCtx& ctx, const Clause::RuleCall& clause, RowList rows,
                                    CallStack& stack) {
  RowList out;
  if (rows.empty()) return out;
  std::vector<CallArg> args;
  if (const core::Edn* bad = compile_call_args(ctx, clause.args, args)) {
    return std::unexpected(bad_argument(*bad));
  }
  if (ctx.rule(clause.name) == nullptr) return std::unexpected(unknown_rule(clause.name));

  CallKey key;
  key.name = clause.name;
  if (stack.empty()) {
    for (const Row& row : rows) {
      fill_key_args(key, args, row);
      auto pass = run_to_fixpoint(ctx, key, stack);
      if (!pass) return std::unexpected(std::move(pass.error()));
      join_answers(ctx, key, args, row, out);
    }
    return out;
  }

  // Inside a definition: every call the rows reach is evaluated in this pass before any is
  // joined, as the definition joins each only once it is evaluated.
  std::vector<RuleMemo::Entry*> callees;
  callees.reserve(rows.size());
  for (const Row& row : rows) {
    fill_key_args(key, args, row);
    auto callee = call_entry(ctx, key);
    if (!callee) return std::unexpected(std::move(callee.error()));
    need(ctx, **callee, stack);
    callees.push_back(*callee);
  }
  if (!stack.needed.empty()) return std::unexpected(waiting());

  // The site's joins skip what they joined before when the calling definition allows it.
  const RuleMemo::Entry* caller = stack.frames.back().entry;
  const bool delta = caller->delta_site == &clause;
  // Per callee, how many of its answers every row of this evaluation has joined: the count at
  // the first row that joined it, as later rows may have joined more.
  std::map<const RuleMemo::Entry*, std::size_t> joined;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const RuleMemo::Entry& callee = *callees[r];
    // A callee with links has no order of its answers to resume from; it is joined whole.
    if (delta && callee.link_count() == 0) {
      joined.try_emplace(&callee,
                         join_new_answers(ctx, *caller, &clause, callee, args, rows[r], out));
    } else {
      const AnswerList& answers = ctx.memo.answers(callee);
      for (std::size_t i = 0; i < answers.size(); ++i) join_tuple(args, rows[r], answers[i], out);
    }
  }
  for (const auto& [callee, count] : joined) ctx.memo.set_joined(*caller, &clause, *callee, count);
  return out;
}

QueryResult<void> eval_rule_once(ExecCtx& ctx, const CallKey& key, CallStack& stack) {
  auto pass = root_pass(ctx, key, stack);
  if (!pass) return std::unexpected(std::move(pass.error()));
  return {};
}

}  // namespace velsar::query
