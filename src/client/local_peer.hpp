// LocalPeer: the Peer of a client that keeps its own replica: one shared reference to a
// connection, whose subscription loop keeps its database value current.
//
// db reads the connection's current value without any call; transact and sync go to the
// transactor and wait until the replica has caught up (Connection::transact, Connection::sync).
// Every database handed out is a Current view over a new LocalDbBackend holding that value,
// which it reads however far the connection moves on. The connection, and with it the
// subscription loop, ends when the last reference to the peer and to its pending operations goes.
//
// Thread safety: immutable; any number of operations may run at once.
#pragma once

#include <memory>

#include "client/peer.hpp"
#include "peer/connect_config.hpp"
#include "peer/connection.hpp"

namespace velsar::client {

class LocalPeer final : public Peer {
 public:
  // REQUIRES: connection is not null.
  explicit LocalPeer(std::shared_ptr<peer::Connection> connection)
      : connection_(std::move(connection)) {}

  // Opens the connection (Connection::connect) on `config`; its failure is ClientError::Peer.
  static Pending<std::shared_ptr<LocalPeer>> connect(peer::ConnectConfig config);

  // A Current view over a new LocalDbBackend holding `value` and the connection's database name.
  static Db snapshot_db(const peer::Connection& connection, db::Db value);

  std::string_view db_name() const override;
  // Never fails.
  Pending<Db> db() const override;
  // Errors: the connection's, as ClientError::Peer.
  Pending<TransactReport> transact(std::vector<core::Edn> forms) const override;
  // Errors: the connection's, as ClientError::Peer. One Sync call, no retry.
  Pending<Db> sync() const override;

  const std::shared_ptr<peer::Connection>& connection() const { return connection_; }

 private:
  std::shared_ptr<peer::Connection> connection_;
};

}  // namespace velsar::client
