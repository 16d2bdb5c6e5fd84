// subscribe_with: how connect and the subscription loop open the transactor's Subscribe stream.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include <asio/awaitable.hpp>

#include "peer/peer_error.hpp"
#include "protocol/service_clients.hpp"

namespace velsar::peer {

// The protocol version every SubscribeRequest carries.
inline constexpr std::uint32_t kProtocolVersion = 2;

using SubscribeStream = protocol::ReplyStream<v1::SubscribeItem>;

// Opens the Subscribe stream for `database` from `basis_t` (protocol version 2). Completes once
// the transactor accepted the stream, before its first message. A failed call, including a
// channel that cannot become ready, is PeerError::Status. Response metadata is discarded.
asio::awaitable<std::expected<SubscribeStream, PeerError>> subscribe_with(
    protocol::TransactorClient client, std::string database, std::uint64_t basis_t);

}  // namespace velsar::peer
