#include "query/pattern/match_emit.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/bytes.hpp"
#include "query/eval/large_buffer.hpp"
#include "query/functions/function_clause.hpp"
#include "query/results/projection.hpp"

namespace velsar::query::patterns {

struct KeyReader::Slot {
  std::string encoding;   // what follows the value's offset in the key; empty while unused
  std::uint64_t text = 0;  // its number in texts_
};

KeyReader::KeyReader() = default;
KeyReader::~KeyReader() = default;
KeyReader::KeyReader(KeyReader&&) noexcept = default;
KeyReader& KeyReader::operator=(KeyReader&&) noexcept = default;

namespace {

// A cheap hash of a value's encoding for the table of texts: its first eight bytes and its
// length. Texts that repeat mostly differ there; the table compares the whole encoding anyway.
std::size_t encoding_slot(std::string_view encoding, std::size_t slots) {
  // Read as one word, or gathered byte by byte in a register: a copy of fewer bytes into a word
  // in memory is made of narrow stores, and loading the word right after them stalls.
  std::uint64_t head = 0;
  if (encoding.size() >= sizeof head) {
    std::memcpy(&head, encoding.data(), sizeof head);
  } else {
    for (std::size_t i = 0; i < encoding.size(); ++i) {
      head |= std::uint64_t{static_cast<std::uint8_t>(encoding[i])} << (8 * i);
    }
  }
  const std::uint64_t h = (head ^ encoding.size()) * 0x9e3779b97f4a7c15ull;
  return static_cast<std::size_t>(h >> 32) % slots;
}

// The one payload word of `v`. REQUIRES: `v` is not a Uuid, Str or Bytes.
std::uint64_t word_of(const Value& v) {
  switch (v.type()) {
    case ValueType::Bool: return v.as_bool() ? 1 : 0;
    case ValueType::Double: return std::bit_cast<std::uint64_t>(v.as_double());
    default: return static_cast<std::uint64_t>(v.as_long());  // Long, Instant, Keyword, Ref
  }
}

}  // namespace

BinderId bind_with(std::vector<Binder>& binders, const Binder& b) {
  if (!binders.empty() && binders.back() == b) return static_cast<BinderId>(binders.size() - 1);
  const auto known = std::find(binders.begin(), binders.end(), b);
  if (known != binders.end()) return static_cast<BinderId>(known - binders.begin());
  binders.push_back(b);
  return static_cast<BinderId>(binders.size() - 1);
}

void KeyReader::read_value(std::string_view key, std::size_t at, Match& m) {
  const auto tag = static_cast<std::uint8_t>(key[at]);
  if (tag != core::kTagStr && tag != core::kTagBytes) {
    std::optional<Value> v = fixed_value_at(key, at);
    if (!v || v->is(ValueType::Uuid)) return;  // a Uuid has two words: the datom holds it
    m.value = KeyValue::Word;
    m.value_type = v->type();
    m.word = word_of(*v);
    return;
  }
  const std::string_view encoding = key.substr(at);
  if (!slots_) slots_ = std::make_unique<std::array<Slot, kSlots>>();
  Slot& slot = (*slots_)[encoding_slot(encoding, kSlots)];
  // Encodings are short: compared in words, without a call.
  if (slot.encoding.size() != encoding.size() ||
      !core::same_bytes(slot.encoding.data(), encoding.data(), encoding.size())) {
    std::optional<Value> v = fixed_value_at(key, at);
    if (!v) return;
    slot.encoding.assign(encoding);
    slot.text = texts_.size();
    texts_.push_back(std::move(*v));
  }
  m.value = KeyValue::Text;
  m.word = slot.text;
}

Value bound_value(const Match& m, Position pos, const KeyReader& reader) {
  switch (pos) {
    case Position::E:
      return Value::of_ref(m.entity);
    case Position::A:
      return Value::of_ref((*m.datom)->a);
    case Position::V:
      return m.value != KeyValue::None ? reader.value(m) : (*m.datom)->v;
    case Position::Tx:
      return Value::of_ref((*m.datom)->tx);
    case Position::Added:
      break;
  }
  return Value::of_bool((*m.datom)->added);
}

namespace {

// Asks for what building from match i + kFar, i + kMid and i + kNear will read. Three loads in
// a chain: the datom's slot in the leaf, the datom, the text it holds. The datom is needed
// unless the key held all a match binds; the text, when the value is bound and the key did not
// hold it.
class MatchPrefetch {
 public:
  MatchPrefetch(const std::vector<Match>& matches, const std::vector<Binder>& binders)
      : matches_(matches), binders_(binders) {}

