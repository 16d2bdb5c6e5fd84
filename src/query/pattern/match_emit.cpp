#include "query/pattern/match_emit.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "query/functions/function_clause.hpp"

namespace velsar::query::patterns {

namespace {

// The values that keys hold, read for the rows; texts and bytes met shortly before are read
// from a small table by their encoding instead of being decoded again. Decoding one allocates a
// new block and checks its bytes; the few values that repeat down a column (names, categories)
// then cost one decoding each, and their rows share the block.
class KeyValues {
 public:
  // fixed_value_at(key, at), the same value.
  std::optional<Value> at(std::string_view key, std::size_t at) {
    if (!value_in_key(key, at)) return std::nullopt;
    const auto tag = static_cast<std::uint8_t>(key[at]);
    if (tag != core::kTagStr && tag != core::kTagBytes) return fixed_value_at(key, at);
    const std::string_view encoding = key.substr(at);
    if (!slots_) slots_ = std::make_unique<std::array<Slot, kSlots>>();
    Slot& slot = (*slots_)[std::hash<std::string_view>{}(encoding) % kSlots];
    if (slot.value && slot.encoding == encoding) return slot.value;
    std::optional<Value> v = fixed_value_at(key, at);
    if (v) {
      slot.encoding.assign(encoding);
      slot.value = v;
    }
    return v;
  }

 private:
  static constexpr std::size_t kSlots = 64;
  struct Slot {
    std::string encoding;        // what follows the value's offset in the key
    std::optional<Value> value;  // its value; none while the slot is empty
  };
  std::unique_ptr<std::array<Slot, kSlots>> slots_;  // made at the first text
};

}  // namespace

// The output rows of `matches`, which come grouped by row: each is its input row (taken from
// `rows`) extended by the bindings of its datom. The datoms (and the texts they hold) are
// separate heap objects: they are asked for ahead of their use, kPrefetchDistance matches ahead
// for the first of the loads.
RowList emit_matches(const std::vector<Match>& matches, const std::vector<Binder>& binders,
                     RowList& rows, RowTest* filter, const std::stop_token& stop,
                     PatternOrder& made) {
  // Three loads in a chain: the datom's slot in the leaf, the datom, the text it holds. The
  // datom is needed unless the key holds all a match binds; the text, when the value is bound
  // and the key does not hold it.
  constexpr std::size_t kFar = kPrefetchDistance, kMid = kFar / 2, kNear = kFar / 4;
  auto value_elsewhere = [&](const Match& m) {
    const Binder& b = binders[m.binder];
    return b.reads_datom && b.binds_value && !value_in_key(m.key, b.shape.value_at());
  };
  auto prefetch_for = [&](std::size_t i) {
    if (i + kFar < matches.size()) {
      // The key, read for every match (and below, to tell where its value is); the scan last
      // read it long ago.
      const std::string_view key = matches[i + kFar].key;
      __builtin_prefetch(key.data());
      __builtin_prefetch(key.data() + key.size() - 1);
      if (binders[matches[i + kFar].binder].reads_datom) {
        __builtin_prefetch(matches[i + kFar].datom);
      }
    }
    if (i + kMid < matches.size() && (binders[matches[i + kMid].binder].datom_always ||
                                      value_elsewhere(matches[i + kMid]))) {
      __builtin_prefetch(matches[i + kMid].datom->get());
    }
    if (i + kNear < matches.size() && value_elsewhere(matches[i + kNear])) {
      const Value& v = (*matches[i + kNear].datom)->v;
      // For writing: copying the value counts one more reference.
      if (v.is(ValueType::Str) || v.is(ValueType::Bytes)) __builtin_prefetch(v.shared().block(), 1);
    }
  };
  KeyValues key_values;
  auto extend = [&](Row& r, const Match& m) {
    const Binder& b = binders[m.binder];
    for (std::size_t j = 0; j < b.n_free; ++j) {
      const FreeVar& f = b.frees[j];
      if (f.first >= 0) continue;
      switch (static_cast<Position>(f.pos)) {
        case Position::E:
          r.bind(f.var, Value::of_ref(b.shape.entity(m.key)));
          break;
        case Position::A:
          r.bind(f.var, Value::of_ref(b.shape.attribute(m.key)));
          break;
        case Position::V: {
          std::optional<Value> v = key_values.at(m.key, b.shape.value_at());
          r.bind(f.var, v ? std::move(*v) : (*m.datom)->v);
          break;
        }
        case Position::Tx:
          r.bind(f.var, Value::of_ref((*m.datom)->tx));
          break;
        case Position::Added:
          r.bind(f.var, Value::of_bool((*m.datom)->added));
          break;
      }
    }
  };

  const bool one_each = std::adjacent_find(matches.begin(), matches.end(),
                                           [](const Match& x, const Match& y) {
                                             return x.row == y.row;
                                           }) == matches.end();
  made = PatternOrder{.one_each = one_each, .ascending = false};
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
  out.reserve(matches.size());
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

}  // namespace velsar::query::patterns
