/*
 * Computes the scan order by sorting pairs of entity key and row position, skipping the sort when
 * one pass finds the keys already ascending.
 */
#include "query/pattern/scan_cursor.hpp"

#include "query/sort/radix_sort.hpp"

namespace velsar::query::patterns {

using core::Value;
using core::ValueType;

std::vector<std::uint32_t> entity_order(const RowList& rows, VarId var) {
  auto entity_key = [var](const Row& row) -> std::uint64_t {
    const Value* v = row.get(var);
    // The largest key puts rows without an entity last.
    if (v == nullptr) return UINT64_MAX;
    if (v->is(ValueType::Ref)) return v->as_ref();
    if (v->is(ValueType::Long) && v->as_long() >= 0) return static_cast<std::uint64_t>(v->as_long());
    return UINT64_MAX;
  };
  std::vector<radix::PackedRecord> keys;
  keys.reserve(rows.size());
  radix::VaryingBits varying;
  bool ascending = true;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::uint64_t key = entity_key(rows[i]);
    // Equal neighbours do not count as disorder: 3, 3, 7 needs no sort, 3, 7, 5 does.
    if (!keys.empty() && key < keys.back().key[0]) ascending = false;
    keys.push_back({{key}, static_cast<std::uint32_t>(i)});
    varying.add(key);
  }
  std::vector<std::uint32_t> order;
  if (ascending) return order;
  const std::uint64_t bits[1] = {varying.bits()};
  radix::sort_keys(keys, 1, bits);  // stable: ties keep row order
  order.reserve(keys.size());
  for (const auto& k : keys) order.push_back(k.index);
  return order;
}

}  // namespace velsar::query::patterns
