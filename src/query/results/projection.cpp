#include "query/results/projection.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <utility>

#include "query/eval/large_buffer.hpp"
#include "query/values/value_hash.hpp"

namespace velsar::query {

using core::Value;

// Numbers the distinct key values of tuples as they come: an open-addressing table of group
// numbers by the hash of the tuple's key columns. Tuples are compared with each group's first
// tuple, so a tuple's values are read while they are at hand. With one key column, the groups of
// the values met shortly before are first looked for by the values' identity (a text's block,
// a number's word), which a column mostly repeating a few values finds without a probe.
class Grouper {
 public:
  explicit Grouper(std::span<const std::size_t> key_columns) : keys_(key_columns) {}

  // The group of the tuple at `offset` (a new group when no earlier tuple is equal over the key
  // columns), recorded in `t.group`.
  // REQUIRES: the tuples before it were added in order.
  void add(Tuples& t, std::size_t offset) { t.group.push_back(group_of(t, offset)); }

  // The group of the tuple at `offset`: that of the first earlier tuple equal to it over the key
  // columns, else a new group, whose first tuple it is (recorded in `t.group_first`).
  // REQUIRES: the first tuples of the groups found so far are where t.group_first says.
  std::size_t group_of(Tuples& t, std::size_t offset) {
    return group_of(t, [&](std::size_t c) -> const Value& { return t.at(offset, c); }, offset);
  }

  // group_of for a tuple whose cell in column c is cell_of(c), wherever it is, and which is to
  // be at `offset` should it start a group.
  template <class CellOf>
  std::size_t group_of(Tuples& t, CellOf&& cell_of, std::size_t offset) {
    if (keys_.size() != 1) return probe(t, cell_of, offset);
    // One key column: its value's group may be among those met shortly before.
    const Value& v = cell_of(keys_.front());
    std::uint64_t id = 0;
    if (!identity(v, id)) return probe(t, cell_of, offset);
    Recent& recent = recent_[static_cast<std::size_t>((id * 0x9e3779b97f4a7c15ull) >> 58)];
    if (recent.group != 0 && recent.id == id && recent.type == v.type()) return recent.group - 1;
    const std::size_t g = probe(t, cell_of, offset);
    recent = Recent{.id = id, .group = g + 1, .type = v.type()};
    return g;
  }

 private:
  // What stands for a value among the recent groups: the block of a text or bytes (which no
  // other value holds while the tuples, or whoever the caller says, hold that one), or the
  // payload word of a one-word variant; false for a Uuid or an empty text, which are looked
  // up as usual. Two values of one variant with the same identity are equal (same_value).
  static bool identity(const Value& v, std::uint64_t& id) {
    switch (v.type()) {
      case core::ValueType::Str:
      case core::ValueType::Bytes:
        id = reinterpret_cast<std::uintptr_t>(v.shared().block());
        return id != 0;
      case core::ValueType::Uuid:
        return false;
      default:  // one payload word
        id = v.as_ref();
        return true;
    }
  }

  // The group of the tuple whose cell in column c is cell_of(c), from the table.
  template <class CellOf>
  std::size_t probe(Tuples& t, CellOf&& cell_of, std::size_t offset) {
    std::uint64_t h = 0;
    for (std::size_t c : keys_) h = (h ^ hash_of(cell_of(c))) * 0x100000001b3ull;
    if ((t.group_first.size() + 1) * 2 > slots_.size()) grow(t);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t s = static_cast<std::size_t>(h >> 7) & mask;; s = (s + 1) & mask) {
      const std::size_t g = slots_[s];
      if (g == 0) {
        slots_[s] = t.group_first.size() + 1;
        hashes_.push_back(h);
        t.group_first.push_back(offset);
        return t.group_first.size() - 1;
      }
      if (hashes_[g - 1] == h && same_key(t, t.group_first[g - 1], cell_of)) return g - 1;
    }
  }

