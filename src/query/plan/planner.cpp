/*
 * Orders clauses greedily: order_clauses prices each remaining clause with cost, takes the lowest
 * and adds its variables to a local bound set before pricing again. Only patterns carry a row
 * figure, which estimate derives from the database's planner statistics; other clauses compare by
 * class alone. Prices cannot be kept between steps, because a newly bound variable can make a call
 * ready or change a pattern's estimate.
 */
#include "query/plan/planner.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "db/db.hpp"

namespace velsar::query {

using core::EntityId;

namespace {

// True when the variable `name` is bound. Every variable of a clause is in the run's table.
bool is_bound(const std::string& name, const VarIdSet& bound, const VarTable& vars) {
  const std::optional<VarId> id = vars.find(name);
  return id && bound.contains(*id);
}

bool supplied(const Term& t, const VarIdSet& bound, const VarTable& vars) {
  // A blank is neither constant nor variable, so it does not count as supplied, whereas call_ready
  // lets it pass.
  if (t.constant() != nullptr) return true;
  const std::string* name = t.var();
  return name != nullptr && is_bound(*name, bound, vars);
}

// A call without arguments is ready at once, since all_of holds for an empty list.
bool call_ready(const std::vector<Term>& args, const VarIdSet& bound, const VarTable& vars) {
  return std::all_of(args.begin(), args.end(), [&](const Term& t) {
    const std::string* name = t.var();
    return name == nullptr || is_bound(*name, bound, vars);
  });
}

// The attribute id a constant in the attribute position names, as the estimate reads it.
std::optional<EntityId> const_attribute(const db::Db& database, const core::Edn& c) {
  // An unknown keyword gives no attribute rather than an error, as planning must not fail.
  if (c.is_keyword()) return database.idents().entid(c.as_keyword());
  if (c.is_long() && c.as_long() >= 0) return static_cast<EntityId>(c.as_long());
  if (c.is_tagged() && c.as_tagged().tag == "eid" && c.as_tagged().value.is_long() &&
      c.as_tagged().value.as_long() >= 0) {
    return static_cast<EntityId>(c.as_tagged().value.as_long());
  }
  return std::nullopt;
}

std::uint64_t estimate(const Clause::Pattern& p, const VarIdSet& bound, const VarTable& vars,
                       const db::Db& database) {
  const db::PlannerStats& stats = database.planner_stats();
  // The attribute is bound but its value differs by row, so the average per attribute stands in:
  // 1000 datoms over 20 attributes give 50. The inner max prevents division by zero, the outer
  // keeps 3 / 20 from becoming 0 rows.
  if (const std::string* a = p.a.var(); a != nullptr && is_bound(*a, bound, vars)) {
    const std::uint64_t attrs = std::max<std::uint64_t>(1, stats.per_attr.size());
    return std::max<std::uint64_t>(1, stats.total_datoms / attrs);
  }
  std::optional<EntityId> attr;
  if (const core::Edn* c = p.a.constant()) attr = const_attribute(database, *c);
  return stats.estimate(supplied(p.e, bound, vars), attr, supplied(p.v, bound, vars));
}

}  // namespace

Cost cost(const Clause& clause, const VarIdSet& bound, const ExecCtx& ctx) {
  switch (clause.kind()) {
    case Clause::Kind::Pred:
      return {call_ready(std::get<Clause::Pred>(clause.v).args, bound, ctx.vars) ? std::uint8_t{0}
                                                                       : std::uint8_t{3},
              0};
    case Clause::Kind::Fn:
      return {call_ready(std::get<Clause::Fn>(clause.v).args, bound, ctx.vars) ? std::uint8_t{0}
                                                                     : std::uint8_t{3},
              0};
    case Clause::Kind::Pattern: {
      const auto& p = std::get<Clause::Pattern>(clause.v);
      auto src = ctx.sources.find(p.src);
      // The largest row count places the pattern after those with smaller estimates, yet still
      // before rule calls.
      if (src == ctx.sources.end()) return {1, std::numeric_limits<std::uint64_t>::max()};
      return {1, estimate(p, bound, ctx.vars, *src->second)};
    }
    case Clause::Kind::RuleCall:
      return {2, 0};
    case Clause::Kind::Not:
    case Clause::Kind::Or:
      return {3, 0};
  }
  return {3, 0};
}

std::vector<std::size_t> order_clauses(const ClauseList& clauses, const VarIdSet& bound_in,
                                       const ExecCtx& ctx) {
  VarIdSet bound = bound_in;
  std::vector<std::size_t> remaining(clauses.size());
  for (std::size_t i = 0; i < remaining.size(); ++i) remaining[i] = i;
  std::vector<std::size_t> order;
  order.reserve(clauses.size());
  while (!remaining.empty()) {
    std::size_t best = 0;
    Cost best_cost = cost(clauses[remaining[0]], bound, ctx);
    for (std::size_t j = 1; j < remaining.size(); ++j) {
      Cost c = cost(clauses[remaining[j]], bound, ctx);
      // Strictly less, so that of equal costs the earliest remaining clause wins.
      if (c < best_cost) {
        best = j;
        best_cost = c;
      }
    }
    const std::size_t pos = remaining[best];
    // Erasing keeps the rest in written order, which the tie rule depends on; swapping in the last
    // element would break it.
    remaining.erase(remaining.begin() + static_cast<std::ptrdiff_t>(best));
    order.push_back(pos);
    // A call waiting in class 3 for one variable drops to class 0 once a clause binding it is
    // taken.
    for (const std::string& name : clause_vars(clauses[pos])) {
      if (std::optional<VarId> id = ctx.vars.find(name)) bound.insert(*id);
    }
  }
  return order;
}

}  // namespace velsar::query
