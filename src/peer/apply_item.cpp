/*
 * Turns one stream item into a change of the replica's state. Reports and handshakes go through
 * Inner::with_state, while the other item kinds succeed without touching it. A report is decoded
 * with the state's interner, dated by its own datoms where they carry an instant, and added to the
 * database value; only then is its t announced on the basis watch. Because a t that is not above
 * the current basis is skipped, receiving a report twice is harmless.
 */
#include "peer/apply_item.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "core/value.hpp"
#include "db/db.hpp"
#include "peer/handshake.hpp"
#include "protocol/codec.hpp"

namespace velsar::peer {

std::int64_t transaction_instant(std::uint64_t t, std::int64_t fallback,
                                 const std::vector<core::Datom>& datoms) {
  const core::EntityId tx = core::tx_entity_id(t);
  // One candidate is kept, not a history. Asserting 5, asserting 9 and retracting 9 gives the
  // fallback, not 5, since 9 had already replaced 5; retracting 5 instead changes nothing and 9 is
  // returned.
  bool held = false;  // whether a candidate instant is held
  std::int64_t candidate = 0;
  for (const core::Datom& d : datoms) {
    if (d.e != tx || d.a != db::kTxInstantAttr || d.v.type() != core::ValueType::Instant) continue;
    const std::int64_t ms = d.v.as_instant();
    if (d.added) {
      held = true;
      candidate = ms;
    } else if (held && candidate == ms) {
      held = false;
    }
  }
  return held ? candidate : fallback;
}

namespace {

// The interner holding only the first `count` keywords of `grown`, with the same ids.
core::KeywordInterner first_keywords(const core::KeywordInterner& grown, std::size_t count) {
  // Interning in ascending id order is what reproduces the ids; any other order would give
  // keywords different ids from those already used by stored datoms.
  core::KeywordInterner kept;
  for (std::size_t id = 0; id < count; ++id) kept.intern(*grown.resolve(id));
  return kept;
}

std::expected<void, PeerError> apply_report(Inner& inner, v1::TxReport report) {
  const std::uint64_t t = report.t();
  auto applied = inner.with_state(
      [&](std::optional<PeerState>& state) -> std::expected<bool, PeerError> {
        if (!state) return std::unexpected(PeerError::message(std::string(kReportBeforeHandshake)));
        if (t <= state->db.basis_t()) return false;
        // Decoding may add keywords to the state's interner, so its size beforehand serves both as
        // the rollback point after a failure and as the test for new keywords after success.
        const std::size_t known = state->interner.size();
        auto datoms = protocol::decode_datoms(report.datoms(), state->interner);
        if (!datoms) {
          // Keywords the failed payload interned never reach the replica.
          if (state->interner.size() != known) {
            state->interner = first_keywords(state->interner, known);
          }
          return std::unexpected(PeerError(PeerError::Codec{datoms.error()}));
        }
        report.clear_datoms();
        const std::int64_t instant = transaction_instant(t, report.tx_instant(), *datoms);
        // The value has its own naming, so it must take the grown interner before it receives
        // datoms that use the new ids. With 10 keywords known and 12 after decoding, the naming is
        // replaced; with 10 still, this step is skipped.
        if (state->interner.size() > known) {
          state->db = state->db.with_naming(state->idents, state->interner);
        }
        // Consumed: unless a reader still holds the old value, its nodes are changed in place.
        state->db = std::move(state->db).with_transaction_at(t, instant, std::move(*datoms));
        return true;
      });
  if (!applied) return std::unexpected(std::move(applied.error()));
  // A skipped report sends nothing, so an old t cannot move the watch backwards.
  if (*applied) inner.basis.send(t);
  return {};
}

std::expected<void, PeerError> apply_handshake(Inner& inner, const v1::Handshake& handshake) {
  // Decoding comes before with_state, so the lock is held only for the installation.
  auto schema = protocol::decode_schema(handshake.schema());
  if (!schema) return std::unexpected(PeerError(PeerError::Codec{schema.error()}));
  inner.with_state([&schema](std::optional<PeerState>& state) {
    install_schema_if_changed(state, std::move(*schema));
  });
  return {};
}

}  // namespace

std::expected<void, PeerError> apply_item(Inner& inner, v1::SubscribeItem item) {
  switch (item.item_case()) {
    case v1::SubscribeItem::kTxReport:
      return apply_report(inner, std::move(*item.mutable_tx_report()));
    case v1::SubscribeItem::kHandshake:
      return apply_handshake(inner, item.handshake());
    case v1::SubscribeItem::kIndexBasis:
    case v1::SubscribeItem::kHeartbeat:
    case v1::SubscribeItem::ITEM_NOT_SET:
      break;
  }
  return {};
}

}  // namespace velsar::peer
