/*
 * Appends datoms to a run: a repeated short text is swapped for the block already held before the
 * datom is made, and a tx-instant datom then records its instant.
 */
#include "db/snapshot_datoms.hpp"

#include <memory>

#include "db/db.hpp"

namespace velsar::db {

void SnapshotDatoms::push_back(core::Datom datom) {
  const bool gives_instant = datom.v.is(core::ValueType::Instant) && datom.added &&
                             datom.a == kTxInstantAttr && datom.e == datom.tx &&
                             core::is_tx_entity_id(datom.tx);
  // Both are read here because the datom is moved from below.
  const std::uint64_t t = core::t_of(datom.tx);
  const std::int64_t instant = gives_instant ? datom.v.as_instant() : 0;
  // Str and Bytes use one table, so equal contents share a block across the two types.
  if (datom.v.is(core::ValueType::Str)) {
    datom.v = core::Value::of_str(shared_text(datom.v.shared()));
  } else if (datom.v.is(core::ValueType::Bytes)) {
    datom.v = core::Value::of_bytes(shared_text(datom.v.shared()));
  }
  datoms_.push_back(blocks_.make(std::move(datom)));
  if (!gives_instant) return;
  try {
    instants_.emplace_back(t, instant);
  } catch (...) {
    datoms_.pop_back();  // a datom is in the run only with its instant
    throw;
  }
}

core::SharedBytes SnapshotDatoms::shared_text(const core::SharedBytes& bytes) {
  if (bytes.size() > kMaxSharedTextBytes) return bytes;
  if (auto found = texts_.find(bytes.view()); found != texts_.end()) return found->second;
  // With 4096 texts held, new ones stay unshared, but held ones still match.
  if (texts_.size() < kMaxSharedTexts) texts_.emplace(bytes.view(), bytes);
  return bytes;
}

}  // namespace velsar::db
