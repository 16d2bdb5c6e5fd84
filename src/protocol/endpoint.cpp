/*
 * Turns endpoint URI text into an Endpoint and answers questions about the result. parse_endpoint
 * narrows the text step by step: a byte check on the whole input, the scheme, an optional closing
 * slash, then host and port, and each step relies on what the earlier ones refused. The host kind
 * chosen while parsing decides how grpc_target and is_loopback read the host string, so the two
 * fields must change together.
 */
#include "protocol/endpoint.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include "core/format.hpp"

namespace velsar::protocol {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char may hold.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool is_name_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) || c == '-' || c == '.' || c == '_';
}

std::expected<std::uint16_t, std::string> parse_port(std::string_view text) {
  // The limit of five digits keeps the value at or below 99999, so from_chars cannot overflow and
  // its result needs no check. Leading zeros pass within that length: "00080" is port 80, while
  // "000080" is refused.
  if (text.empty() || text.size() > 5 ||
      !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::unexpected("invalid port");
  }
  unsigned value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value == 0 || value > 65535) return std::unexpected("invalid port");
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::expected<Endpoint, std::string> parse_endpoint(std::string_view text) {
  // This check comes first because later steps build on it: with no NUL byte in the text, the
  // c_str() calls below hand the entire host to inet_pton.
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F) return std::unexpected("invalid URI");
  }
  if (text.empty()) return std::unexpected("invalid URI");
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) return std::unexpected("missing scheme");
  Endpoint ep;
  const std::string scheme = lower(text.substr(0, sep));
  if (scheme == "https") {
    ep.https = true;
  } else if (scheme != "http") {
    return std::unexpected("unsupported scheme " + core::quoted(text.substr(0, sep)));
  }
  std::string_view rest = text.substr(sep + 3);
  // A lone slash at the end is dropped: "db:80/" becomes "db:80", while "db:80/x" is refused.
  if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
    if (rest.substr(slash) != "/") return std::unexpected("endpoint must not have a path");
    rest = rest.substr(0, slash);
  }
  if (rest.find_first_of("?#@") != std::string_view::npos) {
    return std::unexpected("endpoint must be only a scheme, a host and a port");
  }
  std::string_view host;
  std::string_view port_text;
  bool has_port = false;
  // An IPv6 address needs its brackets because its own colons would otherwise be taken for the
  // port separator.
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::unexpected("invalid IPv6 address");
    // For "[::1]:80" the closing bracket is at index 4, so the host is the three characters "::1"
    // and ":80" is left for the port.
    host = rest.substr(1, close - 1);
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return std::unexpected("invalid authority");
      port_text = after.substr(1);
      has_port = true;
    }
    std::array<unsigned char, 16> addr{};
    const std::string h(host);
    if (inet_pton(AF_INET6, h.c_str(), addr.data()) != 1) {
      return std::unexpected("invalid IPv6 address");
    }
    ep.host_kind = Endpoint::HostKind::Ipv6;
  } else {
    const auto colon = rest.find(':');
    // Without a colon the count is npos, and substr then takes the whole rest as the host.
    host = rest.substr(0, colon);
    if (colon != std::string_view::npos) {
      port_text = rest.substr(colon + 1);
      has_port = true;
    }
    if (host.empty()) return std::unexpected("empty host");
    if (!std::ranges::all_of(host, is_name_char)) return std::unexpected("invalid host");
    std::array<unsigned char, 4> addr{};
    const std::string h(host);
    const bool all_digits_and_dots =
        std::ranges::all_of(host, [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
    // A host of digits and dots must be a complete IPv4 address: "1.2.3" is refused rather than
    // passed on as a DNS name, while "1.2.3.a" counts as a name.
    if (all_digits_and_dots) {
      if (inet_pton(AF_INET, h.c_str(), addr.data()) != 1) {
        return std::unexpected("invalid IPv4 address");
      }
      ep.host_kind = Endpoint::HostKind::Ipv4;
    }
  }
  ep.host = lower(host);
  if (has_port) {
    auto port = parse_port(port_text);
    if (!port) return std::unexpected(port.error());
    ep.port = *port;
  } else {
    ep.port = ep.https ? 443 : 80;
  }
  return ep;
}

std::string Endpoint::grpc_target() const {
  const std::string port_text = std::to_string(port);
  switch (host_kind) {
    case HostKind::Ipv4:
      return "ipv4:" + host + ":" + port_text;
    case HostKind::Ipv6:
      return "ipv6:[" + host + "]:" + port_text;
    case HostKind::Name:
      break;
  }
  return "dns:///" + host + ":" + port_text;
}

bool Endpoint::is_loopback() const {
  switch (host_kind) {
    case HostKind::Ipv4:
      return host.starts_with("127.");
    case HostKind::Ipv6: {
      // The comparison is made on the binary address because one address has several spellings:
      // "::1" and "0:0:0:0:0:0:0:1" both match.
      std::array<unsigned char, 16> addr{};
      if (inet_pton(AF_INET6, host.c_str(), addr.data()) != 1) return false;
      static constexpr std::array<unsigned char, 16> kLoopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                                  0, 0, 0, 0, 0, 0, 0, 1};
      return addr == kLoopback;
    }
    case HostKind::Name:
      break;
  }
  return host == "localhost";
}

}  // namespace velsar::protocol
