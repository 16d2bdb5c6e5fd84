#include "query/results/tuple_sort.hpp"

#include <algorithm>
#include <compare>
#include <cstdint>
#include <limits>

#include "query/sort/radix_sort.hpp"
#include "query/values/compare.hpp"

namespace velsar::query {

using core::Value;

// Compares the tuples at offsets a and b over `columns`, in the given order.
std::strong_ordering compare_columns(const Tuples& t, std::size_t a, std::size_t b,
                                     std::span<const std::size_t> columns) {
  for (std::size_t c : columns) {
    auto order = t.at(a, c) <=> t.at(b, c);
    if (order != 0) return order;
  }
  return std::strong_ordering::equal;
}

namespace {

// The first two of a tuple's sort columns folded into integers that order as the values do
// (variant rank, then a key for the fixed-width variants), so that a sort mostly compares these
// small records and reads the values only on ties or for Str, Bytes and Uuid (not keyed).
struct TupleKey {
  std::uint8_t type[2];
  std::uint64_t key[2];
  std::size_t offset;
};

// The general path of sort_unique: tuples of any variants.
void sort_unique_general(const Tuples& t, std::vector<std::size_t>& offsets,
                         std::span<const std::size_t> columns) {
  const std::size_t n_keyed = std::min<std::size_t>(columns.size(), 2);
  std::vector<TupleKey> keys;
  keys.reserve(offsets.size());
  for (std::size_t offset : offsets) {
    TupleKey k{{0, 0}, {0, 0}, offset};
    for (std::size_t i = 0; i < n_keyed; ++i) {
      const Value& v = t.at(offset, columns[i]);
      k.type[i] = static_cast<std::uint8_t>(v.type());
      if (!core::has_u64_order_key(v.type())) break;
      k.key[i] = core::u64_order_key(v);
    }
    keys.push_back(k);
  }
  auto compare = [&](const TupleKey& a, const TupleKey& b) {
    for (std::size_t i = 0; i < n_keyed; ++i) {
      if (a.type[i] != b.type[i]) return a.type[i] <=> b.type[i];
      if (!core::has_u64_order_key(static_cast<core::ValueType>(a.type[i]))) break;
      if (a.key[i] != b.key[i]) return a.key[i] <=> b.key[i];
      if (i + 1 == columns.size()) return std::strong_ordering::equal;
    }
    return compare_columns(t, a.offset, b.offset, columns);
  };
  std::sort(keys.begin(), keys.end(),
            [&](const TupleKey& a, const TupleKey& b) { return compare(a, b) < 0; });
  keys.erase(std::unique(keys.begin(), keys.end(),
                         [&](const TupleKey& a, const TupleKey& b) { return compare(a, b) == 0; }),
             keys.end());
  offsets.resize(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) offsets[i] = keys[i].offset;
}

// Sorts by comparing the tuples themselves, stably, and keeps the first of each run of tuples
// equal over `columns`. For short lists, where keys do not pay.
void sort_unique_compared(const Tuples& t, std::vector<std::size_t>& offsets,
                          std::span<const std::size_t> columns) {
  std::stable_sort(offsets.begin(), offsets.end(), [&](std::size_t a, std::size_t b) {
    return compare_columns(t, a, b, columns) < 0;
  });
  offsets.erase(std::unique(offsets.begin(), offsets.end(),
                            [&](std::size_t a, std::size_t b) {
                              return compare_columns(t, a, b, columns) == 0;
                            }),
                offsets.end());
}

// A run of tuples with equal keys at most this long is ordered by comparing the tuples.
constexpr std::size_t kComparedRun = 32;
// Runs are sorted column after column by nested calls; past this depth the general path sorts
// a run in one go, so the stack stays small however many columns a query has.
constexpr unsigned kMaxNesting = 16;

void sort_unique_nested(const Tuples& t, std::vector<std::size_t>& offsets,
                        std::span<const std::size_t> columns, unsigned depth);

// Replaces `offsets` by the tuples of `recs` (sorted by key) in order, settling each run of equal
// keys by the columns the keys leave open and keeping the first tuple (in input order) of each
// set of tuples equal over `columns`. The tuples of a run agree on columns [0, known); when
// known < slots, the key of column `known` is inexact: an 8-byte prefix or a Uuid's high half.
template <class Rec>
void gather_tuples(const Tuples& t, std::vector<std::size_t>& offsets, const std::vector<Rec>& recs,
                   std::size_t slots, std::size_t known, std::span<const std::size_t> columns,
                   unsigned depth) {
  const std::size_t n = recs.size();
  std::vector<std::size_t> sorted;
  sorted.reserve(n);
  std::vector<std::size_t> run;
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i + 1;
    while (j < n && radix::same_keys(recs[i], recs[j], slots)) ++j;
    if (j - i == 1 || known == columns.size()) {  // nothing left open: one tuple
      sorted.push_back(offsets[recs[i].index]);
      i = j;
      continue;
    }
    // The stable sort left the run in input order.
    run.clear();
    for (std::size_t k = i; k < j; ++k) run.push_back(offsets[recs[k].index]);
    i = j;
    std::span<const std::size_t> open = columns.subspan(known);
    if (run.size() <= kComparedRun) {
      sort_unique_compared(t, run, open);
    } else if (known < slots) {
      // Mostly a run of one value (a text repeated in many tuples): prove that with one pass,
      // then order the run by the later columns alone.
      const Value& first = t.at(run.front(), open.front());
      const bool one_value = std::all_of(run.begin() + 1, run.end(), [&](std::size_t offset) {
        return t.at(offset, open.front()) == first;
      });
      if (!one_value) {
        sort_unique_compared(t, run, open);
      } else if (open.size() == 1) {
        run.resize(1);
      } else {
        sort_unique_nested(t, run, open.subspan(1), depth + 1);
      }
    } else {
      sort_unique_nested(t, run, open, depth + 1);
    }
    sorted.insert(sorted.end(), run.begin(), run.end());
  }
  offsets = std::move(sorted);
}

}  // namespace

