// Match emission: the rows a pattern's scans produce, built once every match is known so that
// the datoms (and the texts they hold) can be asked for from memory well ahead of their use.
//
// Internal to the pattern evaluator; used by one thread.
#pragma once

#include <array>
#include <cstdint>
#include <stop_token>
#include <string_view>
#include <vector>

#include "core/datom_key.hpp"
#include "db/indexes.hpp"
#include "query/eval/row.hpp"
#include "query/pattern/key_test.hpp"
#include "query/pattern/pattern.hpp"

namespace velsar::query {
class RowTest;  // function_clause.hpp
}  // namespace velsar::query

namespace velsar::query::patterns {

// How many matches ahead the rows' builder asks for the datoms it reads: the datoms are
// separate heap objects, and loading each one as it is reached stalls on memory.
constexpr int kPrefetchDistance = 16;

// One datom that matched a row's scan: its key (which stays in the index, as long as the
// database value lives), the datom, the row and how to bind it.
struct Match {
  std::string_view key;
  const db::DatomPtr* datom;
  std::uint32_t row;
  std::uint32_t binder;
};

// How the matches of one row extend it: the free variables and where the key's parts are.
// Consecutive rows mostly share one.
struct Binder {
  core::KeyLayout shape;
  std::array<FreeVar, 5> frees;
  std::size_t n_free;
  bool binds_value;
  bool reads_datom;    // the datom (or its shared value) may be read: worth asking for early
  bool datom_always;   // ... for every match, whatever its value (a check, a Tx or Added binding)

  friend bool operator==(const Binder& a, const Binder& b) {
    if (a.shape.index != b.shape.index || a.shape.suffix != b.shape.suffix ||
        a.n_free != b.n_free || a.binds_value != b.binds_value ||
        a.reads_datom != b.reads_datom || a.datom_always != b.datom_always) {
      return false;
    }
    for (std::size_t j = 0; j < a.n_free; ++j) {
      if (a.frees[j].pos != b.frees[j].pos || a.frees[j].var != b.frees[j].var ||
          a.frees[j].first != b.frees[j].first) {
        return false;
      }
    }
    return true;
  }
};

// The output rows of `matches`, which come grouped by row: each is its input row (taken from
// `rows`) extended by the bindings of its datom. The datoms (and the texts they hold) are
// separate heap objects: they are asked for ahead of their use, kPrefetchDistance matches ahead
// for the first of the loads. Once `stop` is raised it may return early with part of the rows;
// the run's next charge (ExecCtx::charge_rows, which the clause driver makes after every
// clause) then reads the same signal and fails the run. `made` is set to what is known of the
// output's order: whether no row had more than one match, and whether the rows made anew (when
// some row had more) were found to ascend strictly as each was compared with the one before it.
RowList emit_matches(const std::vector<Match>& matches, const std::vector<Binder>& binders,
                     RowList& rows, RowTest* filter, const std::stop_token& stop,
                     PatternOrder& made);

}  // namespace velsar::query::patterns
