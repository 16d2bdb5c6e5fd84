// open_channel: the one way the connection and storage discovery open a channel to a
// transactor endpoint.
//
// Thread safety: reentrant. open_channel_blocking blocks the calling thread for up to
// the config's connect_timeout; open_channel runs it on the blocking pool.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include <grpcpp/channel.h>

#include "peer/connect_config.hpp"
#include "peer/peer_error.hpp"

namespace velsar::peer {

// Opens a channel to `endpoint` with the TLS settings of `config`, connected at once. A channel
// for settings holding a token must be encrypted unless the endpoint's host is loopback.
// Errors: PeerError::Message "bad endpoint: {}" for an endpoint that does not parse;
// PeerError::Message with protocol::kTokenWithoutTlsMessage for a token that would travel in
// the clear; PeerError::Transport for unusable TLS settings, an https endpoint without them, a
// refused connection or one not made within the connect time-out. A failure leaves nothing
// behind.
std::expected<std::shared_ptr<grpc::Channel>, PeerError> open_channel_blocking(
    const ConnectConfig& config, std::string_view endpoint);

// open_channel_blocking on the blocking pool; resumes on the awaiting task's executor.
asio::awaitable<std::expected<std::shared_ptr<grpc::Channel>, PeerError>> open_channel(
    ConnectConfig config, std::string endpoint);

}  // namespace velsar::peer