  // hash_value(v), with the hashes of texts and bytes remembered by their shared block: a key
  // column mostly repeats a few texts whose rows share their blocks. A block stays what it is
  // while the tuples hold it, which is the whole projection.
  std::uint64_t hash_of(const Value& v) {
    if (!v.is(core::ValueType::Str) && !v.is(core::ValueType::Bytes)) return hash_value(v);
    const void* block = v.shared().block();
    BlockHash& known = block_hashes_[(reinterpret_cast<std::uintptr_t>(block) >> 4) %
                                     block_hashes_.size()];
    if (known.block != block || block == nullptr) {
      known.block = block;
      known.hash = hash_value(v);
    }
    return known.hash;
  }
  template <class CellOf>
  bool same_key(const Tuples& t, std::size_t a, CellOf&& cell_of) const {
    for (std::size_t c : keys_) {
      if (!same_value(t.at(a, c), cell_of(c))) return false;
    }
    return true;
  }
  // Value equality, in line.
  static bool same_value(const Value& a, const Value& b) {
    if (a.type() != b.type()) return false;
    switch (a.type()) {
      case core::ValueType::Str:
      case core::ValueType::Bytes:
        return a.shared() == b.shared();
      case core::ValueType::Uuid:
        return a.as_uuid() == b.as_uuid();
      default:  // one payload word
        return a.as_ref() == b.as_ref();
    }
  }
  void grow(const Tuples& t) {
    std::vector<std::size_t> slots(std::max<std::size_t>(16, slots_.size() * 2), 0);
    const std::size_t mask = slots.size() - 1;
    for (std::size_t g = 0; g < t.group_first.size(); ++g) {
      std::size_t s = static_cast<std::size_t>(hashes_[g] >> 7) & mask;
      while (slots[s] != 0) s = (s + 1) & mask;
      slots[s] = g + 1;
    }
    slots_ = std::move(slots);
  }

  struct BlockHash {
    const void* block = nullptr;
    std::uint64_t hash = 0;
  };

  // A group met shortly before, by the identity of its single key value.
  struct Recent {
    std::uint64_t id = 0;
    std::size_t group = 0;  // group number + 1, or 0 while unused
    core::ValueType type = core::ValueType::Bool;
  };

  std::span<const std::size_t> keys_;
  std::array<BlockHash, 64> block_hashes_{};
  std::array<Recent, 64> recent_{};  // by a hash of the identity
  std::vector<std::size_t> slots_;     // group number + 1, or 0 for a free slot
  std::vector<std::uint64_t> hashes_;  // by group number
};

namespace {

// Rows hold their texts and bytes in separate heap blocks; a pass that reads or releases them
// row by row asks for the blocks of the row kAheadRows further on first.
constexpr std::size_t kAheadRows = 16;

void prefetch_shared(const RowList& rows, std::size_t i) {
  if (i >= rows.size()) return;
  for (const Value& v : rows[i].values()) {
    if (v.is(core::ValueType::Str) || v.is(core::ValueType::Bytes)) {
      __builtin_prefetch(v.shared().block(), 1);  // releasing one writes its count
    }
  }
}

// Divides exact multiples of a tuple width by the width: a shift and a multiplication by the
// inverse of the width's odd part modulo 2^64, since a division per tuple is slow.
class ExactDivider {
 public:
  // REQUIRES: d > 0.
  explicit ExactDivider(std::size_t d)
      : shift_(static_cast<unsigned>(std::countr_zero(d))), inverse_(d >> shift_) {
    // Newton's iteration doubles the correct low bits: 3 (an odd number is its own inverse
    // modulo 8), then 6, 12, 24, 48, 96.
    const std::uint64_t odd = inverse_;
    for (int i = 0; i < 5; ++i) inverse_ *= 2 - odd * inverse_;
  }
  // x / d. REQUIRES: x is a multiple of d.
  std::size_t operator()(std::size_t x) const { return (x >> shift_) * inverse_; }

 private:
  unsigned shift_;
  std::uint64_t inverse_;
};

}  // namespace

