// What the write path of a local peer shares: the tempid map, the outcome of a transaction, the
// rule that decides which failed attempts are repeated, and the decoding of the tempids payload.
// Connection::transact, transact_at, transact_raw_at, sync and sync_to (connection.hpp) are
// built from these in transact.cpp and sync.cpp.
//
// Pure values and functions; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "core/datom.hpp"
#include "db/db.hpp"
#include "peer/peer_error.hpp"

namespace velsar::peer {

// Tempid text to the entity id the transactor gave it, ordered by the bytes of the text
// (std::string compares as unsigned bytes).
using TempidMap = std::map<std::string, core::EntityId>;

// A transaction the transactor accepted and the local replica has applied.
struct TransactOutcome {
  std::uint64_t basis_before = 0;
  std::uint64_t basis_t = 0;
  // As the transactor reported it, not as the replica recorded it.
  std::int64_t tx_instant = 0;
  TempidMap tempids;
  // The replica's value once it reached basis_t; its basis may be later still.
  db::Db db;
};

// now + `window` on the steady clock, saturating at the clock's ends for windows it cannot
// represent: the end of a transact's window, and of a sync call.
std::chrono::steady_clock::time_point deadline_after(std::chrono::nanoseconds window);

// Whether a failed transact attempt may be sent again:
//  - Transport: always;
//  - Status FAILED_PRECONDITION whose message contains "standby" or "deposed";
//  - Status UNAVAILABLE whose message contains "connect";
//  - nothing else.
// The message tests are case-sensitive substring tests.
//
// The UNAVAILABLE statuses gRPC 1.51's C++ client produces when it cannot reach a transactor
// read "failed to connect to all addresses; last error: UNKNOWN: ipv4:HOST:PORT: Failed to
// connect to remote host: Connection refused" (nothing listens; pinned by a test): they contain
// "connect" and are repeated. The texts of a connection lost while a call was in flight
// ("Socket closed", "Broken pipe", "Connection reset by peer", with a capital C; gRPC's texts,
// not reproduced by a test here) do not: such a call may have reached the transactor, and
// repeating it could commit the transaction twice.
bool retry_is_safe(const PeerError& error);

// The tempids payload of a TransactResponse: an EDN map from tempid strings to non-negative
// longs. Errors: PeerError::Codec when the payload does not decode; PeerError::Message
// "tempids must be a map", "bad tempid entry" (a key that is no string or a value that is no
// long), "bad entity id" (a negative long); the first offending pair decides. A key given twice
// keeps its later value.
std::expected<TempidMap, PeerError> decode_tempids(std::string_view payload);

}  // namespace velsar::peer
