#include "query/rules.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/edn.hpp"
#include "core/scope_exit.hpp"
#include "query/boundary.hpp"
#include "query/eval.hpp"
#include "query/stack_guard.hpp"

namespace velsar::query {

using core::Value;

// Every nested rule call keeps one frame of eval_rule_call and one of eval_rule_once on the
// thread's stack while the rule body below it runs, so both keep only what must survive the
// body's evaluation. The work before and after it (argument compilation, seeding, the join,
// recording answers, building error texts) lives in helpers that are never inlined, so their
// locals (rows, strings) take stack only while they run.

namespace {

// One argument of a rule call compiled once per clause.
struct CallArg {
  std::optional<VarId> var;        // a Var held by the run's table
  bool is_var = false;             // Var, whether or not the table holds it
  std::optional<Value> constant;   // a converted Const
};

// Sets `out` to the arguments of `args`. Returns the first constant that does not convert
// (a Type error), or null.
[[gnu::noinline]] const core::Edn* compile_call_args(const ExecCtx& ctx,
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

[[gnu::noinline]] QueryError bad_argument(const core::Edn& constant) {
  return QueryError::type("bad rule argument " + core::to_string(constant));
}

// Sets `key.args` to the values `row` supplies for `args`.
[[gnu::noinline]] void fill_key_args(CallKey& key, const std::vector<CallArg>& args,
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

// Appends to `out` `row` joined with each answer the memo holds for `key`.
[[gnu::noinline]] void join_answers(const ExecCtx& ctx, const CallKey& key,
                                    const std::vector<CallArg>& args, const Row& row,
                                    RowList& out) {
  // The join reads the answer set in place: nothing below adds to the memo.
  auto found = ctx.memo.find(key);
  if (found == ctx.memo.end()) return;
  for (const AnswerTuple& tuple : found->second) {
    Row joined = row;
    bool ok = true;
    const std::size_t n = std::min(tuple.size(), args.size());
    for (std::size_t i = 0; i < n && ok; ++i) {
      if (!args[i].var) continue;
      if (const Value* held = joined.get(*args[i].var)) {
        ok = value_match(*held, tuple[i]);
      } else {
        joined.bind(*args[i].var, tuple[i]);
      }
    }
    if (ok) out.push_back(std::move(joined));
  }
}

const std::string& head_name(const RuleDef& def, std::size_t i) {
  const std::size_t k = def.required.size();
  return i < k ? def.required[i] : def.vars[i - k];
}

// The seed rows of `def` for `key`: one row binding each head variable to the argument at its
// position (the later position wins for a repeated variable). Fails when the argument count
// differs from the head or a required argument is absent.
[[gnu::noinline]] QueryResult<RowList> seed_rows(const ExecCtx& ctx, const RuleDef& def,
                                                 const CallKey& key) {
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
  Row seed;
  for (std::size_t i = 0; i < head_size; ++i) {
    const std::optional<VarId> var = ctx.vars.find(head_name(def, i));
    if (var && key.args[i]) seed.bind(*var, *key.args[i]);
  }
  RowList seeds;
  seeds.push_back(std::move(seed));
  return seeds;
}

// Adds to the memo of `key` the head tuple of each row of `rows`; fails with Unbound on the
// first head variable a row leaves unbound.
[[gnu::noinline]] QueryResult<void> record_answers(ExecCtx& ctx, const RuleDef& def,
                                                   const CallKey& key, const RowList& rows) {
  const std::size_t head_size = def.required.size() + def.vars.size();
  std::vector<std::optional<VarId>> head(head_size);
  for (std::size_t i = 0; i < head_size; ++i) head[i] = ctx.vars.find(head_name(def, i));
  for (const Row& row : rows) {
    AnswerTuple tuple;
    tuple.reserve(head_size);
    for (std::size_t i = 0; i < head_size; ++i) {
      const Value* v = head[i] ? row.get(*head[i]) : nullptr;
      if (v == nullptr) return std::unexpected(QueryError::unbound(head_name(def, i)));
      tuple.push_back(*v);
    }
    ctx.add_answer(key, std::move(tuple));
  }
  return {};
}

// The passes of the outermost call of `key`: until one adds nothing, each after the first
// costing one unit of fuel. Runs only at the outermost call, so it stays out of the frames of
// nested calls.
[[gnu::noinline]] QueryResult<void> run_to_fixpoint(ExecCtx& ctx, const CallKey& key, CallStack& stack) {
  for (;;) {
    ctx.changed = false;
    auto pass = eval_rule_once(ctx, key, stack);
    if (!pass) return pass;
    if (!ctx.changed) return {};
    auto fuel = ctx.spend_fuel();
    if (!fuel) return fuel;
  }
}

[[gnu::noinline]] QueryError unknown_rule(const std::string& name) {
  return QueryError::unsupported("unknown rule " + name);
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

  CallKey key;
  key.name = clause.name;
  for (const Row& row : rows) {
    fill_key_args(key, args, row);
    auto pass = stack.empty() ? run_to_fixpoint(ctx, key, stack) : eval_rule_once(ctx, key, stack);
    if (!pass) return std::unexpected(std::move(pass.error()));
    join_answers(ctx, key, args, row, out);
  }
  return out;
}

QueryResult<void> eval_rule_once(ExecCtx& ctx, const CallKey& key, CallStack& stack) {
  // Keys on the stack mostly share the rule name, so the arguments are compared first.
  auto in_progress = [&key](const CallKey& k) { return k.args == key.args && k.name == key.name; };
  if (std::find_if(stack.begin(), stack.end(), in_progress) != stack.end()) return {};
  const std::vector<RuleDef>* defs = ctx.rule(key.name);
  if (defs == nullptr) return std::unexpected(unknown_rule(key.name));
  if (!may_nest_deeper(stack.size(), kFallbackRuleNesting, kRuleStackMargin)) {
    return std::unexpected(QueryError::unsupported(kRuleNestingText));
  }
  stack.push_back(key);
  const core::ScopeExit pop([&stack] { stack.pop_back(); });

  for (const RuleDef& def : *defs) {
    // The scopes below let the seed's and the recording's results share one stack slot.
    RowList seeds;
    {
      auto seeded = seed_rows(ctx, def, key);
      if (!seeded) return std::unexpected(std::move(seeded.error()));
      seeds = std::move(*seeded);
    }
    auto rows = eval_clauses(ctx, def.body, std::move(seeds), stack);
    if (!rows) return std::unexpected(std::move(rows.error()));
    {
      auto recorded = record_answers(ctx, def, key, *rows);
      if (!recorded) return recorded;
    }
  }
  return {};
}

}  // namespace velsar::query
