// Endpoint: a transactor or peer-server endpoint URI, parsed and mapped to a gRPC target.
//
// Accepted form: scheme "://" host [":" port] ["/"], scheme http or https (any case), host a DNS
// name (letters, digits, '-', '.', '_'), a dotted IPv4 address or a bracketed IPv6 address,
// port 1..65535 (default 80 for http, 443 for https). Everything else is refused with a
// description, so text from outside can never name something other than a TCP host and port
// (for example a unix socket or a resolver of gRPC's own).
//
// A plain value; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velsar::protocol {

struct Endpoint {
  enum class HostKind : std::uint8_t { Name, Ipv4, Ipv6 };

  bool https = false;
  HostKind host_kind = HostKind::Name;
  // The host as written, lower-cased; an IPv6 host without its brackets.
  std::string host;
  std::uint16_t port = 0;

  // The gRPC target: "dns:///name:port", "ipv4:a.b.c.d:port" or "ipv6:[addr]:port".
  std::string grpc_target() const;
  // True when the host is "localhost", an address in 127.0.0.0/8 or ::1.
  bool is_loopback() const;
};

// Parses an endpoint URI exactly as given (nothing is trimmed); on failure returns a
// description of the fault: "invalid URI" for text that is not a URI at all (empty, or holding
// a blank, a control byte or a byte outside ASCII), otherwise what is wrong with it (e.g.
// "invalid port", "unsupported scheme \"ftp\"").
std::expected<Endpoint, std::string> parse_endpoint(std::string_view text);

}  // namespace velsar::protocol
