// ExecCtx: the state of one query evaluation, shared by every clause, sub-query (not, or bodies)
// and rule body of a run: the named sources, the rule definitions by name, the run's VarTable,
// the fuel budget and datoms-scanned count, the bound on rows and the stop signal, the
// user-function hook, and the rule memo with its `changed` flag and the plans of the rule
// definitions.
//
// The stop signal is read where the run already pays for its work: datoms visited (fuel), rule
// passes, rows produced and pull entries. Once it is raised, the next such charge fails the run
// with QueryError::stopped(), so a run whose caller gave up ends within a few milliseconds and
// frees what it built.
//
// One query runs on one thread with its own ExecCtx; the context is neither copyable nor
// thread-safe. The databases in `sources` are immutable and may be shared with other threads.
// Memo entries are node-based: references to them stay valid while answers are added elsewhere
// (rule_memo.hpp).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.hpp"
#include "query/eval/var_table.hpp"
#include "query/functions/call_result.hpp"
#include "query/parse/ast.hpp"
#include "query/query_error.hpp"
#include "query/rules/rule_memo.hpp"
#include "query/rules/rule_plan.hpp"

namespace velsar::db {
class Db;
}

namespace velsar::query {

// Named databases, ordered by name bytewise.
using Sources = std::map<std::string, std::shared_ptr<const db::Db>, std::less<>>;

// The user-function hook: consulted for names that are not built in. It answers none (not its
// function), a CallResult, or an error.
using FunctionHook = std::function<std::optional<QueryResult<CallResult>>(
    std::string_view name, std::span<const core::Value> args)>;

// The rule calls of the pass in progress of an outermost call (rules.hpp), held on the heap so
// that how deep calls lead one into another costs no native stack. Not part of the context: the
// clause driver receives it and hands it on; it is empty outside rule bodies, and a rule call
// made while it is empty is an outermost call.
struct CallStack {
  struct Frame {
    RuleMemo::Entry* entry = nullptr;
    // The definition of the call to evaluate next: the earlier ones are done in this pass.
    std::size_t next_def = 0;
    // Whether the call's evaluation has started: it is then in progress (entry->in_progress).
    bool started = false;
  };
  // Calls that wait for evaluation in the current pass, and those in progress, outermost
  // first; the last one is the call whose definition is being evaluated.
  std::vector<Frame> frames;
  // The calls that a rule call of the definition being evaluated needs evaluated first, in the
  // order its rows reached them.
  std::vector<RuleMemo::Entry*> needed;

  bool empty() const { return frames.empty(); }
};

inline constexpr std::uint64_t kUnlimitedFuel = ~std::uint64_t{0};

// The memory one held row costs, estimated generously: the row's entries and values, its place
// in the row list and its share of sorting and of the matches it was made from.
inline constexpr std::uint64_t kBytesPerRow = 300;

// The default bound on the rows one clause produces (and on the entries of one pull result):
// as many rows of kBytesPerRow as fill half of this machine's physical memory, so that no
// query whose rows fit comfortably in memory is refused, and none can take all of it. Computed
// once; safe from any thread.
std::uint64_t default_row_limit();

class ExecCtx {
 public:
  // Groups `rules` by name, keeping their order within each name. Fuel starts unlimited, the
  // counters at zero, the memo empty, no hook.
  ExecCtx(Sources sources, std::vector<RuleDef> rules, VarTable vars);
  ExecCtx(const ExecCtx&) = delete;
  ExecCtx& operator=(const ExecCtx&) = delete;

  // The database that converts constants, inputs and results: the source named "$", else the
  // source whose name sorts first, else null. Valid as long as `sources` is unchanged.
  const db::Db* default_db() const;

  // The definitions of rule `name` in query order, or null when there are none.
  const std::vector<RuleDef>* rule(std::string_view name) const;

  // Takes one unit of fuel, or fails with FuelExhausted when none is left, or with Stopped once
  // the stop signal is raised.
  QueryResult<void> spend_fuel();

  // The charge for a step's rows as they grow: fails with too_many_rows when `rows` passes
  // row_limit, else with Stopped once the stop signal is raised. Costs a comparison and one
  // atomic load; the failures are made out of line, and the charge is always inlined, since
  // some loops make it for every row.
  [[gnu::always_inline]] QueryResult<void> charge_rows(std::uint64_t rows) const {
    if (rows <= row_limit && !stop.stop_requested()) [[likely]] return {};
    return std::unexpected(rows_refused(rows));
  }

  // Adds `tuple` to the answers of `key` (creating the entry) and sets `changed` when it is new.
  // Returns whether it was new.
  bool add_answer(const CallKey& key, AnswerTuple tuple);

  // Why charge_rows refuses `rows`.
  [[gnu::cold]] QueryError rows_refused(std::uint64_t rows) const;

  std::shared_ptr<const FunctionHook> hook;
  Sources sources;
  std::map<std::string, std::vector<RuleDef>, std::less<>> rules;
  VarTable vars;
  std::uint64_t datoms_scanned = 0;
  std::uint64_t fuel = kUnlimitedFuel;
  // The most rows one clause may produce, and entries one pull result may hold; past it the run
  // fails with QueryError::too_many_rows (too_many_entries).
  std::uint64_t row_limit = default_row_limit();
  // The run's stop signal; none by default (never raised).
  std::stop_token stop;
  RuleMemo memo;
  RulePlans rule_plans;
  bool changed = false;
  // How many clause lists of this run are being evaluated, one inside the other.
  std::size_t clause_nesting = 0;
};

}  // namespace velsar::query
