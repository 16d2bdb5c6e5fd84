/*
 * Opens a transactor channel and translates the protocol layer's failure kinds into PeerError
 * cases. The blocking function does the work; the awaitable one hands it to the blocking pool so
 * that the waiting task's thread stays free.
 */
#include "peer/open_channel.hpp"

#include "runtime/runtime.hpp"

namespace velsar::peer {

std::expected<std::shared_ptr<grpc::Channel>, PeerError> open_channel_blocking(
    const ConnectConfig& config, std::string_view endpoint) {
  // Only the presence of a token is passed on, not the token itself.
  auto channel = protocol::open_endpoint(endpoint, config.tls, config.token.has_value(),
                                         config.connect_timeout);
  if (channel) return std::move(*channel);
  auto& error = channel.error();
  switch (error.kind) {
    case protocol::ChannelError::Kind::BadEndpoint:
      return std::unexpected(PeerError::message("bad endpoint: " + error.description));
    case protocol::ChannelError::Kind::TokenWithoutTls:
      return std::unexpected(PeerError::message(std::move(error.description)));
    // Leaves the switch for the return below, the one case that keeps the structured error instead
    // of a text.
    case protocol::ChannelError::Kind::Transport:
      break;
  }
  return std::unexpected(PeerError(PeerError::Transport{std::move(error.transport)}));
}

asio::awaitable<std::expected<std::shared_ptr<grpc::Channel>, PeerError>> open_channel(
    ConnectConfig config, std::string endpoint) {
  // The work is a named local, not a temporary inside the co_await expression: g++ 12 destroys
  // such temporaries twice.
  auto open = [config = std::move(config), endpoint = std::move(endpoint)] {
    return open_channel_blocking(config, endpoint);
  };
  auto opened = co_await runtime::run_blocking(std::move(open));
  co_return opened;
}

}  // namespace velsar::peer
