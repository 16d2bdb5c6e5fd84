#include "query/pattern/matched_values.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "query/eval/large_buffer.hpp"
#include "query/pattern/match_emit.hpp"

namespace velsar::query {

std::optional<MatchedValues> take_matched_values(DeferredRows& deferred) {
  DeferredRows::State& state = *deferred.state();
  const std::vector<patterns::Match>& matches = state.matches;
  if (matches.empty()) return std::nullopt;
  const patterns::BinderId binder = matches.front().binder;
  const patterns::Binder& b = state.binders[binder];
  // One free position, met first there: a variable repeated within the pattern is checked
  // against the datom, and binds nothing more.
  std::size_t frees = 0;
  const patterns::FreeVar* free = nullptr;
  for (std::size_t j = 0; j < b.n_free; ++j) {
    if (b.frees[j].first >= 0) continue;
    ++frees;
    free = &b.frees[j];
  }
  if (frees != 1) return std::nullopt;
  for (const patterns::Match& m : matches) {
    if (m.binder != binder) return std::nullopt;
  }
  MatchedValues out;
  out.var = free->var;
  const auto pos = static_cast<Position>(free->pos);
  reserve_large(out.rows, matches.size());
  reserve_large(out.values, matches.size());
  const auto take = [&](const patterns::Match& m) {
    out.rows.push_back(m.row);
    out.values.push_back(patterns::bound_value(m, pos, state.reader));
  };
  // The matches come grouped by input row, in the order the rows were scanned. Rows with more
  // than one match are made in that order; when no row has more than one, the rows are
  // extended where they lie and so keep the input order (emit_matches): so are these.
  const bool one_each =
      std::adjacent_find(matches.begin(), matches.end(), [](const auto& x, const auto& y) {
        return x.row == y.row;
      }) == matches.end();
  if (!one_each) {
    for (const patterns::Match& m : matches) take(m);
  } else {
    constexpr std::uint32_t kNone = ~std::uint32_t{0};
    std::vector<std::uint32_t> match_of(state.inputs.size(), kNone);
    for (std::size_t i = 0; i < matches.size(); ++i) {
      match_of[matches[i].row] = static_cast<std::uint32_t>(i);
    }
    for (const std::uint32_t i : match_of) {
      if (i != kNone) take(matches[i]);
    }
  }
  out.inputs = std::move(state.inputs);
  deferred = DeferredRows();
  return out;
}

}  // namespace velsar::query
