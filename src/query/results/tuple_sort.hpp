// The projected tuples of a run and their sort: set order (ascending over chosen columns, equal
// tuples once), through radix-sorted integer keys where the column variants allow and value
// comparison otherwise.
//
// Pure computation on the caller's thread.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/value.hpp"
#include "query/sort/radix_sort.hpp"

namespace velsar::query {

// The projected tuples: `width` values per tuple, laid out flat, copied from the evaluated rows
// (texts and bytes shared with them), so that the passes over the tuples read one compact list
// instead of values spread over the rows.
struct Tuples {
  std::size_t width = 0;
  std::vector<core::Value> cells;
  std::vector<std::size_t> order;  // the tuples' starting offsets
  // With key columns (grouping): the group number of each tuple, by tuple number (offset /
  // width), and the offset of the first tuple of each group. Tuples are in one group exactly
  // when they are equal over the key columns.
  std::vector<std::size_t> group;
  std::vector<std::size_t> group_first;

  const core::Value& at(std::size_t offset, std::size_t column) const {
    return cells[offset + column];
  }
};

// Compares the tuples at offsets a and b over `columns`, in the given order.
std::strong_ordering compare_columns(const Tuples& t, std::size_t a, std::size_t b,
                                     std::span<const std::size_t> columns);

// Sorts `recs`, the keys of the tuples at `offsets` (record i for offsets[i]) over the first
// `slots` key slots, and replaces `offsets` by the tuples in order, ascending over `columns` and
// each set of tuples equal over them kept once. Key slots [0, known) are exact: tuples with
// equal keys there agree on the columns they encode. `varying` as for radix::sort_keys;
// `depth` 0 for a first call. On return `recs` is spent.
void sort_records(const Tuples& t, std::vector<std::size_t>& offsets,
                  std::vector<radix::KeyedRecord>& recs, std::size_t slots, std::size_t known,
                  const std::uint64_t varying[2], std::span<const std::size_t> columns,
                  unsigned depth);

// Sorts `offsets` into ascending order over `columns` and removes tuples equal over them. Of
// equal tuples the first in input order stays, except on the general path (mixed variants in the
// first sort column), which keeps one of them.
void sort_unique(const Tuples& t, std::vector<std::size_t>& offsets,
                 std::span<const std::size_t> columns);

}  // namespace velsar::query
