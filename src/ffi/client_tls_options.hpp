// ClientTlsOptions: the TLS arguments of the functions that open channels, checked at the call.
// Plain values and pure functions; safe from any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/channel.hpp"

namespace velsar::ffi {

// The message of client_tls_options' refusal; raised as ValueError by the binding.
inline constexpr std::string_view kCustomTlsNeedsHttps =
    "custom TLS options require an https:// endpoint";

struct ClientTlsOptions {
  std::optional<std::string> ca_pem;  // trusted authority, PEM; not parsed here
  std::optional<std::string> domain;  // name to verify instead of the endpoint's host

  // The channel layer's TLS settings: the CA when given as the only trusted authority (without
  // one no authority is trusted, not even the system roots) and the domain override when given.
  protocol::TlsConfig into_config() &&;
};

// tls true: the options as given (either may be absent). tls false with neither given: no TLS.
// tls false with either given, even empty: kCustomTlsNeedsHttps.
std::expected<std::optional<ClientTlsOptions>, std::string_view> client_tls_options(
    bool tls, std::optional<std::string> ca_pem, std::optional<std::string> domain);

}  // namespace velsar::ffi
