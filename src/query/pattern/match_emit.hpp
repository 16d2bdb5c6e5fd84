// Match emission: the rows a pattern's scans produce, built once every match is known so that
// the datoms (and the texts they hold) can be asked for from memory well ahead of their use.
//
// Internal to the pattern evaluator; used by one thread.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "core/datom_key.hpp"
#include "db/indexes.hpp"
#include "query/eval/row.hpp"
#include "query/pattern/key_test.hpp"
#include "query/pattern/pattern.hpp"

namespace velsar::query {
class RowTest;      // function_clause.hpp
class TupleWriter;  // projection.hpp
}  // namespace velsar::query

namespace velsar::query::patterns {

// How many matches ahead the rows' builder asks for the datoms it reads: the datoms are
// separate heap objects, and loading each one as it is reached stalls on memory.
constexpr int kPrefetchDistance = 16;

// Where a match's V comes from.
enum class KeyValue : std::uint8_t {
  None,  // not bound, or read from the datom
  Word,  // a value of one word (every variant but Uuid, Str and Bytes): `word` and `value_type`
  Text   // a text or bytes the key holds: `word` numbers it in the KeyReader
};

// The number of a Binder in the list of one pattern's scans. A pattern's scans make few distinct
// binders (each follows from which of the five positions a row binds and a few facts of the
// attribute), and each is kept once (see bind_with), so a short number is enough.
using BinderId = std::uint16_t;

// One datom that matched a row's scan: the datom (its slot in the index, which stays valid as
// long as the database value lives), the row and how to bind it, and what the binding takes
// from the datom's key, read by KeyReader while the scan had the key at hand, so that the rows'
// builder never goes back to the key. Small, since a scan may make millions: 32 bytes.
struct Match {
  const db::DatomPtr* datom;
  core::EntityId entity;  // the key's entity
  std::uint64_t word;     // V as `value` says
  std::uint32_t row;
  BinderId binder;
  KeyValue value;
  core::ValueType value_type;
};
static_assert(sizeof(Match) == 32);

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

// The number of `b` in `binders`, which is added to them unless an equal binder is there: the
// last one (consecutive rows mostly share one) or any other. REQUIRES: `binders` were all added
// this way, so they are distinct (and so fewer than BinderId can number).
BinderId bind_with(std::vector<Binder>& binders, const Binder& b);

// The value of variant `type` whose one payload word is `word`. In line: a value made so and
// copied at once is then built where it is copied, never stored and loaded back.
inline core::Value of_word(core::ValueType type, std::uint64_t word) {
  using core::Value;
  using core::ValueType;
  switch (type) {
    case ValueType::Bool: return Value::of_bool(word != 0);
    case ValueType::Long: return Value::of_long(static_cast<std::int64_t>(word));
    case ValueType::Double: return Value::of_double(std::bit_cast<double>(word));
    case ValueType::Instant: return Value::of_instant(static_cast<std::int64_t>(word));
    case ValueType::Keyword: return Value::of_keyword(word);
    default: return Value::of_ref(word);
  }
}

// Reads matched keys for the rows' builder: a key's entity, and its value when the binder binds
// V and the key holds it (see value_in_key). Texts and bytes met shortly before are found in a
// small table by their encoding instead of being decoded again: decoding one allocates a new
// block and checks its bytes, while the few values that repeat down a column (names,
// categories) then cost one decoding each and their rows share the block. The texts are kept
// here, numbered, as long as the reader lives. Used by one thread.
class KeyReader {
 public:
  KeyReader();
  ~KeyReader();
  KeyReader(const KeyReader&) = delete;
  KeyReader& operator=(const KeyReader&) = delete;
  KeyReader(KeyReader&&) noexcept;
  KeyReader& operator=(KeyReader&&) noexcept;

  // The match of `datom` under `key` for row `row`, bound by binders[`binder`] == `b`.
  Match read(std::string_view key, const db::DatomPtr* datom, std::uint32_t row,
             BinderId binder, const Binder& b) {
    Match m{datom, b.shape.entity(key), 0, row, binder, KeyValue::None, core::ValueType::Bool};
    if (b.binds_value) {
      const std::size_t at = b.shape.value_at();
      if (at < key.size() && read_long_or_ref(key.substr(at), m)) return m;
      if (value_in_key(key, at)) read_value(key, at, m);
    }
    return m;
  }

  // The value of `m` when m.value is not None. REQUIRES: `m` was read by this reader.
  core::Value value(const Match& m) const {
    if (m.value == KeyValue::Text) return texts_[m.word];
    return of_word(m.value_type, m.word);
  }
  // The same, where the reader keeps it (as long as the reader lives), when m.value is Text.
  const core::Value& text(const Match& m) const { return texts_[m.word]; }

