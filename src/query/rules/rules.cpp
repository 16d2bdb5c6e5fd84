#include "query/rules/rules.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/edn.hpp"
#include "core/scope_exit.hpp"
#include "query/eval/eval.hpp"
#include "query/results/projection.hpp"
#include "query/rules/rule_batch.hpp"
#include "query/rules/rule_plan.hpp"
#include "query/rules/rule_steps.hpp"

namespace velsar::query {

using core::Value;


namespace {

using namespace rule_steps;
using CallClass = RulePlans::CallClass;

// Appends to `out` `row` joined with `tuple`, unless a variable the row binds does not match.
void join_tuple(const std::vector<CallArg>& args, const Row& row,
                std::span<const Value> tuple, RowList& out) {
  // Made where it ends up, and taken back on a mismatch: a row is mostly kept, and moving it
  // there would copy it again.
  Row& joined = out.emplace_back(row);
  const std::size_t n = std::min(tuple.size(), args.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (!args[i].var) continue;
    if (const Value* held = joined.get(*args[i].var)) {
      if (!value_match(*held, tuple[i])) {
        out.pop_back();
        return;
      }
    } else {
      joined.bind(*args[i].var, tuple[i]);
    }
  }
}

// Appends to `out` `row` joined with each answer the memo holds for `key`.
void join_answers(ExecCtx& ctx, const CallKey& key,
                  const std::vector<CallArg>& args, const Row& row,
                  RowList& out) {
  const RuleMemo::Entry* entry = ctx.memo.find(key);
  if (entry == nullptr) return;
  // The join reads the answer set in place: nothing below adds to the memo.
  const AnswerList& answers = ctx.memo.answers(*entry);
  // Room for the joins at once, still growing by doubling over the rows of a clause.
  if (const std::size_t most = out.size() + answers.size(); most > out.capacity()) {
    out.reserve(std::max(most, 2 * out.capacity()));
  }
  for (std::size_t i = 0; i < answers.size(); ++i) join_tuple(args, row, answers[i], out);
}

// Where a value of a joined row comes from: the input row's value at `at` (in its entries'
// order), or the answer's at position `at`.
struct JoinedValue {
  bool from_row = false;
  std::size_t at = 0;
};

// How the joined rows of input rows that all bind `row_vars` become a writer's tuples without
// being made: per column its value, and the values each answer must match (a variable argument
// the row binds, or one an earlier argument of the same variable binds).
struct JoinedTuples {
  std::vector<JoinedValue> columns;
  std::vector<bool> take;  // the column may take the row's value, at the row's last answer
  std::vector<std::pair<JoinedValue, std::size_t>> checks;  // value_match(value, answer[pos])
};

// The plan of writing the joins of `args` onto rows binding `row_vars` into `into`; none when a
// column would be left unbound (the rows are then made, for the projection to report it).
std::optional<JoinedTuples> plan_joined_tuples(const std::vector<CallArg>& args,
                                               std::span<const VarId> row_vars,
                                               const TupleWriter& into) {
  // The value a variable has in every joined row, when it has one.
  auto value_of = [&](VarId var, std::size_t before) -> std::optional<JoinedValue> {
    const auto it = std::lower_bound(row_vars.begin(), row_vars.end(), var);
    if (it != row_vars.end() && *it == var) {
      return JoinedValue{.from_row = true, .at = static_cast<std::size_t>(it - row_vars.begin())};
    }
    for (std::size_t j = 0; j < before; ++j) {
      if (args[j].var == var) return JoinedValue{.at = j};
    }
    return std::nullopt;
  };
  JoinedTuples plan;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!args[i].var) continue;
    if (const std::optional<JoinedValue> held = value_of(*args[i].var, i)) {
      plan.checks.emplace_back(*held, i);
    }
  }
  for (std::size_t i = 0; i < into.width(); ++i) {
    const std::optional<VarId> var = into.column_var(i);
    const std::optional<JoinedValue> v = var ? value_of(*var, args.size()) : std::nullopt;
    if (!v) return std::nullopt;
    plan.columns.push_back(*v);
    plan.take.push_back(v->from_row && into.takes(i));
  }
  return plan;
}

