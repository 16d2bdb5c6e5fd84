// Peer: one connected peer as the binding sees it, and TransactReport, the result of its
// transact.
//
// Four operations, in this order: db_name, db, transact, sync. db, transact and sync return
// Pending operations (client_error.hpp): lazy, owning their arguments and a reference to the
// peer's worker object. A peer is held as a shared reference to this interface; it has no close
// operation and lives as long as its last reference.
//
// Thread safety: peers are immutable; any number of operations may run at once on one peer.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "client/db.hpp"
#include "core/edn.hpp"
#include "peer/transact.hpp"

namespace velsar::client {

struct TransactReport {
  // Reads the database after the transaction (its basis may be later than basis_t).
  Db db_after;
  std::uint64_t basis_before = 0;
  std::uint64_t basis_t = 0;
  // Milliseconds since the Unix epoch, as the transactor reported it.
  std::int64_t tx_instant = 0;
  peer::TempidMap tempids;
};

class Peer {
 public:
  virtual ~Peer() = default;

  // The database name; valid as long as the peer. Never fails.
  virtual std::string_view db_name() const = 0;
  // The current database, with the Current view.
  virtual Pending<Db> db() const = 0;
  // Sends `forms` (in order) as one transaction.
  virtual Pending<TransactReport> transact(std::vector<core::Edn> forms) const = 0;
  // A database at or past the basis the transactor reports, with the Current view.
  virtual Pending<Db> sync() const = 0;
};

}  // namespace velsar::client
