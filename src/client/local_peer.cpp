/*
 * Hands out database handles over the values of one replica connection. Each operation is a
 * coroutine that holds the connection, waits on it where needed and turns its failure into a peer
 * error. Values that arrive are wrapped by snapshot_db, the single place where a backend is made.
 */
#include "client/local_peer.hpp"

#include <utility>

#include "client/local_db_backend.hpp"

namespace velsar::client {
namespace {

// Each operation holds its own reference to the connection, so it may outlive the peer.

Pending<Db> db_op(std::shared_ptr<peer::Connection> connection) {
  // The value is read when the operation runs, not when it is created, so a transaction finished
  // in between can show in it.
  co_return LocalPeer::snapshot_db(*connection, connection->db());
}

Pending<TransactReport> transact_op(std::shared_ptr<peer::Connection> connection,
                                    std::vector<core::Edn> forms) {
  auto outcome = co_await connection->transact(std::move(forms));
  if (!outcome) co_return std::unexpected(ClientError::peer(std::move(outcome.error())));
  // The database and the tempids are moved out of separate members, so the other fields of outcome
  // are still intact when read.
  co_return TransactReport{LocalPeer::snapshot_db(*connection, std::move(outcome->db)),
                           outcome->basis_before, outcome->basis_t, outcome->tx_instant,
                           std::move(outcome->tempids)};
}

Pending<Db> sync_op(std::shared_ptr<peer::Connection> connection) {
  auto value = co_await connection->sync();
  if (!value) co_return std::unexpected(ClientError::peer(std::move(value.error())));
  co_return LocalPeer::snapshot_db(*connection, std::move(*value));
}

}  // namespace

Pending<std::shared_ptr<LocalPeer>> LocalPeer::connect(peer::ConnectConfig config) {
  auto connection = co_await peer::Connection::connect(std::move(config));
  if (!connection) co_return std::unexpected(ClientError::peer(std::move(connection.error())));
  co_return std::make_shared<LocalPeer>(std::move(*connection));
}

// Each call makes a backend with no kept pull patterns, even for an equal value; repeated pulls
// reuse parses only through handles that share one backend.
Db LocalPeer::snapshot_db(const peer::Connection& connection, db::Db value) {
  return Db(ViewSelector::current(),
            LocalDbBackend::make(std::move(value), connection.inner()->config.database));
}

std::string_view LocalPeer::db_name() const { return connection_->inner()->config.database; }

Pending<Db> LocalPeer::db() const { return db_op(connection_); }

Pending<TransactReport> LocalPeer::transact(std::vector<core::Edn> forms) const {
  return transact_op(connection_, std::move(forms));
}

Pending<Db> LocalPeer::sync() const { return sync_op(connection_); }

}  // namespace velsar::client
