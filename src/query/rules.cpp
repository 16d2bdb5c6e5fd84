#include "query/rules.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/edn.hpp"
#include "query/boundary.hpp"
#include "query/eval.hpp"

namespace velsar::query {

using core::Value;

namespace {

// Pops the key pushed by eval_rule_once on every way out.
class StackFrame {
 public:
  StackFrame(CallStack& stack, const CallKey& key) : stack_(stack) { stack_.push_back(key); }
  ~StackFrame() { stack_.pop_back(); }
  StackFrame(const StackFrame&) = delete;
  StackFrame& operator=(const StackFrame&) = delete;

 private:
  CallStack& stack_;
};

// One argument of a rule call compiled once per clause.
struct CallArg {
  std::optional<VarId> var;        // a Var held by the run's table
  bool is_var = false;             // Var, whether or not the table holds it
  std::optional<Value> constant;   // a converted Const
  std::optional<QueryError> error; // a Const that does not convert
};

std::vector<CallArg> compile_call_args(const ExecCtx& ctx, const std::vector<Term>& args) {
  const db::Db* database = ctx.default_db();
  std::vector<CallArg> out(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (const std::string* name = args[i].var()) {
      out[i].is_var = true;
      out[i].var = ctx.vars.find(*name);
    } else if (const core::Edn* c = args[i].constant()) {
      out[i].constant = database ? edn_to_value(database, *c) : std::nullopt;
      if (!out[i].constant) {
        out[i].error = QueryError::type("bad rule argument " + core::to_string(*c));
      }
    }
  }
  return out;
}

}  // namespace

QueryResult<RowList> eval_rule_call(ExecCtx& ctx, const Clause::RuleCall& clause, RowList rows,
                                    CallStack& stack) {
  RowList out;
  if (rows.empty()) return out;
  const std::vector<CallArg> args = compile_call_args(ctx, clause.args);
  for (const CallArg& a : args) {
    if (a.error) return std::unexpected(*a.error);
  }

  CallKey key;
  key.name = clause.name;
  for (const Row& row : rows) {
    key.args.clear();
    for (const CallArg& a : args) {
      if (a.is_var) {
        const Value* v = a.var ? row.get(*a.var) : nullptr;
        key.args.push_back(v ? std::optional<Value>(*v) : std::nullopt);
      } else {
        key.args.push_back(a.constant);
      }
    }

    if (stack.empty()) {
      for (;;) {
        ctx.changed = false;
        auto pass = eval_rule_once(ctx, key, stack);
        if (!pass) return std::unexpected(std::move(pass.error()));
        if (!ctx.changed) break;
        auto fuel = ctx.spend_fuel();
        if (!fuel) return std::unexpected(std::move(fuel.error()));
      }
    } else {
      auto pass = eval_rule_once(ctx, key, stack);
      if (!pass) return std::unexpected(std::move(pass.error()));
    }

    // The join reads the answer set in place: nothing below adds to the memo.
    auto found = ctx.memo.find(key);
    if (found == ctx.memo.end()) continue;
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
  return out;
}

QueryResult<void> eval_rule_once(ExecCtx& ctx, const CallKey& key, CallStack& stack) {
  if (std::find(stack.begin(), stack.end(), key) != stack.end()) return {};
  const std::vector<RuleDef>* defs = ctx.rule(key.name);
  if (defs == nullptr) return std::unexpected(QueryError::unsupported("unknown rule " + key.name));
  if (stack.size() >= kMaxRuleNesting) {
    return std::unexpected(QueryError::unsupported("rule calls nested deeper than " +
                                                   std::to_string(kMaxRuleNesting)));
  }
  StackFrame frame(stack, key);

  for (const RuleDef& def : *defs) {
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

    auto head_name = [&](std::size_t i) -> const std::string& {
      return i < k ? def.required[i] : def.vars[i - k];
    };
    std::vector<std::optional<VarId>> head(head_size);
    Row seed;
    for (std::size_t i = 0; i < head_size; ++i) {
      head[i] = ctx.vars.find(head_name(i));
      if (head[i] && key.args[i]) seed.bind(*head[i], *key.args[i]);
    }

    RowList seeds;
    seeds.push_back(std::move(seed));
    auto rows = eval_clauses(ctx, def.body, std::move(seeds), stack);
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (const Row& row : *rows) {
      AnswerTuple tuple;
      tuple.reserve(head_size);
      for (std::size_t i = 0; i < head_size; ++i) {
        const Value* v = head[i] ? row.get(*head[i]) : nullptr;
        if (v == nullptr) return std::unexpected(QueryError::unbound(head_name(i)));
        tuple.push_back(*v);
      }
      ctx.add_answer(key, std::move(tuple));
    }
  }
  return {};
}

}  // namespace velsar::query
