/*
 * Connects a peer to its server and runs transactions through it. Connecting opens a channel on
 * the blocking pool, wraps it in a client that carries the token, and stores that client in a
 * shared RemoteDbBackend. Later operations take their own reference to this backend, and each Db
 * they produce keeps one, so a Db stays usable after the peer is gone. Failures of the channel,
 * the call and the reply are each mapped to their own kind of ClientError.
 */
#include "client/remote_peer.hpp"

#include <utility>

#include "client/remote_db_backend.hpp"
#include "peer/subscribe.hpp"
#include "protocol/codec.hpp"
#include "protocol/service_clients.hpp"
#include "runtime/runtime.hpp"

namespace velsar::client {
namespace {

using core::Edn;

using ChannelResult = std::expected<std::shared_ptr<grpc::Channel>, protocol::ChannelError>;

// The kind decides which part of the error is meaningful: the first two cases use its description,
// Transport its transport member. Transport leaves the switch so that the function returns on
// every path.
ClientError channel_error(protocol::ChannelError error) {
  switch (error.kind) {
    case protocol::ChannelError::Kind::BadEndpoint:
      return ClientError(ClientError::Protocol{"bad endpoint: " + error.description});
    case protocol::ChannelError::Kind::TokenWithoutTls:
      return ClientError(ClientError::Protocol{std::move(error.description)});
    case protocol::ChannelError::Kind::Transport:
      break;
  }
  return ClientError(ClientError::Transport{std::move(error.transport)});
}

// The tempids of a reply: its decoding failure is ClientError::Codec, a malformed map
// ClientError::Protocol with decode_tempids' message.
ClientResult<peer::TempidMap> reply_tempids(std::string_view payload) {
  auto tempids = peer::decode_tempids(payload);
  if (tempids) return std::move(*tempids);
  const peer::PeerError& e = tempids.error();
  if (e.kind() == peer::PeerError::Kind::Codec) {
    return std::unexpected(ClientError(ClientError::Codec{e.as<peer::PeerError::Codec>().error}));
  }
  if (e.kind() == peer::PeerError::Kind::Message) {
    return std::unexpected(ClientError(ClientError::Protocol{e.as<peer::PeerError::Message>().text}));
  }
  // Any other kind of peer error is passed on whole instead of being reduced to a text.
  return std::unexpected(ClientError::peer(e));
}

Pending<std::shared_ptr<RemotePeer>> connect_op(std::string endpoint, std::string database,
                                                std::optional<std::string> token,
                                                std::optional<protocol::TlsConfig> tls) {
  // Opening waits for the connection (up to the 10-second connect time-out): on the blocking
  // pool, never on a run-time worker. The work is a named local (see runtime.hpp).
  const bool sends_token = token.has_value();
  // The references point at this coroutine's parameters, which live in its frame and stay valid
  // while it is suspended on the work. Only the presence of the token is passed on; the token
  // itself is moved later, into the interceptor.
  auto open = [&endpoint, &tls, sends_token]() -> ChannelResult {
    return protocol::open_endpoint(endpoint, tls, sends_token);
  };
  ChannelResult channel = co_await runtime::run_blocking(std::move(open));
  if (!channel) co_return std::unexpected(channel_error(std::move(channel.error())));
  protocol::PeerServerClient client(
      protocol::ClientCall(std::move(*channel), protocol::TokenInterceptor(std::move(token))));
  co_return std::make_shared<RemotePeer>(RemoteDbBackend::make(std::move(client), std::move(database)));
}

Pending<Db> db_op(std::shared_ptr<const RemoteDbBackend> backend) {
  co_return Db(ViewSelector::current(), std::move(backend));
}

Pending<TransactReport> transact_op(std::shared_ptr<const RemoteDbBackend> backend,
                                    std::vector<Edn> forms) {
  v1::TransactRequest request;
  request.set_database(std::string(backend->db_name()));
  request.set_protocol_version(peer::kProtocolVersion);
  request.set_tx_data(protocol::encode_edn(Edn::vector(std::move(forms))));
  // A copy of the client: the call owns it whatever happens to the peer meanwhile.
  protocol::PeerServerClient client = backend->client();
  // A failed call ends here with its status. Errors found further down concern only the reply: the
  // server has by then answered the call with success, so they do not mean that the transaction
  // was refused.
  auto reply = co_await client.transact(std::move(request));
  if (!reply) co_return std::unexpected(ClientError(ClientError::Status{std::move(reply.error())}));
  auto tempids = reply_tempids(reply->tempids());
  if (!tempids) co_return std::unexpected(std::move(tempids.error()));
  const std::uint64_t basis_t = reply->basis_t();
  // The resulting Db is pinned to this transaction: with a basis_t of 42 it reads as of 42, and
  // later transactions do not show in it. This is the last use of the backend reference, so it is
  // moved into the Db.
  co_return TransactReport{Db(ViewSelector::as_of(basis_t), std::move(backend)),
                           reply->basis_before(), basis_t, reply->tx_instant(),
                           std::move(*tempids)};
}

}  // namespace

Pending<std::shared_ptr<RemotePeer>> RemotePeer::connect(std::string endpoint,
                                                         std::string database,
                                                         std::optional<std::string> token,
                                                         std::optional<protocol::TlsConfig> tls) {
  return connect_op(std::move(endpoint), std::move(database), std::move(token), std::move(tls));
}

std::string_view RemotePeer::db_name() const { return backend_->db_name(); }

// Passing backend_ by value gives the coroutine its own reference, so it does not depend on the
// peer staying alive.
Pending<Db> RemotePeer::db() const { return db_op(backend_); }

Pending<TransactReport> RemotePeer::transact(std::vector<Edn> forms) const {
  return transact_op(backend_, std::move(forms));
}

Pending<Db> RemotePeer::sync() const { return db_op(backend_); }

}  // namespace velsar::client