  void operator()(std::size_t i) const {
    if (i + kFar < matches_.size() && binders_[matches_[i + kFar].binder].reads_datom) {
      __builtin_prefetch(matches_[i + kFar].datom);
    }
    if (i + kMid < matches_.size() && (binders_[matches_[i + kMid].binder].datom_always ||
                                       value_elsewhere(matches_[i + kMid]))) {
      __builtin_prefetch(matches_[i + kMid].datom->get());
    }
    if (i + kNear < matches_.size() && value_elsewhere(matches_[i + kNear])) {
      const Value& v = (*matches_[i + kNear].datom)->v;
      // For writing: copying the value counts one more reference.
      if (v.is(ValueType::Str) || v.is(ValueType::Bytes)) __builtin_prefetch(v.shared().block(), 1);
    }
  }

 private:
  static constexpr std::size_t kFar = kPrefetchDistance, kMid = kFar / 2, kNear = kFar / 4;

  bool value_elsewhere(const Match& m) const {
    return binders_[m.binder].binds_value && m.value == KeyValue::None;
  }

  const std::vector<Match>& matches_;
  const std::vector<Binder>& binders_;
};

// The value `m` binds at `pos`, where something already holds it (the datom, the reader's
// texts), else made in `scratch`.
const Value* bound_ref(const Match& m, Position pos, const KeyReader& reader, Value& scratch) {
  if (pos == Position::V) {
    // The commonest cells, made in line.
    switch (m.value) {
      case KeyValue::Text: return &reader.text(m);
      case KeyValue::None: return &(*m.datom)->v;
      case KeyValue::Word:
        scratch = of_word(m.value_type, m.word);
        return &scratch;
    }
  }
  if (pos == Position::E) {
    scratch = Value::of_ref(m.entity);
    return &scratch;
  }
  scratch = bound_value(m, pos, reader);
  return &scratch;
}

// Where a tuple's cell comes from: the input row's entry `at` (taken from the row with its last
// match when `take`), or what the match binds at `pos`.
struct CellSource {
  bool from_row = false;
  bool take = false;
  std::size_t at = 0;
  Position pos = Position::E;
};

}  // namespace

RowList emit_matches(const std::vector<Match>& matches, const std::vector<Binder>& binders,
                     const KeyReader& reader, RowList& rows, RowTest* filter,
                     const std::stop_token& stop, PatternOrder& made) {
  const MatchPrefetch prefetch_for(matches, binders);
  auto extend = [&](Row& r, const Match& m) {
    const Binder& b = binders[m.binder];
    for (std::size_t j = 0; j < b.n_free; ++j) {
      const FreeVar& f = b.frees[j];
      if (f.first >= 0) continue;
      r.bind(f.var, bound_value(m, static_cast<Position>(f.pos), reader));
    }
  };

  const bool one_each = std::adjacent_find(matches.begin(), matches.end(),
                                           [](const Match& x, const Match& y) {
                                             return x.row == y.row;
                                           }) == matches.end();
  made = PatternOrder{
      .one_each = one_each, .ascending = false, .bound_alike = false, .by_entity = {}};
  if (one_each && filter == nullptr && matches.size() == rows.size()) {
    // Every row has exactly one match (a join on an attribute of cardinality one that every
    // row's entity has): the rows are extended where they are, and none is dropped.
    for (std::size_t i = 0; i < matches.size(); ++i) {
      prefetch_for(i);
      extend(rows[matches[i].row], matches[i]);
    }
    return std::move(rows);
  }
  if (one_each) {
    // No row has more than one match (a join on an attribute of cardinality one, a filter):
    // the rows are extended where they are and those without a match dropped, which spares
    // moving every row to a new list.
    std::vector<bool> matched(rows.size());
    for (std::size_t i = 0; i < matches.size(); ++i) {
      prefetch_for(i);
      Row& row = rows[matches[i].row];
      extend(row, matches[i]);
      matched[matches[i].row] = filter == nullptr || filter->keep(row);
    }
    std::size_t kept = 0;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      if (!matched[r]) continue;
      if (kept != r) rows[kept] = std::move(rows[r]);
      ++kept;
    }
    rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(kept), rows.end());
    return std::move(rows);
  }

  RowList out;
  reserve_large(out, matches.size());
  // Each new row is compared with the one made before it while both are at hand, which spares
  // the caller's sort a pass over all of them to find that they ascend already.
  bool ascending = true;
  // In slices, reading the stop signal between two, so the loop over the matches stays as it
  // would be without it.
  constexpr std::size_t kSlice = 4096;
  for (std::size_t begin = 0; begin < matches.size(); begin += kSlice) {
    if (stop.stop_requested()) break;
    const std::size_t end = std::min(matches.size(), begin + kSlice);
    for (std::size_t i = begin; i < end; ++i) {
      prefetch_for(i);
      const Match& m = matches[i];
      // The input row is copied for each of its matches but the last, which takes it.
      if (i + 1 < matches.size() && matches[i + 1].row == m.row) {
        out.push_back(rows[m.row]);
      } else {
        out.push_back(std::move(rows[m.row]));
      }
      extend(out.back(), m);
      if (filter != nullptr && !filter->keep(out.back())) {
        out.pop_back();
      } else if (ascending && out.size() > 1) {
        ascending = row_less(out[out.size() - 2], out.back());
      }
    }
  }
  made.ascending = ascending;
  return out;
}