 private:
  // Sets m.value, m.word and m.value_type for the Long or Ref at the front of `encoding`, the
  // commonest values, in line; false, changing nothing, for any other.
  static bool read_long_or_ref(std::string_view encoding, Match& m) {
    const std::optional<core::Value> v = core::read_long_or_ref(encoding);
    if (!v) return false;
    m.value = KeyValue::Word;
    m.value_type = v->type();
    m.word = static_cast<std::uint64_t>(v->as_long());  // as_long reads a Ref's id too
    return true;
  }
  // Sets m.value, m.word and m.value_type for the value at `at` in `key`, or leaves them None
  // when it does not decode (the datom is read then). REQUIRES: value_in_key(key, at).
  void read_value(std::string_view key, std::size_t at, Match& m);

  struct Slot;
  static constexpr std::size_t kSlots = 64;
  std::unique_ptr<std::array<Slot, kSlots>> slots_;  // made at the first text
  std::vector<core::Value> texts_;                   // numbered as Match::word says
};

// The value `m` (read by `reader`) binds at `pos`.
core::Value bound_value(const Match& m, Position pos, const KeyReader& reader);

// The output rows of `matches`, which come grouped by row: each is its input row (taken from
// `rows`) extended by the bindings of its datom, as `reader` read them. The datoms (and the
// texts they hold) are separate heap objects: they are asked for ahead of their use,
// kPrefetchDistance matches ahead for the first of the loads. Once `stop` is raised it may
// return early with part of the rows; the run's next charge (ExecCtx::charge_rows, which the
// clause driver makes after every clause) then reads the same signal and fails the run. `made`
// is set to what is known of the output's order: whether no row had more than one match, and
// whether the rows made anew (when some row had more) were found to ascend strictly as each was
// compared with the one before it.
RowList emit_matches(const std::vector<Match>& matches, const std::vector<Binder>& binders,
                     const KeyReader& reader, RowList& rows, RowTest* filter,
                     const std::stop_token& stop, PatternOrder& made);

// Writes the tuples the rows of `matches` would give into `into` instead of making the rows,
// when all those rows would bind the same variables: the input rows do (`rows_alike` says so, or
// they are found to), and every match was bound by one binder (the caller knows: REQUIRES). Each
// tuple is its input row's values and its match's bindings for the writer's columns, in match
// order; the input rows are freed as their last match is written. Returns none, having changed
// nothing, when the rows would differ; else what the projection of those rows would come to:
// Unbound for the first column they leave unbound (with no matches, nothing is written and
// nothing fails), or Stopped once `stop` is raised (read between slices of matches). When the
// writer may fold its tuples, they are folded (the input rows are then only copied from, and
// stay), and written again as usual should the fold be given up.
std::optional<QueryResult<void>> project_matches(const std::vector<Match>& matches,
                                                 const std::vector<Binder>& binders,
                                                 const KeyReader& reader, RowList& rows,
                                                 bool rows_alike, TupleWriter& into,
                                                 const std::stop_token& stop);

// What emit_matches (without a filter) would set `made` to for the rows of `matches`, told
// without making them, when every match was bound by one binder: whether no row had more than
// one match, and whether the rows ascend strictly, found by comparing what each match binds
// with what the one before it binds when both extend the same input row. None when some
// consecutive matches extend different input rows while that is still undecided.
std::optional<PatternOrder> order_of_matches(const std::vector<Match>& matches,
                                             const std::vector<Binder>& binders,
                                             const KeyReader& reader);

// project_matches for the matches of a pattern scanned over deferred rows: the input row of
// match m is the row that before.matches[m.row] stands for. REQUIRES: every match was bound by
// one binder, and so was every match of `before`, whose input rows bind the same variables.
// Writes and fails as project_matches over the rows made would, folding likewise.
QueryResult<void> project_deferred(const std::vector<Match>& matches,
                                   const std::vector<Binder>& binders, const KeyReader& reader,
                                   const DeferredRows::State& before, TupleWriter& into,
                                   const std::stop_token& stop);

}  // namespace velsar::query::patterns

namespace velsar::query {

// The matches of one pattern over its input rows, with what reading them takes.
struct DeferredRows::State {
  RowList inputs;
  std::vector<patterns::Match> matches;
  std::vector<patterns::Binder> binders;
  patterns::KeyReader reader;
};

}  // namespace velsar::query