TupleWriter::TupleWriter(const std::vector<std::string>& names, const VarTable& vars,
                         std::vector<std::size_t> key_columns,
                         const std::vector<const FindElem*>* elems)
    : names_(names), key_columns_(std::move(key_columns)) {
  t_.width = names_.size();
  ids_.reserve(names_.size());
  for (const auto& n : names_) ids_.push_back(vars.find(n));
  takes_.assign(names_.size(), true);
  for (std::size_t i = 0; i < ids_.size(); ++i) {
    takes_[i] = std::find(ids_.begin() + static_cast<std::ptrdiff_t>(i) + 1, ids_.end(),
                          ids_[i]) == ids_.end();
  }
  if (!key_columns_.empty()) grouper_ = std::make_unique<Grouper>(key_columns_);
  if (elems == nullptr) return;
  // Folding needs an aggregate, and every aggregate read by its tuples' number or a fold.
  FoldPlan plan;
  bool lead_found = false, aggregated = false;
  for (std::size_t i = 0; i < names_.size(); ++i) {
    const bool key = std::find(key_columns_.begin(), key_columns_.end(), i) != key_columns_.end();
    if (!key && !lead_found) {
      plan.lead = i;
      lead_found = true;
    }
    if (i >= elems->size() || (*elems)[i]->kind() != FindElem::Kind::Aggregate) continue;
    aggregated = true;
    const auto& agg = std::get<FindElem::Aggregate>((*elems)[i]->v);
    if (apply_to_size(agg.name, agg.count, 0)) continue;
    std::optional<AggregateFold> fold = AggregateFold::of(agg.name, agg.count);
    if (!fold) return;
    plan.folds.emplace_back(i, *fold);
  }
  if (aggregated && lead_found) fold_plan_ = std::move(plan);
}

TupleWriter::~TupleWriter() = default;

void TupleWriter::start_folding() {
  folding_ = true;
  for (const auto& [column, fold] : fold_plan_->folds) totals_.columns.push_back(column);
}

void TupleWriter::give_up_folding() {
  fold_plan_.reset();
  restart();
}

void TupleWriter::restart() {
  folding_ = false;
  t_ = Tuples{};
  t_.width = names_.size();
  tuples_ = 0;
  if (grouper_) grouper_ = std::make_unique<Grouper>(key_columns_);
  last_lead_ = {};
  totals_ = {};
}

std::optional<std::size_t> TupleWriter::fold(const Value* const* cells) {
  // Only the groups' first tuples are kept, so group g's is at g * width.
  const std::size_t g =
      grouper_ ? grouper_->group_of(
                     t_, [cells](std::size_t c) -> const Value& { return *cells[c]; },
                     t_.cells.size())
               : 0;
  if (!fold_into(g, cells)) return std::nullopt;
  return g;
}

bool TupleWriter::fold_into(std::size_t g, const Value* const* cells) {
  const bool fresh = g == totals_.sizes.size();
  const Value& lead = *cells[fold_plan_->lead];
  if (tuples_ == 0) lead_type_ = lead.type();
  // As aggregate_rows checks before taking its in-order path.
  if (!radix::key_is_exact(lead_type_) || lead.type() != lead_type_ ||
      tuples_ >= std::numeric_limits<std::uint32_t>::max()) {
    give_up_folding();
    return false;
  }
  const std::uint64_t key = radix::leading_key(lead);
  const std::size_t n_folds = fold_plan_->folds.size();
  if (fresh) {
    if (!grouper_) t_.group_first.push_back(t_.cells.size());
    for (std::size_t i = 0; i < t_.width; ++i) t_.cells.push_back(*cells[i]);
    last_lead_.push_back(key);
    totals_.sizes.push_back(0);
    for (const auto& [column, fold] : fold_plan_->folds) totals_.folds.push_back(fold);
  } else if (!(last_lead_[g] < key)) {
    give_up_folding();
    return false;
  }
  last_lead_[g] = key;
  ++totals_.sizes[g];
  AggregateFold* folds = totals_.folds.data() + g * n_folds;
  for (std::size_t j = 0; j < n_folds; ++j) folds[j].add(*cells[fold_plan_->folds[j].first]);
  ++tuples_;
  return true;
}

QueryError TupleWriter::unbound(std::size_t i) const { return QueryError::unbound(names_[i]); }

void TupleWriter::reserve(std::size_t tuples) {
  if (t_.cells.empty() && !folding_) {
    reserve_large(t_.cells, tuples * t_.width);
    if (grouper_) reserve_large(t_.group, tuples);
  }
}

void TupleWriter::end_tuple() {
  if (grouper_) grouper_->add(t_, tuples_ * t_.width);
  ++tuples_;
}