std::optional<QueryResult<void>> project_matches(const std::vector<Match>& matches,
                                                 const std::vector<Binder>& binders,
                                                 const KeyReader& reader, RowList& rows,
                                                 bool rows_alike, TupleWriter& into,
                                                 const std::stop_token& stop) {
  if (matches.empty()) return QueryResult<void>{};
  if (!rows_alike && !same_vars(rows)) return std::nullopt;
  // Every output row binds the input rows' variables and the binder's free ones: each column
  // is found once for all of them.
  const Binder& b = binders[matches.front().binder];
  const std::span<const VarId> row_vars = rows[matches.front().row].vars();
  std::vector<CellSource> sources(into.width());
  for (std::size_t i = 0; i < into.width(); ++i) {
    const std::optional<VarId> var = into.column_var(i);
    bool found = false;
    if (var) {
      const auto it = std::lower_bound(row_vars.begin(), row_vars.end(), *var);
      if (it != row_vars.end() && *it == *var) {
        sources[i] = CellSource{.from_row = true,
                                .take = into.takes(i),
                                .at = static_cast<std::size_t>(it - row_vars.begin())};
        found = true;
      }
      for (std::size_t j = 0; j < b.n_free && !found; ++j) {
        if (b.frees[j].first < 0 && b.frees[j].var == *var) {
          sources[i] = CellSource{.pos = static_cast<Position>(b.frees[j].pos)};
          found = true;
        }
      }
    }
    if (!found) return std::unexpected(into.unbound(i));
  }

  const MatchPrefetch prefetch_for(matches, binders);
  // In slices, reading the stop signal between two, as emit_matches does.
  constexpr std::size_t kSlice = 4096;
  // Folded, the tuples are read from the input rows, the matches and the reader, which all
  // stay until the caller drops them, so that every tuple can be written again, kept, should
  // the fold be given up.
  if (into.may_fold()) {
    into.start_folding();
    std::vector<const Value*> cells(sources.size());
    std::vector<Value> made(sources.size());  // the values no one holds
    for (std::size_t begin = 0; begin < matches.size(); begin += kSlice) {
      if (stop.stop_requested()) return std::unexpected(QueryError::stopped());
      const std::size_t end = std::min(matches.size(), begin + kSlice);
      for (std::size_t i = begin; i < end; ++i) {
        prefetch_for(i);
        const Match& m = matches[i];
        const Row& row = rows[m.row];
        for (std::size_t c = 0; c < sources.size(); ++c) {
          const CellSource& s = sources[c];
          cells[c] = s.from_row ? &row.values()[s.at] : bound_ref(m, s.pos, reader, made[c]);
        }
        into.fold(cells.data());
        if (!into.folding()) {
          return project_matches(matches, binders, reader, rows, true, into, stop);
        }
      }
    }
    return QueryResult<void>{};
  }
  into.reserve(matches.size());
  for (std::size_t begin = 0; begin < matches.size(); begin += kSlice) {
    if (stop.stop_requested()) return std::unexpected(QueryError::stopped());
    const std::size_t end = std::min(matches.size(), begin + kSlice);
    for (std::size_t i = begin; i < end; ++i) {
      prefetch_for(i);
      const Match& m = matches[i];
      Row& row = rows[m.row];
      // The input row's values are copied for each of its matches but the last, which takes
      // them and frees the row.
      const bool last = i + 1 == matches.size() || matches[i + 1].row != m.row;
      for (const CellSource& s : sources) {
        if (!s.from_row) {
          into.push(bound_value(m, s.pos, reader));
        } else if (last && s.take) {
          into.push(row.take(s.at));
        } else {
          into.push(row.values()[s.at]);
        }
      }
      into.end_tuple();
      if (last) row.clear();
    }
  }
  return QueryResult<void>{};
}

