// SnapshotDatoms: a run of a snapshot's datoms, in log order, already in the form the datom log
// holds them (one shared immutable object each), together with the transaction instants they
// give. Db::from_current_snapshot builds a value from runs of these without touching a datom
// again, so a loader can make the runs of a big snapshot on several threads at once.
//
// Short texts and byte strings that repeat within a run (names, categories, codes) are kept once:
// a datom whose value equals one seen before in the run shares that value's block. Nothing
// observable changes (values compare by content); a replica of many equal short texts holds one
// block instead of one per datom.
//
// The datoms of a run are placed side by side in large blocks (datom_blocks.hpp) rather than
// allocated one by one, which saves the allocator's overhead on every datom.
//
// Thread safety: a movable value; distinct objects may be filled on different threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/shared_bytes.hpp"

#include "core/datom.hpp"
#include "db/datom_blocks.hpp"
#include "db/indexes.hpp"

namespace velsar::db {

class SnapshotDatoms {
 public:
  SnapshotDatoms() = default;

  // Room for `n` datoms without reallocating.
  void reserve(std::size_t n) { datoms_.reserve(n); }
  // Appends `datom` as the run's next. A tx-instant datom (an added Instant of attribute 50
  // whose entity is its own transaction, a transaction entity id) also notes its instant. A short
  // Str or Bytes value equal to one the run already holds is replaced by that one's shared block.
  void push_back(core::Datom datom);

  // Texts and byte strings up to this length are looked up in the run's table; the table keeps
  // at most kMaxSharedTexts of them, so a run of distinct texts costs a bounded table.
  static constexpr std::size_t kMaxSharedTextBytes = 64;
  static constexpr std::size_t kMaxSharedTexts = 4096;

  std::size_t size() const noexcept { return datoms_.size(); }
  bool empty() const noexcept { return datoms_.empty(); }

 private:
  friend class Db;
  // The block of `bytes` that the run already holds for equal bytes (kept from now on when the
  // table has room), or `bytes` itself.
  core::SharedBytes shared_text(const core::SharedBytes& bytes);

  DatomBlocks blocks_;  // where the run's datoms are made
  std::vector<DatomPtr> datoms_;
  // (transaction number, instant) of the run's tx-instant datoms, in the run's order.
  std::vector<std::pair<std::uint64_t, std::int64_t>> instants_;
  // Short texts by content; each key views the bytes of its own value's block.
  std::unordered_map<std::string_view, core::SharedBytes> texts_;
};

}  // namespace velsar::db