// Writes into `into` the tuple of `row` joined with each answer the memo holds for `key` that
// the row's variables match (join_answers without making the rows); the row is freed. Returns
// how many tuples it wrote. With `only_row` (the call's only input row), answers may be written
// unsorted and some more than once, as the memo's links give them, when that makes no more
// than the row limit: the run drops repeated tuples, and the rows' charge then passes as it
// would for the distinct rows, which are fewer.
std::size_t write_answers(ExecCtx& ctx, const CallKey& key, const JoinedTuples& plan, Row& row,
                          TupleWriter& into, bool only_row) {
  const RuleMemo::Entry* entry = ctx.memo.find(key);
  if (entry == nullptr) return 0;
  auto value = [&](const JoinedValue& v, std::span<const Value> answer) -> const Value& {
    return v.from_row ? row.values()[v.at] : answer[v.at];
  };
  std::size_t written = 0;
  // Every answer has a value for every argument: check_call holds its key to the head's size.
  // The row's values are copied for each answer but the last, which may take them.
  auto write = [&](std::span<const Value> answer, bool last) {
    const bool matches = std::all_of(plan.checks.begin(), plan.checks.end(), [&](const auto& c) {
      return value_match(value(c.first, answer), answer[c.second]);
    });
    if (!matches) return;
    for (std::size_t c = 0; c < plan.columns.size(); ++c) {
      const JoinedValue& v = plan.columns[c];
      into.push(last && plan.take[c] ? row.take(v.at) : value(v, answer));
    }
    into.end_tuple();
    ++written;
  };
  const bool unsorted =
      only_row && ctx.memo.each_answer(
                      *entry, static_cast<std::size_t>(std::min<std::uint64_t>(
                                  ctx.row_limit, std::numeric_limits<std::size_t>::max())),
                      [&](std::size_t n) { into.reserve(n); },
                      [&](std::span<const Value> answer) { write(answer, false); });
  if (!unsorted) {
    const AnswerList& answers = ctx.memo.answers(*entry);
    into.reserve(answers.size());
    for (std::size_t i = 0; i < answers.size(); ++i) write(answers[i], i + 1 == answers.size());
  }
  row.clear();
  return written;
}

// The joins of a call site that skip what they joined before (see delta_site below): `row`
// joined with the own answers of `callee` added since the site last joined them. Returns how
// many answers the callee held.
std::size_t join_new_answers(const ExecCtx& ctx, const RuleMemo::Entry& caller,
                             const void* site, const RuleMemo::Entry& callee,
                             const std::vector<CallArg>& args, const Row& row,
                             RowList& out) {
  const AnswerView own = callee.own();
  for (std::size_t i = ctx.memo.joined(caller, site, callee); i < own.size(); ++i) {
    join_tuple(args, row, own[i], out);
  }
  return own.size();
}

RowList seed_rows(const std::vector<std::optional<VarId>>& head, CallKeyView key) {
  RowList seeds;
  seeds.push_back(seed_row(head, key));
  return seeds;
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

// The error value that stops a definition whose rule calls wait for others (stack.needed is
// then not empty). It never leaves the pass: the pass evaluates the calls and the definition
// again.
QueryError waiting() { return QueryError::unsupported("rule call waits for other calls"); }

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
  const CallKeyView key = entry.key();
  const std::vector<RuleDef>& defs = *ctx.rule(key.name);
  for (std::size_t i = stack.frames.back().next_def; i < defs.size(); ++i) {
    const RuleDef& def = defs[i];
    if (auto checked = check_call(def, key); !checked) return std::unexpected(checked.error());
    std::optional<DefinitionPlan> scratch;
    const DefinitionPlan& plan = plan_of(ctx, def, key, scratch);
    RuleMemo::Outcome* outcome = nullptr;
    if (plan.patterns_only) {
      outcome = &ctx.memo.outcome(entry, i, defs.size());
      if (outcome->known()) {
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
    ctx.memo.set_delta_site(entry, plan.delta_site);
    auto rows = eval_clauses(ctx, def.body, seed_rows(plan.head, key), stack);
    ctx.memo.set_delta_site(entry, nullptr);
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
      const CallKeyView key = top.entry->key();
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
                                    CallStack& stack, TupleWriter* into, bool rows_alike) {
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
    std::optional<JoinedTuples> write;
    if (into != nullptr && (rows_alike || same_vars(rows))) {
      write = plan_joined_tuples(args, rows.front().vars(), *into);
    }
    // The joined rows written so far; past the row limit no more are, but the calls of the
    // remaining rows are still evaluated, for the errors they would report before the charge.
    std::uint64_t written = 0;
    for (Row& row : rows) {
      fill_key_args(key, args, row);
      auto pass = run_to_fixpoint(ctx, key, stack);
      if (!pass) return std::unexpected(std::move(pass.error()));
      if (!write) {
        join_answers(ctx, key, args, row, out);
      } else if (written <= ctx.row_limit) {
        written += write_answers(ctx, key, *write, row, *into, rows.size() == 1);
      }
    }
    if (write) {
      if (auto charged = ctx.charge_rows(written); !charged) {
        return std::unexpected(std::move(charged.error()));
      }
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
  const bool delta = ctx.memo.delta_site(*caller) == &clause;
  // Per callee, how many of its answers every row of this evaluation has joined: the count at
  // the first row that joined it, as later rows may have joined more.
  std::map<const RuleMemo::Entry*, std::size_t> joined;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const RuleMemo::Entry& callee = *callees[r];
    // A callee with links has no order of its answers to resume from; it is joined whole.
    if (delta && !callee.has_links()) {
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
