// The scan cursor of the pattern evaluator: where each row's scan of an index starts, and the
// order in which the rows are scanned so that consecutive scans lie close together.
//
// Internal to the pattern evaluator. A cursor belongs to one evaluation on one thread; it
// refers to the index map it scans, which must outlive it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"
#include "core/datom_key.hpp"
#include "core/index.hpp"
#include "core/sortable.hpp"
#include "db/indexes.hpp"
#include "query/eval/row.hpp"

namespace velsar::query::patterns {

// The order in which eval_pattern scans `rows`: ascending by the entity that `var` binds (rows
// that bind no entity last), ties in row order; empty when the rows already come that way. The
// order of the scans cannot be observed: the output is sorted afterwards, and the datoms
// visited (so the fuel spent) are the same in any order.
std::vector<std::uint32_t> entity_order(const RowList& rows, VarId var);

// Where each scan of eval_pattern starts. Rows come in ascending entity order (see
// entity_order), so a scan mostly starts a little after the previous one stopped: it steps
// forward over a few keys from there before it searches the tree (from the same place), and a
// scan of the same prefix again starts where that scan started.
class ScanCursor {
 public:
  // Positions the cursor at the first key of `map` (the index `index`) at or after `prefix`
  // and returns it; the scan advances it in place.
  db::IndexMap::Iterator& seek(const db::IndexMap& map, core::Index index,
                               std::string_view prefix) {
    if (index_ != index || !last_known_) {
      index_ = index;
      map.seek(it_, prefix);
    } else if (prefix == last_prefix_) {
      it_ = start_;
      return it_;
    } else if (db::KeyLess::less(last_prefix_, prefix) && !prefix.starts_with(last_prefix_)) {
      step_to(map, prefix);
    } else {
      map.seek(it_, prefix);
    }
    last_prefix_.assign(prefix);
    last_known_ = true;
    start_ = it_;
    return it_;
  }

  // seek() for the scans of one join, whose prefixes differ only in their entity: the caller
  // says how this prefix relates to the previous one of the join (`first` for the first).
  db::IndexMap::Iterator& seek_join(const db::IndexMap& map, core::Index index,
                                    std::string_view prefix, bool first, bool same, bool ahead) {
    last_known_ = false;  // seek() must not rely on last_prefix_ after this
    if (first || index_ != index) {
      index_ = index;
      map.seek(it_, prefix);
    } else if (same) {
      it_ = start_;
      return it_;
    } else if (ahead) {
      step_to(map, prefix);
    } else {
      map.seek(it_, prefix);
    }
    start_ = it_;
    return it_;
  }

 private:
  // Keys stepped over before a tree search: neighbouring keys share cache lines and are read in
  // order, a search reads a few lines scattered over the leaf.
  static constexpr int kMaxSteps = 16;
  // The bytes of an id in a key, and of a prefix of two.
  static constexpr std::size_t kId = core::kKeyIdBytes;
  static constexpr std::size_t kTwoIds = 2 * kId;

  // Every key before the previous stop is below the previous prefix or starts with it; when the
  // new prefix is above all of those keys, the answer lies at or after the stop.
  //
  // A prefix that begins with two ids and shares the first with the key at hand (the attribute
  // of an Aevt join, maybe followed by a value) is mostly as many keys ahead as its second id is
  // above the key's, one key per entity: the key just before that guess is read first, and when
  // it is still below the prefix, so is every key up to it, which are skipped unread; when it is
  // not, the answer lies among the keys up to it, which a binary search finds.
  void step_to(const db::IndexMap& map, std::string_view prefix) {
    const bool guess = prefix.size() >= kTwoIds;
    const std::uint64_t p0 = guess ? core::read_u64_be(prefix.data()) : 0;
    const std::uint64_t p1 = guess ? core::read_u64_be(prefix.data() + kId) : 0;
    int step = 0;
    while (!it_.at_end() && step < kMaxSteps) {
      const db::IndexKey& key = it_.key();
      if (!below(key, prefix)) return;
      ++step;
      const std::string_view head = key.head();
      if (guess && head.size() >= kTwoIds && core::read_u64_be(head.data()) == p0 &&
          core::read_u64_be(head.data() + kId) < p1) {
        const std::uint64_t distance = p1 - core::read_u64_be(head.data() + kId);
        const int ahead = static_cast<int>(
            std::min<std::uint64_t>(distance - 1, static_cast<std::uint64_t>(it_.left_in_leaf())));
        if (ahead > 0) {
          if (below(it_.key_in_leaf(ahead), prefix)) {
            it_.skip_in_leaf(ahead);
            ++it_;
            continue;
          }
          int lo = 1, hi = ahead;  // the first key not below lies in [lo, hi]
          while (lo < hi) {
            const int mid = lo + (hi - lo) / 2;
            if (below(it_.key_in_leaf(mid), prefix)) {
              lo = mid + 1;
            } else {
              hi = mid;
            }
          }
          it_.skip_in_leaf(lo);
          return;
        }
      }
      ++it_;
    }
    if (step == kMaxSteps) map.seek(it_, prefix);
  }

  // key < prefix, with the first sixteen bytes of both (two ids, which every Eavt and Aevt key
  // holds in line) compared as two big-endian words, and the rest only when those are equal.
  static bool below(const db::IndexKey& key, std::string_view prefix) {
    const std::string_view head = key.head();
    if (prefix.size() < kTwoIds || head.size() < kTwoIds) return db::KeyLess()(key, prefix);
    const std::uint64_t k0 = core::read_u64_be(head.data()), p0 = core::read_u64_be(prefix.data());
    if (k0 != p0) return k0 < p0;
    const std::uint64_t k1 = core::read_u64_be(head.data() + kId);
    const std::uint64_t p1 = core::read_u64_be(prefix.data() + kId);
    if (k1 != p1) return k1 < p1;
    return prefix.size() > kTwoIds && db::KeyLess()(key, prefix);
  }

  std::optional<core::Index> index_;
  bool last_known_ = false;  // last_prefix_ holds the prefix it_ and start_ belong to
  std::string last_prefix_;
  db::IndexMap::Iterator it_;     // the scan's position
  db::IndexMap::Iterator start_;  // where the scan of last_prefix_ started
};

}  // namespace velsar::query::patterns
