// Opening a gRPC channel to one endpoint URI, connected at once.
//
// Every channel we open gets the same settings: a 10-second limit for establishing the
// connection, no request time-out, no compression, received messages of at most 4,194,304 bytes,
// sent messages unlimited.
//
// Thread safety: the functions here are reentrant. open_endpoint blocks the calling thread for
// up to kConnectTimeout; call it on the blocking pool, never on a run-time worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <grpcpp/channel.h>

#include "protocol/endpoint.hpp"
#include "protocol/transport_error.hpp"

namespace velsar::protocol {

inline constexpr std::chrono::seconds kConnectTimeout{10};
inline constexpr int kMaxReceiveMessageBytes = 4'194'304;

// TLS client settings. When present on a channel, the channel is encrypted whatever the
// endpoint's scheme. Only the authority given here is trusted, never the system roots: settings
// without one trust no authority, so no server certificate can be verified and open_endpoint
// refuses them with a transport error before connecting.
struct TlsConfig {
  // The trusted CA certificates in PEM form; absent: none.
  std::optional<std::string> ca_certificate_pem;
  // The name the server certificate must carry, when it differs from the endpoint's host.
  std::optional<std::string> domain_name;
};

struct ChannelError {
  enum class Kind : std::uint8_t {
    // The endpoint text does not parse; `description` says why.
    BadEndpoint,
    // The TLS settings are unusable, the scheme needs TLS settings that are absent, or the
    // connection could not be made in time.
    Transport,
    // A bearer token would travel unencrypted to a host that is not loopback.
    TokenWithoutTls,
  };
  Kind kind = Kind::Transport;
  std::string description;
  TransportError transport;
};

// The fixed message of ChannelError::Kind::TokenWithoutTls.
inline constexpr std::string_view kTokenWithoutTlsMessage =
    "a bearer token is sent only over TLS or to a loopback host";

// Parses `endpoint`, applies `tls`, and connects within `connect_timeout` (kConnectTimeout
// unless a test shortens it). `sends_token` says whether calls on the channel will carry a
// bearer token: such a channel must be encrypted unless the host is loopback. Fails fast when
// the connection is refused. On failure nothing is left behind.
std::expected<std::shared_ptr<grpc::Channel>, ChannelError> open_endpoint(
    std::string_view endpoint, const std::optional<TlsConfig>& tls, bool sends_token,
    std::chrono::milliseconds connect_timeout = kConnectTimeout);

}  // namespace velsar::protocol
