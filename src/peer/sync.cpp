#include <utility>

#include "peer/connection.hpp"

namespace velsar::peer {

asio::awaitable<std::expected<db::Db, PeerError>> Connection::sync_to(std::uint64_t t) {
  // The watch lives in Inner, which this Connection keeps alive for the whole wait; its sender
  // cannot go away underneath, so the wait ends only when the basis arrives or it is cancelled.
  const runtime::Watch<std::uint64_t>& basis = inner_->basis;
  auto seen = basis.snapshot();
  while (seen.value < t) {
    auto next = co_await basis.changed(seen.version);
    // Cancelled: the awaiting task is being unwound and sees no result; report the connection
    // as closed to any caller that does look.
    if (!next) co_return std::unexpected(PeerError(PeerError::Closed{}));
    seen = std::move(*next);
  }
  // The basis is published after the state lock is released, so this value's basis is >= t.
  co_return db();
}

asio::awaitable<std::expected<db::Db, PeerError>> Connection::sync() {
  v1::SyncRequest request;
  request.set_database(inner_->config.database);
  const protocol::TransactorClient client = inner_->client();
  // The call ends with DEADLINE_EXCEEDED after the transact window, so a transactor that stops
  // answering cannot hold it; the wait for the replica that follows is the subscription's.
  auto reply = co_await client.sync(std::move(request),
                                    deadline_after(inner_->config.transact_timeout));
  if (!reply) co_return std::unexpected(PeerError::status(std::move(reply.error())));
  co_return co_await sync_to(reply->basis_t());
}

}  // namespace velsar::peer
