#include "protocol/channel.hpp"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

namespace velsar::protocol {

namespace {

ChannelError transport_failure(std::string detail) {
  ChannelError e;
  e.kind = ChannelError::Kind::Transport;
  e.transport = TransportError{TransportErrorKind::Transport, std::move(detail)};
  return e;
}

// True when `pem` holds at least one certificate and nothing else that fails to parse. gRPC
// accepts any bytes here and only fails at the handshake; checking first turns an unusable CA
// into an error at open instead of a connection that never comes up.
bool is_usable_pem(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return false;
  int count = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_free(cert);
    ++count;
  }
  BIO_free(bio);
  return count > 0;
}

// "connection not established within 10 seconds", or the milliseconds of a shorter time-out.
std::string not_established_within(std::chrono::milliseconds timeout) {
  if (timeout % std::chrono::seconds(1) == std::chrono::milliseconds(0)) {
    return "connection not established within " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) +
           " seconds";
  }
  return "connection not established within " + std::to_string(timeout.count()) + " ms";
}

}  // namespace

std::expected<std::shared_ptr<grpc::Channel>, ChannelError> open_endpoint(
    std::string_view endpoint, const std::optional<TlsConfig>& tls, bool sends_token,
    std::chrono::milliseconds connect_timeout) {
  auto parsed = parse_endpoint(endpoint);
  if (!parsed) {
    ChannelError e;
    e.kind = ChannelError::Kind::BadEndpoint;
    e.description = std::move(parsed.error());
    return std::unexpected(std::move(e));
  }
  if (parsed->https && !tls) return std::unexpected(transport_failure("https endpoint without TLS settings"));
  if (tls && !tls->ca_certificate_pem) {
    // gRPC would fall back to its default roots; with no authority trusted no handshake can
    // succeed, so nothing is attempted.
    return std::unexpected(transport_failure("no certificate authority is trusted"));
  }
  if (sends_token && !tls && !parsed->is_loopback()) {
    ChannelError e;
    e.kind = ChannelError::Kind::TokenWithoutTls;
    e.description = std::string(kTokenWithoutTlsMessage);
    return std::unexpected(std::move(e));
  }

  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxReceiveMessageBytes);
  args.SetMaxSendMessageSize(-1);
  // Each channel gets its own connection, so closing one never disturbs another.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  if (tls) {
    if (!is_usable_pem(*tls->ca_certificate_pem)) {
      return std::unexpected(transport_failure("CA certificate is not usable PEM"));
    }
    grpc::SslCredentialsOptions options;
    // Never empty here: gRPC reads an empty root set as "use the default roots".
    options.pem_root_certs = *tls->ca_certificate_pem;
    if (tls->domain_name) args.SetSslTargetNameOverride(*tls->domain_name);
    credentials = grpc::SslCredentials(options);
  } else {
    credentials = grpc::InsecureChannelCredentials();
  }
  auto channel = grpc::CreateCustomChannel(parsed->grpc_target(), credentials, args);

  // Connect now. A refused connection moves the channel to TRANSIENT_FAILURE, which ends the
  // wait at once instead of retrying until the deadline.
  const auto deadline = std::chrono::system_clock::now() + connect_timeout;
  grpc_connectivity_state state = channel->GetState(/*try_to_connect=*/true);
  while (state != GRPC_CHANNEL_READY) {
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
      return std::unexpected(transport_failure("connection failed"));
    }
    if (!channel->WaitForStateChange(state, deadline)) {
      return std::unexpected(transport_failure(not_established_within(connect_timeout)));
    }
    state = channel->GetState(/*try_to_connect=*/true);
  }
  return channel;
}

}  // namespace velsar::protocol
