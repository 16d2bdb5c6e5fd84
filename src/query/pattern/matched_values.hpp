// Deferred rows read for the one variable their matches bind: the input rows, and per match its
// input row and the value it binds, without the rows being made. For a caller that needs of
// each output row only what its input row held and that one value (a batched rule pass: the
// call a seed stands for and the value its pattern reached), this spares making, moving and
// freeing a row per match.
//
// Used by one thread; a plain value.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/value.hpp"
#include "query/eval/row.hpp"
#include "query/pattern/pattern.hpp"

namespace velsar::query {

struct MatchedValues {
  RowList inputs;  // the pattern's input rows, as they were given
  VarId var = 0;   // the one variable every match binds, which no input row binds
  // Per match, in the order DeferredRows::make would make their rows: its input row (a
  // number in `inputs`) and the value it binds to `var`.
  std::vector<std::uint32_t> rows;
  std::vector<core::Value> values;

  std::size_t size() const { return rows.size(); }
};

// Takes what `deferred` holds as MatchedValues when every one of its matches was bound by one
// binder that binds one variable (at one position of the pattern): the output rows are then
// each an input row with that variable bound, and nothing else. Otherwise none, and `deferred`
// is left as it was (DeferredRows::make then makes its rows). REQUIRES: deferred.held().
std::optional<MatchedValues> take_matched_values(DeferredRows& deferred);

}  // namespace velsar::query
