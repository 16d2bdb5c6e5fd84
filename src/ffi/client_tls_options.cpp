/*
 * Turns the TLS arguments of a connect call into a refusal, no TLS, or settings for the channel
 * layer.
 */
#include "ffi/client_tls_options.hpp"

namespace velsar::ffi {

// Empties the options, so a caller that still needs them converts a copy.
protocol::TlsConfig ClientTlsOptions::into_config() && {
  protocol::TlsConfig config;
  config.ca_certificate_pem = std::move(ca_pem);
  config.domain_name = std::move(domain);
  return config;
}

std::expected<std::optional<ClientTlsOptions>, std::string_view> client_tls_options(
    bool tls, std::optional<std::string> ca_pem, std::optional<std::string> domain) {
  if (tls) return ClientTlsOptions{std::move(ca_pem), std::move(domain)};
  if (ca_pem || domain) return std::unexpected(kCustomTlsNeedsHttps);
  return std::optional<ClientTlsOptions>();
}

}  // namespace velsar::ffi
