#include "query/eval/eval.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/scope_exit.hpp"
#include "query/eval/stack_guard.hpp"
#include "query/functions/function_clause.hpp"
#include "query/parse/validate.hpp"
#include "query/pattern/pattern.hpp"
#include "query/plan/planner.hpp"
#include "query/rules/rules.hpp"

namespace velsar::query {

namespace {

void sort_unique(RowList& rows) { sort_unique_rows(rows); }

// The seed of a not or or body: the row restricted to the join variables, or the whole row.
Row seed_of(const Row& row, const std::optional<std::vector<VarId>>& join) {
  return join ? restrict(row, *join) : row;
}

std::optional<std::vector<VarId>> join_ids(const ExecCtx& ctx,
                                           const std::optional<std::vector<std::string>>& join) {
  if (!join) return std::nullopt;
  return ctx.vars.ids(*join);
}

QueryResult<RowList> eval_one(ExecCtx& ctx, const Clause& clause, RowList rows,
                              CallStack& stack) {
  switch (clause.kind()) {
    case Clause::Kind::Pattern:
      return eval_pattern(ctx, std::get<Clause::Pattern>(clause.v), std::move(rows));
    case Clause::Kind::Pred:
      return eval_pred(ctx, std::get<Clause::Pred>(clause.v), std::move(rows));
    case Clause::Kind::Fn:
      return eval_fn(ctx, std::get<Clause::Fn>(clause.v), std::move(rows));
    case Clause::Kind::Not:
      return eval_not(ctx, std::get<Clause::Not>(clause.v), std::move(rows), stack);
    case Clause::Kind::Or:
      return eval_or(ctx, std::get<Clause::Or>(clause.v), std::move(rows), stack);
    case Clause::Kind::RuleCall:
      return eval_rule_call(ctx, std::get<Clause::RuleCall>(clause.v), std::move(rows), stack);
  }
  return RowList{};
}

// `into`: the run's projection, which a data pattern or rule call evaluated last may write
// instead of making its rows (the rows returned are then none); null when the rows are wanted.
QueryResult<RowList> eval_list(ExecCtx& ctx, const ClauseList& clauses, RowList rows,
                               CallStack& stack, bool sort_last, TupleWriter* into) {
  if (clauses.empty()) return rows;
  if (!may_nest_deeper(ctx.clause_nesting, kFallbackClauseNesting)) {
    return std::unexpected(QueryError::unsupported(kClauseNestingText));
  }
  ++ctx.clause_nesting;
  const core::ScopeExit leave([&ctx] { --ctx.clause_nesting; });

  // A single clause needs no planning (and no planner statistics).
  std::vector<std::size_t> order =
      clauses.size() == 1 ? std::vector<std::size_t>{0}
                          : order_clauses(clauses, VarIdSet(bound_vars(rows)), ctx);

  // The rows are known to hold no two equal rows: they were sorted and de-duplicated, or found
  // to ascend, or came since from distinct rows each extended by at most one match.
  bool distinct = false;
  // The rows are known to ascend in row order: one row, or rows sorted or found to ascend.
  bool ascending = rows.size() <= 1;
  // Every row is known to bind the same variables: one row, or rows a pattern bound alike from
  // such rows.
  bool uniform = rows.size() <= 1;
  // The rows are known to ascend by the entity this variable binds in each (see PatternOrder).
  std::optional<VarId> by_entity;
  // The rows of the clause before, when it was a data pattern that left them unmade (then
  // `rows` is empty): a data pattern that ends the evaluation and writes its tuples into the
  // projection reads what it needs of them from that pattern's matches.
  DeferredRows deferred;
  for (std::size_t k = 0; k < order.size(); ++k) {
    const Clause& clause = clauses[order[k]];
    // A comparison right after a pattern tests the pattern's rows as they are made, which
    // spares making, moving and sorting the rows it drops. It is done then, unless some row
    // left it undecided: it then runs as usual, to report the failure.
    std::optional<RowTest> filter;
    if (clause.kind() == Clause::Kind::Pattern && k + 1 < order.size() &&
        clauses[order[k + 1]].kind() == Clause::Kind::Pred) {
      filter = RowTest::compile(ctx, std::get<Clause::Pred>(clauses[order[k + 1]].v));
    }
    PatternOrder made;  // other clauses tell nothing of their rows' order
    const bool last = k + 1 == order.size();
    const bool defer = into != nullptr && k + 2 == order.size() &&
                       clause.kind() == Clause::Kind::Pattern &&
                       clauses[order[k + 1]].kind() == Clause::Kind::Pattern;
    // Two attribute patterns joined on their entity, from the run's first row, are folded
    // straight from their index runs into the projection when they can be.
    if (defer && k == 0 && rows.size() == 1 && rows.front().empty()) {
      if (auto folded = fold_entity_pair(ctx, std::get<Clause::Pattern>(clause.v),
                                         std::get<Clause::Pattern>(clauses[order[1]].v), *into)) {
        if (!*folded) return std::unexpected(std::move(folded->error()));
        // The charge the usual path makes after its last clause.
        if (auto charged = ctx.charge_rows(0); !charged) {
          return std::unexpected(std::move(charged.error()));
        }
        return RowList{};
      }
    }
    auto next = deferred.held()
                    ? eval_pattern(ctx, std::get<Clause::Pattern>(clause.v), std::move(deferred),
                                   &made, ascending, by_entity, *into, uniform)
                : clause.kind() == Clause::Kind::Pattern
                    ? eval_pattern(ctx, std::get<Clause::Pattern>(clause.v), std::move(rows),
                                   filter ? &*filter : nullptr, &made, ascending, nullptr,
                                   by_entity, last ? into : nullptr, uniform,
                                   defer ? &deferred : nullptr)
                : clause.kind() == Clause::Kind::RuleCall && last && into != nullptr
                    ? eval_rule_call(ctx, std::get<Clause::RuleCall>(clause.v), std::move(rows),
                                     stack, into, uniform)
                    : eval_one(ctx, clause, std::move(rows), stack);
    if (!next) return std::unexpected(std::move(next.error()));
    rows = std::move(*next);
    // Clauses that count their own rows stop as the bound is passed; this catches the rest.
    if (auto charged = ctx.charge_rows(deferred.held() ? deferred.size() : rows.size());
        !charged) {
      return std::unexpected(std::move(charged.error()));
    }
    if (filter && filter->all_decided()) ++k;
    // Sorting removes duplicates, which later clauses would pay for again, and fixes the order
    // in which later clauses meet the rows, which decides which failure they report. Distinct
    // rows need no de-duplication, and a data pattern neither fails nor spends by row order (it
    // scans in its own order and its output is sorted in turn): before one, the sort is left out.
    // Rows the pattern found to ascend are sorted already.
    distinct = (distinct && made.one_each) || made.ascending;
    const bool pattern_next =
        k + 1 < order.size() && clauses[order[k + 1]].kind() == Clause::Kind::Pattern;
    uniform = uniform && clause.kind() == Clause::Kind::Pattern && made.bound_alike;
    const bool sort = !made.ascending && !(distinct && pattern_next) &&
                      (sort_last || k + 1 < order.size() || !(uniform || same_vars(rows)));
    if (sort) {
      if (deferred.held()) rows = deferred.make();
      sort_unique(rows);
      distinct = true;
    }
    ascending = made.ascending || sort;
    by_entity = sort ? std::nullopt : made.by_entity;
    if (rows.empty() && !deferred.held()) return rows;
  }
  return rows;
}

}  // namespace

QueryResult<RowList> eval_clauses(ExecCtx& ctx, const ClauseList& clauses, RowList rows,
                                  CallStack& stack) {
  return eval_list(ctx, clauses, std::move(rows), stack, true, nullptr);
}

QueryResult<void> eval_where(ExecCtx& ctx, const ClauseList& clauses, RowList rows,
                             CallStack& stack, TupleWriter& into) {
  auto evaluated = eval_list(ctx, clauses, std::move(rows), stack, false, &into);
  if (!evaluated) return std::unexpected(std::move(evaluated.error()));
  return into.add_rows(*evaluated);
}

QueryResult<RowList> eval_not(ExecCtx& ctx, const Clause::Not& clause, RowList rows,
                              CallStack& stack) {
  const std::optional<std::vector<VarId>> join = join_ids(ctx, clause.join);
  RowList out;
  for (Row& row : rows) {
    RowList seed;
    seed.push_back(seed_of(row, join));
    auto body = eval_clauses(ctx, clause.body, std::move(seed), stack);
    if (!body) return std::unexpected(std::move(body.error()));
    if (body->empty()) out.push_back(std::move(row));
  }
  return out;
}

QueryResult<RowList> eval_or(ExecCtx& ctx, const Clause::Or& clause, RowList rows,
                             CallStack& stack) {
  const std::optional<std::vector<VarId>> join = join_ids(ctx, clause.join);
  RowList out;
  for (const Row& row : rows) {
    for (const ClauseList& branch : clause.branches) {
      RowList seed;
      seed.push_back(seed_of(row, join));
      auto answers = eval_clauses(ctx, branch, std::move(seed), stack);
      if (!answers) return std::unexpected(std::move(answers.error()));
      for (const Row& r : *answers) {
        Row merged = row;
        bool ok = true;
        auto merge = [&](VarId var, const core::Value& v) {
          if (const core::Value* held = merged.get(var)) {
            ok = value_match(*held, v);
          } else {
            merged.bind(var, v);
          }
        };
        if (join) {
          for (VarId var : *join) {
            if (const core::Value* v = r.get(var)) merge(var, *v);
            if (!ok) break;
          }
        } else {
          for (std::size_t i = 0; i < r.size(); ++i) {
            merge(r.vars()[i], r.values()[i]);
            if (!ok) break;
          }
        }
        if (ok) out.push_back(std::move(merged));
      }
      if (auto charged = ctx.charge_rows(out.size()); !charged) {
        return std::unexpected(std::move(charged.error()));
      }
    }
  }
  return out;
}

}  // namespace velsar::query
