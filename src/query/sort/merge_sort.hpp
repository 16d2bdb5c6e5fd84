// merge_sort: a stable sort that stays safe whatever its comparator answers.
//
// The value ordering of the engine (`compare`) is not a strict weak order across integers and
// floats, and a comparison that fails counts as "not less". Library sorts may read outside their
// range or loop when the comparator is inconsistent, so orderings built on `compare` use this
// bottom-up merge sort instead: it only ever calls `less(right, left)` on two elements inside
// the range, every index it touches is bounded by the loop conditions alone, and it always ends
// after ceil(log2 n) passes of n moves each. With a strict weak order the result is exactly that
// of std::stable_sort. Pure function of its arguments; no shared state.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace velsar::query {

// Sorts `items` stably by `less`: an element moves before an earlier one only when
// less(later, earlier) is true. With an inconsistent `less` the items come out in some
// permutation of the input; nothing is lost, duplicated or read out of bounds.
template <typename T, typename Less>
void merge_sort(std::vector<T>& items, Less less) {
  const std::size_t n = items.size();
  if (n < 2) return;
  std::vector<T> merged;
  merged.reserve(n);
  for (std::size_t width = 1; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      // lo < n and width < n, so neither sum can wrap for any vector that fits in memory.
      const std::size_t mid = (n - lo > width) ? lo + width : n;
      const std::size_t hi = (n - mid > width) ? mid + width : n;
      std::size_t i = lo;
      std::size_t j = mid;
      while (i < mid && j < hi) {
        if (less(items[j], items[i])) {
          merged.push_back(std::move(items[j++]));
        } else {
          merged.push_back(std::move(items[i++]));
        }
      }
      while (i < mid) merged.push_back(std::move(items[i++]));
      while (j < hi) merged.push_back(std::move(items[j++]));
    }
    items.swap(merged);
    merged.clear();
  }
}

}  // namespace velsar::query