QueryResult<void> TupleWriter::add_rows(RowList& rows) {
  if (rows.empty()) return {};
  // Where each name sat in the last row: rows mostly share one layout.
  std::vector<std::size_t> at(width(), 0);
  reserve(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    Row& row = rows[r];
    const auto vars = row.vars();
    prefetch_shared(rows, r + kAheadRows);
    for (std::size_t i = 0; i < ids_.size(); ++i) {
      bool found = false;
      if (ids_[i]) {
        if (at[i] < vars.size() && vars[at[i]] == *ids_[i]) {
          found = true;
        } else {
          const auto it = std::lower_bound(vars.begin(), vars.end(), *ids_[i]);
          if (it != vars.end() && *it == *ids_[i]) {
            found = true;
            at[i] = static_cast<std::size_t>(it - vars.begin());
          }
        }
      }
      if (!found) return std::unexpected(unbound(i));
      // Taking the value spares counting one more reference to a text now and one less when
      // the row is released.
      if (takes_[i]) {
        push(row.take(at[i]));
      } else {
        push(row.values()[at[i]]);
      }
    }
    row.clear();  // while it is at hand
    end_tuple();
  }
  rows.clear();
  return {};
}

Tuples TupleWriter::finish(std::optional<GroupTotals>& totals) {
  totals.reset();
  if (folding_) {
    t_.order = t_.group_first;
    totals = std::move(totals_);
    return std::move(t_);
  }
  reserve_large(t_.order, tuples_);
  t_.order.resize(tuples_);
  for (std::size_t i = 0; i < tuples_; ++i) t_.order[i] = i * t_.width;
  return std::move(t_);
}

bool converts_in_order(const Tuples& t, const std::vector<const FindElem*>& elems) {
  if (t.order.empty()) return true;
  for (std::size_t i = 0; i < elems.size(); ++i) {
    if (elems[i]->kind() != FindElem::Kind::Var) return false;
    const core::ValueType type = t.at(t.order.front(), i).type();
    switch (type) {
      case core::ValueType::Long:
      case core::ValueType::Bool:
      case core::ValueType::Str:
      case core::ValueType::Instant:
      case core::ValueType::Ref:
        break;
      default:
        return false;
    }
    for (std::size_t offset : t.order) {
      const Value& v = t.at(offset, i);
      if (v.type() != type) return false;
      if (type == core::ValueType::Ref && v.as_ref() > static_cast<std::uint64_t>(INT64_MAX)) {
        return false;
      }
    }
  }
  return true;
}

void plain_rows(Tuples& t) {
  std::vector<std::size_t> all(t.width);
  std::iota(all.begin(), all.end(), std::size_t{0});
  sort_unique(t, t.order, all);
}