std::optional<PatternOrder> order_of_matches(const std::vector<Match>& matches,
                                             const std::vector<Binder>& binders,
                                             const KeyReader& reader) {
  PatternOrder made{};
  made.one_each = std::adjacent_find(matches.begin(), matches.end(),
                                     [](const Match& x, const Match& y) {
                                       return x.row == y.row;
                                     }) == matches.end();
  // emit_matches finds the order only of rows made anew, when some row had more matches.
  if (made.one_each) return made;
  // Two rows extending one input row bind the same variables, and the same values to those the
  // input row binds: they first differ, if at all, in what the matches bind, taken in variable
  // order.
  const Binder& b = binders[matches.front().binder];
  std::array<FreeVar, 5> by_var{};
  std::size_t n = 0;
  for (std::size_t j = 0; j < b.n_free; ++j) {
    if (b.frees[j].first >= 0) continue;
    // Kept in variable order as they come (at most five).
    std::size_t at = n++;
    for (; at > 0 && by_var[at - 1].var > b.frees[j].var; --at) by_var[at] = by_var[at - 1];
    by_var[at] = b.frees[j];
  }
  const auto less = [&](const Match& x, const Match& y) {
    for (std::size_t j = 0; j < n; ++j) {
      const auto pos = static_cast<Position>(by_var[j].pos);
      const std::strong_ordering c =
          pos == Position::E ? x.entity <=> y.entity
                             : bound_value(x, pos, reader) <=> bound_value(y, pos, reader);
      if (c != 0) return c < 0;
    }
    return false;
  };
  made.ascending = true;
  for (std::size_t i = 1; i < matches.size() && made.ascending; ++i) {
    if (matches[i].row != matches[i - 1].row) return std::nullopt;
    made.ascending = less(matches[i - 1], matches[i]);
  }
  return made;
}

