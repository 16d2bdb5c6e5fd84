/*
 * Fills in the subscribe request, awaits the client's call, and either wraps the failed call's
 * status in a PeerError or moves the opened stream out to the caller.
 */
#include "peer/subscribe.hpp"


namespace velsar::peer {

asio::awaitable<std::expected<SubscribeStream, PeerError>> subscribe_with(
    protocol::TransactorClient client, std::string database, std::uint64_t basis_t) {
  v1::SubscribeRequest request;
  request.set_database(std::move(database));
  request.set_protocol_version(kProtocolVersion);
  request.set_basis_t(basis_t);
  auto stream = co_await client.subscribe(std::move(request));
  if (!stream) co_return std::unexpected(PeerError::status(std::move(stream.error())));
  co_return std::move(*stream);
}

}  // namespace velsar::peer