QueryResult<std::vector<CellRow>> aggregate_rows(const Tuples& t, const GroupTotals* totals,
                                                 const std::vector<const FindElem*>& elems) {
  std::vector<std::size_t> keys;  // the key columns
  std::vector<std::size_t> rest;  // every other column, aggregates and :with
  for (std::size_t i = 0; i < t.width; ++i) {
    const bool key = i < elems.size() && elems[i]->kind() != FindElem::Kind::Aggregate;
    (key ? keys : rest).push_back(i);
  }
  const std::size_t n = t.order.size();
  if (n == 0) return std::vector<CellRow>{};
  // Without key columns every tuple is in group 0.
  const auto group_of = [&](std::size_t tuple) { return keys.empty() ? 0 : t.group[tuple]; };
  const ExactDivider tuple_of(t.width);

  // The groups' first tuples in ascending key order (the keys are distinct, so sorting them
  // drops none).
  std::vector<std::size_t> firsts = keys.empty() ? std::vector<std::size_t>{t.order.front()}
                                                 : t.group_first;
  sort_unique(t, firsts, keys);

  std::vector<CellRow> out;
  out.reserve(firsts.size());
  // The row of one group: `first` is the offset of its first tuple in set order, `size` the
  // number of its tuples, and `result_of(i, agg)` the result of aggregate column i.
  const auto add_group = [&](std::size_t first, std::size_t size,
                             auto&& result_of) -> QueryResult<void> {
    CellRow row(elems.size());
    for (std::size_t i = 0; i < elems.size(); ++i) {
      if (elems[i]->kind() != FindElem::Kind::Aggregate) {
        row[i].plain = &t.cells[first + i];
        continue;
      }
      const auto& agg = std::get<FindElem::Aggregate>(elems[i]->v);
      if (auto sized = apply_to_size(agg.name, agg.count, size)) {
        row[i].aggregate = std::move(*sized);  // no value read
        continue;
      }
      auto result = result_of(i, agg);
      if (!result) return std::unexpected(std::move(result.error()));
      row[i].aggregate = std::move(*result);
    }
    out.push_back(std::move(row));
    return {};
  };
  if (totals != nullptr) {
    // Folded: t holds group g's first tuple at g * width, and nothing else.
    const std::size_t n_folds = totals->columns.size();
    for (std::size_t first : firsts) {
      const std::size_t g = first / t.width;
      auto added = add_group(first, totals->sizes[g],
                             [&](std::size_t i, const FindElem::Aggregate&) {
        const auto j = static_cast<std::size_t>(
            std::find(totals->columns.begin(), totals->columns.end(), i) -
            totals->columns.begin());
        return totals->folds[g * n_folds + j].result();
      });
      if (!added) return std::unexpected(std::move(added.error()));
    }
    return out;
  }

  // The rank of each group in ascending key order.
  std::vector<std::size_t> rank(firsts.size());
  for (std::size_t r = 0; r < firsts.size(); ++r) rank[group_of(tuple_of(firsts[r]))] = r;
  const auto rank_of = [&](std::size_t tuple) { return rank[group_of(tuple)]; };

  // What each column's aggregate needs of the values: nothing but their number (count, or not
  // an aggregate column), a fold fed them one by one, or all of them at once.
  enum class Reads : std::uint8_t { Nothing, Fold, All };
  std::vector<Reads> reads(elems.size(), Reads::Nothing);
  std::vector<std::size_t> folded;  // the columns read by a fold
  for (std::size_t i = 0; i < elems.size(); ++i) {
    if (elems[i]->kind() != FindElem::Kind::Aggregate) continue;
    const auto& agg = std::get<FindElem::Aggregate>(elems[i]->v);
    if (apply_to_size(agg.name, agg.count, 0)) continue;
    reads[i] = AggregateFold::of(agg.name, agg.count) ? Reads::Fold : Reads::All;
    if (reads[i] == Reads::Fold) folded.push_back(i);
  }

  const std::size_t lead = rest.front();  // an aggregate column, at least
  const core::ValueType lead_type = t.at(t.order.front(), lead).type();
  // Whether the exact keys of the lead column strictly ascend in tuple order within every
  // group, as they do when the rows came from a scan in that column's order: the tuples of a
  // group then differ in that column, so none is dropped, and tuple order is their set order.
  // Checked before any sort key is made: then none needs to be, and the tuples are ordered by
  // the rank of their group alone.
  bool ascending = n <= std::numeric_limits<std::uint32_t>::max() && radix::key_is_exact(lead_type);
  // The same pass counts the tuples of each rank, at entry rank + 1, for the counting sort below,
  // and feeds each folded column's values to its rank's fold (folds[column][rank]): in tuple
  // order, which is set order within a group when the check holds.
  std::vector<std::size_t> starts;
  std::vector<std::vector<AggregateFold>> folds(elems.size());
  if (ascending) {
    std::vector<std::uint64_t> last_key(firsts.size());
    std::vector<bool> seen(firsts.size());
    starts.assign(firsts.size() + 1, 0);
    for (std::size_t i : folded) {
      const auto& agg = std::get<FindElem::Aggregate>(elems[i]->v);
      folds[i].assign(firsts.size(), *AggregateFold::of(agg.name, agg.count));
    }
    for (std::size_t k = 0; k < n && ascending; ++k) {
      const Value& v = t.at(t.order[k], lead);
      if (v.type() != lead_type) {
        ascending = false;
        break;
      }
      const std::uint64_t key = radix::leading_key(v);
      const std::size_t g = rank_of(k);
      ascending = !seen[g] || last_key[g] < key;
      seen[g] = true;
      last_key[g] = key;
      ++starts[g + 1];
      for (std::size_t i : folded) folds[i][g].add(t.at(t.order[k], i));
    }
  }
  if (ascending) {
    // A stable counting sort by rank: the tuples of rank r take places [starts[r],
    // starts[r + 1]), and the first of them is the group's first tuple, firsts[r]. Only the
    // values the aggregates read all at once are placed so, each column in one pass in tuple
    // order, instead of being gathered member by member from places all over the tuples.
    for (std::size_t r = 1; r < starts.size(); ++r) starts[r] += starts[r - 1];
    std::vector<std::vector<Value>> placed(elems.size());
    std::vector<std::size_t> next;
    for (std::size_t i = 0; i < elems.size(); ++i) {
      if (reads[i] != Reads::All) continue;
      next.assign(starts.begin(), starts.end() - 1);
      reserve_large(placed[i], n);
      placed[i].resize(n);
      for (std::size_t k = 0; k < n; ++k) placed[i][next[rank_of(k)]++] = t.at(t.order[k], i);
    }
    for (std::size_t r = 0; r < firsts.size(); ++r) {
      const std::size_t begin = starts[r];
      const std::size_t size = starts[r + 1] - begin;
      auto added = add_group(firsts[r], size, [&](std::size_t i, const FindElem::Aggregate& agg) {
        if (reads[i] == Reads::Fold) return folds[i][r].result();
        return apply(agg.name, agg.count,
                     std::span<const Value>(placed[i]).subspan(begin, size));
      });
      if (!added) return std::unexpected(std::move(added.error()));
    }
    return out;
  }

  // All the tuples sorted by (rank, the other columns) and de-duplicated. Column 0 of the sort
  // stands for the rank, which the keys decide exactly: it is never read.
  std::vector<std::size_t> sorted = t.order;
  std::vector<std::size_t> columns{std::numeric_limits<std::size_t>::max()};
  columns.insert(columns.end(), rest.begin(), rest.end());
  if (n <= std::numeric_limits<std::uint32_t>::max()) {
    // Keys: the rank, then the lead column's key when all tuples have one variant there.
    std::size_t slots = 2;
    std::vector<radix::KeyedRecord> recs(n);
    radix::VaryingBits bits[2];
    for (std::size_t k = 0; k < n; ++k) {
      radix::KeyedRecord& r = recs[k];
      r.index = static_cast<std::uint32_t>(k);
      r.key[0] = rank_of(k);
      bits[0].add(r.key[0]);
      r.key[1] = 0;
      if (slots == 2) {
        const Value& v = t.at(t.order[k], lead);
        if (v.type() != lead_type) {
          slots = 1;
        } else {
          r.key[1] = radix::leading_key(v);
          bits[1].add(r.key[1]);
        }
      }
    }
    const std::size_t known = slots == 2 && radix::key_is_exact(lead_type) ? 2 : 1;
    const std::uint64_t varying[2] = {bits[0].bits(), slots == 2 ? bits[1].bits() : 0};
    sort_records(t, sorted, recs, slots, known, varying, columns, 0);
  } else {
    const std::span<const std::size_t> others(rest);
    const auto compare = [&](std::size_t a, std::size_t b) {
      const std::size_t ra = rank[group_of(tuple_of(a))];
      const std::size_t rb = rank[group_of(tuple_of(b))];
      return ra != rb ? ra <=> rb : compare_columns(t, a, b, others);
    };
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&](std::size_t a, std::size_t b) { return compare(a, b) < 0; });
    sorted.erase(std::unique(sorted.begin(), sorted.end(),
                             [&](std::size_t a, std::size_t b) { return compare(a, b) == 0; }),
                 sorted.end());
  }

  std::vector<Value> column;
  for (std::size_t begin = 0; begin < sorted.size();) {
    const std::size_t g = group_of(tuple_of(sorted[begin]));
    std::size_t end = begin + 1;
    while (end < sorted.size() && group_of(tuple_of(sorted[end])) == g) ++end;
    const std::span<const std::size_t> members(sorted.data() + begin, end - begin);
    begin = end;
    auto added = add_group(members.front(), members.size(),
                           [&](std::size_t i, const FindElem::Aggregate& agg) {
      // A sort leaves the members in no order of memory: each value is asked for kAheadRows
      // members ahead of its use.
      const std::size_t m = members.size();
      const auto prefetch = [&](std::size_t k) {
        if (k + kAheadRows < m) __builtin_prefetch(&t.cells[members[k + kAheadRows] + i]);
      };
      if (reads[i] == Reads::Fold) {
        AggregateFold fold = *AggregateFold::of(agg.name, agg.count);
        for (std::size_t k = 0; k < m && !fold.failed(); ++k) {
          prefetch(k);
          fold.add(t.at(members[k], i));
        }
        return fold.result();
      }
      column.clear();
      for (std::size_t k = 0; k < m; ++k) {
        prefetch(k);
        column.push_back(t.at(members[k], i));
      }
      return apply(agg.name, agg.count, std::span<const Value>(column));
    });
    if (!added) return std::unexpected(std::move(added.error()));
  }
  return out;
}

}  // namespace velsar::query