// Sorts `recs`, the keys of the tuples at `offsets` (record i for offsets[i]) over the first
// `slots` key slots, and replaces `offsets` by the tuples in order, settled and de-duplicated
// over `columns` as gather_tuples says. `varying` as for radix::sort_keys; on return `recs` is
// spent.
void sort_records(const Tuples& t, std::vector<std::size_t>& offsets,
                  std::vector<radix::KeyedRecord>& recs, std::size_t slots, std::size_t known,
                  const std::uint64_t varying[2], std::span<const std::size_t> columns,
                  unsigned depth) {
  if (recs.size() < radix::kRadixMinRows || !radix::keys_fit_one_word(varying)) {
    radix::sort_keys(recs, slots, varying);
    gather_tuples(t, offsets, recs, slots, known, columns, depth);
    return;
  }
  std::uint64_t packed_varying[1] = {0};
  std::vector<radix::PackedRecord> packed = radix::pack_keys(recs, varying, packed_varying[0]);
  recs = {};
  radix::sort_keys(packed, 1, packed_varying);
  gather_tuples(t, offsets, packed, 1, known, columns, depth);
}

namespace {

// Sorts and de-duplicates through radix-sorted keys of the first column, and of the second too
// when the first one's key is exact, when every tuple has the same variant in the first column.
// (A second column of mixed variants is left to the comparison of runs.) Returns false, leaving
// `offsets` untouched, when the tuples do not share that variant.
bool sort_unique_uniform(const Tuples& t, std::vector<std::size_t>& offsets,
                         std::span<const std::size_t> columns, unsigned depth) {
  const std::size_t n = offsets.size();
  if (n == 0 || columns.empty() || n > std::numeric_limits<std::uint32_t>::max()) return false;
  const core::ValueType type[2] = {
      t.at(offsets.front(), columns[0]).type(),
      columns.size() > 1 ? t.at(offsets.front(), columns[1]).type() : core::ValueType::Bool};
  // A key after an inexact one would order tuples that its column does not decide.
  std::size_t slots = columns.size() > 1 && radix::key_is_exact(type[0]) ? 2 : 1;

  std::vector<radix::KeyedRecord> recs(n);
  radix::VaryingBits bits[2];
  for (std::size_t i = 0; i < n; ++i) {
    const Value& v0 = t.at(offsets[i], columns[0]);
    if (v0.type() != type[0]) return false;
    radix::KeyedRecord& r = recs[i];
    r.index = static_cast<std::uint32_t>(i);
    r.key[0] = radix::leading_key(v0);
    bits[0].add(r.key[0]);
    r.key[1] = 0;
    if (slots == 2) {
      const Value& v1 = t.at(offsets[i], columns[1]);
      if (v1.type() != type[1]) {
        slots = 1;  // the second column mixes variants: key the first alone
      } else {
        r.key[1] = radix::leading_key(v1);
        bits[1].add(r.key[1]);
      }
    }
  }
  std::size_t known = 0;
  while (known < slots && radix::key_is_exact(type[known])) ++known;
  const std::uint64_t varying[2] = {bits[0].bits(), slots == 2 ? bits[1].bits() : 0};
  sort_records(t, offsets, recs, slots, known, varying, columns, depth);
  return true;
}

void sort_unique_nested(const Tuples& t, std::vector<std::size_t>& offsets,
                        std::span<const std::size_t> columns, unsigned depth) {
  // Tuples often arrive in order already (rows sorted on these columns): one pass proves it.
  auto less = [&](std::size_t a, std::size_t b) { return compare_columns(t, a, b, columns) < 0; };
  if (std::is_sorted(offsets.begin(), offsets.end(), less)) {
    offsets.erase(std::unique(offsets.begin(), offsets.end(),
                              [&](std::size_t a, std::size_t b) {
                                return compare_columns(t, a, b, columns) == 0;
                              }),
                  offsets.end());
    return;
  }
  if (depth < kMaxNesting && sort_unique_uniform(t, offsets, columns, depth)) return;
  sort_unique_general(t, offsets, columns);
}

}  // namespace

// Sorts `offsets` into ascending order over `columns` and removes tuples equal over them. Of
// equal tuples the first in input order stays, except on the general path (mixed variants in the
// first sort column), which keeps one of them.
void sort_unique(const Tuples& t, std::vector<std::size_t>& offsets,
                 std::span<const std::size_t> columns) {
  sort_unique_nested(t, offsets, columns, 0);
}

}  // namespace velsar::query