QueryResult<void> project_deferred(const std::vector<Match>& matches,
                                   const std::vector<Binder>& binders, const KeyReader& reader,
                                   const DeferredRows::State& before, TupleWriter& into,
                                   const std::stop_token& stop) {
  if (matches.empty()) return {};
  // Where a cell comes from: the deferred row's input row, what its match bound, or what the
  // match of this pattern binds. Every tuple takes each column from the same place.
  enum class From : std::uint8_t { Input, Earlier, Own };
  struct Source {
    From from = From::Input;
    std::size_t at = 0;
    Position pos = Position::E;
  };
  const auto first_of = [](const Binder& b, VarId var) -> std::optional<Position> {
    for (std::size_t j = 0; j < b.n_free; ++j) {
      if (b.frees[j].first < 0 && b.frees[j].var == var) {
        return static_cast<Position>(b.frees[j].pos);
      }
    }
    return std::nullopt;
  };
  const Match& first_earlier = before.matches[matches.front().row];
  const Binder& earlier_binder = before.binders[first_earlier.binder];
  const Binder& own_binder = binders[matches.front().binder];
  const std::span<const VarId> input_vars = before.inputs[first_earlier.row].vars();
  std::vector<Source> sources(into.width());
  for (std::size_t i = 0; i < into.width(); ++i) {
    const std::optional<VarId> var = into.column_var(i);
    bool found = false;
    if (var) {
      const auto it = std::lower_bound(input_vars.begin(), input_vars.end(), *var);
      if (it != input_vars.end() && *it == *var) {
        sources[i] = Source{From::Input, static_cast<std::size_t>(it - input_vars.begin())};
        found = true;
      } else if (const std::optional<Position> pos = first_of(earlier_binder, *var)) {
        sources[i] = Source{From::Earlier, 0, *pos};
        found = true;
      } else if (const std::optional<Position> own = first_of(own_binder, *var)) {
        sources[i] = Source{From::Own, 0, *own};
        found = true;
      }
    }
    if (!found) return std::unexpected(into.unbound(i));
  }

  const MatchPrefetch prefetch_own(matches, binders);
  const MatchPrefetch prefetch_earlier(before.matches, before.binders);
  constexpr std::size_t kSlice = 4096;
  // Every value written is copied from the matches, the readers or the input rows, which stay:
  // the tuples can be folded from where they are, and written again if the fold is given up.
  if (into.may_fold()) {
    into.start_folding();
    std::vector<const Value*> cells(sources.size());
    std::vector<Value> made(sources.size());  // the values no one holds
    for (std::size_t begin = 0; begin < matches.size(); begin += kSlice) {
      if (stop.stop_requested()) return std::unexpected(QueryError::stopped());
      const std::size_t end = std::min(matches.size(), begin + kSlice);
      for (std::size_t i = begin; i < end; ++i) {
        prefetch_own(i);
        const Match& m = matches[i];
        if (i == 0 || matches[i - 1].row != m.row) prefetch_earlier(m.row);
        const Match& earlier = before.matches[m.row];
        for (std::size_t c = 0; c < sources.size(); ++c) {
          const Source& s = sources[c];
          switch (s.from) {
            case From::Input:
              cells[c] = &before.inputs[earlier.row].values()[s.at];
              break;
            case From::Earlier:
              cells[c] = bound_ref(earlier, s.pos, before.reader, made[c]);
              break;
            case From::Own:
              cells[c] = bound_ref(m, s.pos, reader, made[c]);
              break;
          }
        }
        into.fold(cells.data());
        // Given up: every tuple is written again, kept.
        if (!into.folding()) return project_deferred(matches, binders, reader, before, into, stop);
      }
    }
    return {};
  }
  into.reserve(matches.size());
  for (std::size_t begin = 0; begin < matches.size(); begin += kSlice) {
    if (stop.stop_requested()) return std::unexpected(QueryError::stopped());
    const std::size_t end = std::min(matches.size(), begin + kSlice);
    for (std::size_t i = begin; i < end; ++i) {
      prefetch_own(i);
      const Match& m = matches[i];
      if (i == 0 || matches[i - 1].row != m.row) prefetch_earlier(m.row);
      const Match& earlier = before.matches[m.row];
      const Row& input = before.inputs[earlier.row];
      for (const Source& s : sources) {
        switch (s.from) {
          case From::Input:
            into.push(input.values()[s.at]);
            break;
          case From::Earlier:
            into.push(bound_value(earlier, s.pos, before.reader));
            break;
          case From::Own:
            into.push(bound_value(m, s.pos, reader));
            break;
        }
      }
      into.end_tuple();
    }
  }
  return {};
}

}  // namespace velsar::query::patterns

namespace velsar::query {

DeferredRows::DeferredRows() = default;
DeferredRows::DeferredRows(std::unique_ptr<State> state) : state_(std::move(state)) {}
DeferredRows::~DeferredRows() = default;
DeferredRows::DeferredRows(DeferredRows&&) noexcept = default;
DeferredRows& DeferredRows::operator=(DeferredRows&&) noexcept = default;

std::size_t DeferredRows::size() const { return state_ ? state_->matches.size() : 0; }

RowList DeferredRows::make() {
  const std::unique_ptr<State> state = std::move(state_);
  PatternOrder made;
  // Never stopped: every row is made; the clause after reads the run's stop signal.
  return patterns::emit_matches(state->matches, state->binders, state->reader, state->inputs,
                                nullptr, std::stop_token(), made);
}

}  // namespace velsar::query
