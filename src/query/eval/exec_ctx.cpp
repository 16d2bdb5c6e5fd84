/*
 * Keeps the run-wide state of a query: groups rule definitions by name for lookup, picks the
 * default database, records rule answers, and charges work against fuel, the row bound and the
 * stop signal.
 */
#include "query/eval/exec_ctx.hpp"

#include <unistd.h>

#include <algorithm>

#include "db/db.hpp"

namespace velsar::query {

std::uint64_t default_row_limit() {
  static const std::uint64_t limit = [] {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGE_SIZE);
    // Unknown memory: as if 8 GiB.
    const std::uint64_t bytes = pages > 0 && page > 0
                                    ? static_cast<std::uint64_t>(pages) *
                                          static_cast<std::uint64_t>(page)
                                    : std::uint64_t{8} << 30;
    // With 8 GiB this gives 4294967296 / 300 = 14316557 rows; the floor of a million applies below
    // 600,000,000 bytes.
    return std::max<std::uint64_t>(bytes / 2 / kBytesPerRow, 1'000'000);
  }();
  return limit;
}

ExecCtx::ExecCtx(Sources sources_in, std::vector<RuleDef> rule_defs, VarTable vars_in)
    : sources(std::move(sources_in)), vars(std::move(vars_in)) {
  for (RuleDef& r : rule_defs) {
    auto it = rules.find(r.name);
    if (it == rules.end()) it = rules.emplace(r.name, std::vector<RuleDef>{}).first;
    it->second.push_back(std::move(r));
  }
}

const db::Db* ExecCtx::default_db() const {
  if (auto it = sources.find("$"); it != sources.end()) return it->second.get();
  if (!sources.empty()) return sources.begin()->second.get();
  return nullptr;
}

const std::vector<RuleDef>* ExecCtx::rule(std::string_view name) const {
  auto it = rules.find(name);
  return it == rules.end() ? nullptr : &it->second;
}

QueryResult<void> ExecCtx::spend_fuel() {
  // Fuel is tested first, so a run both out of fuel and stopped reports FuelExhausted; a refused
  // call takes no unit.
  if (fuel == 0) return std::unexpected(QueryError::fuel_exhausted());
  if (stop.stop_requested()) return std::unexpected(QueryError::stopped());
  --fuel;
  return {};
}

QueryError ExecCtx::rows_refused(std::uint64_t rows) const {
  // The row bound takes precedence when the stop signal is raised too.
  if (rows > row_limit) return QueryError::too_many_rows(row_limit);
  return QueryError::stopped();
}

bool ExecCtx::add_answer(const CallKey& key, AnswerTuple tuple) {
  const bool inserted = memo.add(memo.entry(key), std::move(tuple));
  // A duplicate answer leaves the flag as it was, so an earlier true survives.
  if (inserted) changed = true;
  return inserted;
}

}  // namespace velsar::query
