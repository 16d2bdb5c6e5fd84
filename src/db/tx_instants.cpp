#include "db/tx_instants.hpp"

#include <vector>

namespace velsar::db {

void TxInstants::record(std::uint64_t t, std::int64_t ms) {
  by_t_.insert(t, ms);
  const std::uint64_t* known = by_instant_.get(ms);
  if (known && *known >= t) return;
  by_instant_.insert(ms, t);
}

std::optional<std::int64_t> TxInstants::instant_of(std::uint64_t t) const {
  const std::int64_t* ms = by_t_.get(t);
  if (!ms) return std::nullopt;
  return *ms;
}

std::uint64_t TxInstants::t_at_or_before(std::int64_t ms) const {
  // Descending order: the first key not greater than ms is the greatest instant <= ms.
  auto it = by_instant_.lower_bound(ms);
  return it == by_instant_.end() ? 0 : it.value();
}

std::string debug(const TxInstants& instants) {
  std::string out = "TxInstants { by_t: ";
  out += debug(
      instants.by_t(), [](std::uint64_t t) { return std::to_string(t); },
      [](std::int64_t ms) { return std::to_string(ms); });
  out += ", by_instant: {";
  // Stored newest first; printed in ascending instant order like every other map.
  std::vector<std::pair<std::int64_t, std::uint64_t>> entries;
  for (auto [ms, t] : instants.by_instant()) entries.emplace_back(ms, t);
  for (std::size_t i = entries.size(); i-- > 0;) {
    out += std::to_string(entries[i].first);
    out += ": ";
    out += std::to_string(entries[i].second);
    if (i != 0) out += ", ";
  }
  out += "} }";
  return out;
}

}  // namespace velsar::db
