// RemotePeer: the Peer of a client that keeps no replica. Every read is one call on a peer
// server's velsar.v1.PeerServer service, made by the peer's RemoteDbBackend, and a transaction is
// one Transact call on the same service.
//
// The peer is a single shared reference to its backend, which holds the channel (opened at
// connect), the client with the bearer-token interceptor and the database name. Every Db it hands
// out (db, sync, a transaction's db_after) holds another reference to that backend, so all of
// them share the one channel; the channel closes when the last of them goes. db and sync make no
// call: their reads ask the server for its current database at the time of each read.
//
// Thread safety: immutable after connect; any number of operations may run at once.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "client/peer.hpp"
#include "protocol/channel.hpp"

namespace velsar::client {

class RemoteDbBackend;

class RemotePeer final : public Peer {
 public:
  // REQUIRES: backend is not null.
  explicit RemotePeer(std::shared_ptr<const RemoteDbBackend> backend)
      : backend_(std::move(backend)) {}

  // Opens a channel to the peer server at `endpoint` (taken exactly as given, not trimmed) with
  // `tls` applied, connected at once within 10 seconds; every call on it carries `token` as a
  // bearer token when one is given. No request is sent and `database` is not checked.
  // Errors:
  //  - ClientError::Protocol "bad endpoint: {}" for an endpoint that does not parse;
  //  - ClientError::Protocol with protocol::kTokenWithoutTlsMessage when a token would travel
  //    unencrypted to a host that is not loopback;
  //  - ClientError::Transport for unusable TLS settings, an https endpoint without them, a
  //    refused connection or one not made within 10 seconds.
  // The blocking connect runs on the run time's blocking pool.
  static Pending<std::shared_ptr<RemotePeer>> connect(std::string endpoint, std::string database,
                                                      std::optional<std::string> token,
                                                      std::optional<protocol::TlsConfig> tls);

  std::string_view db_name() const override;
  // A Current view over this peer's backend; no call, never fails.
  Pending<Db> db() const override;
  // One unary Transact call, no deadline, no retry. The report's db_after reads AsOf(basis_t).
  // Errors: ClientError::Status for any failed call; ClientError::Codec for tempids that do not
  // decode; ClientError::Protocol "tempids must be a map", "bad tempid entry", "bad entity id".
  Pending<TransactReport> transact(std::vector<core::Edn> forms) const override;
  // Exactly what db() returns; contacts nobody.
  Pending<Db> sync() const override;

  const std::shared_ptr<const RemoteDbBackend>& backend() const { return backend_; }

 private:
  std::shared_ptr<const RemoteDbBackend> backend_;
};

}  // namespace velsar::client
