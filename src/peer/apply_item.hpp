// apply_item: applies one item of the transactor's Subscribe stream to a connection's replica.
//
// Only the task that owns the stream calls it (connect's backfill, then the subscription loop),
// so there is at most one call at a time per connection; it never waits. A transaction report
// becomes a new database value at its t, built under the state lock held once, and t is sent on
// the basis watch after the lock is released, so whoever sees basis t and then reads the state
// gets a value whose basis is at least t.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "peer/inner.hpp"
#include "peer/peer_error.hpp"
#include "velsar/v1/velsar.pb.h"

namespace velsar::peer {

inline constexpr std::string_view kReportBeforeHandshake = "report before handshake";

// Applies `item`:
// - TxReport {t, tx_instant, datoms}: without a PeerState, PeerError::Message "report before
//   handshake". A t at or below the value's basis is already held: success, nothing changes. Else
//   the datoms are decoded with the state's own keyword interner (a payload that does not decode
//   is PeerError::Codec, and leaves the value, the basis and the interner as they were); the
//   instant is the last live assertion of [tx entity of t, 50, Instant] in the payload, else
//   tx_instant; when the payload brought new keywords the value takes the state's idents and
//   interner; the value then takes the transaction at t; t is sent on the basis watch.
// - Handshake: its schema and idents replace those installed when they differ (see
//   install_schema_if_changed); the basis is not touched; a schema payload that does not decode
//   is PeerError::Codec and changes nothing. Without a PeerState it changes nothing.
// - Heartbeat, IndexBasis, no item: nothing; success.
std::expected<void, PeerError> apply_item(Inner& inner, v1::SubscribeItem item);

// The instant of transaction t that `datoms` give: the value of the last assertion of an Instant
// of attribute 50 on t's transaction entity that no later retraction of the same value cleared,
// else `fallback`.
std::int64_t transaction_instant(std::uint64_t t, std::int64_t fallback,
                                 const std::vector<core::Datom>& datoms);

}  // namespace velsar::peer
