// The clause planner: the greedy order in which a clause list is evaluated.
//
// At every step the cheapest remaining clause given the variables bound so far is taken, and its
// variables count as bound from then on. Cheap means, in order: a predicate or function call
// whose arguments are all available (class 0), a data pattern by its estimated rows (class 1), a
// rule call (class 2), then not, or and calls with an unbound argument (class 3). Ties keep the
// written order. The planner only orders: it never fails, reads no datom and changes nothing but
// the (once-built, shared) planner statistics of the sources' databases. Pure computation on the
// caller's thread.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "query/eval/exec_ctx.hpp"
#include "query/eval/var_table.hpp"
#include "query/parse/ast.hpp"
#include "query/parse/validate.hpp"

namespace velsar::query {

// Compared by class first, then by rows, both unsigned.
struct Cost {
  std::uint8_t cls = 0;
  std::uint64_t rows = 0;

  friend std::strong_ordering operator<=>(const Cost&, const Cost&) = default;
  friend bool operator==(const Cost&, const Cost&) = default;
};

// The cost of `clause` when the variables of `bound` (ids of ctx.vars) are bound. A pattern on a
// source the context lacks costs (1, 2^64-1).
Cost cost(const Clause& clause, const VarIdSet& bound, const ExecCtx& ctx);

// A permutation of the positions of `clauses`: the evaluation order, given the variables bound
// when the list starts (ids of ctx.vars, as the rows hold them). Costs are recomputed against the
// grown bound set at every step.
std::vector<std::size_t> order_clauses(const ClauseList& clauses, const VarIdSet& bound,
                                       const ExecCtx& ctx);

}  // namespace velsar::query
