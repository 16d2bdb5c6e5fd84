/*
 * Runs parse_endpoint over two tables, one of URIs it must accept and one of texts it must refuse.
 * An accepted URI is judged by the gRPC target built from it and by its https and loopback flags,
 * a refused one by the exact error text. The cases share no state, but a failed ASSERT ends the
 * table it occurs in.
 */
#include "protocol/endpoint.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velsar::protocol {
namespace {

struct GoodCase {
  const char* text;
  const char* target;
  bool https;
  bool loopback;
};

TEST(Endpoint, MapsAcceptedUrisToTcpTargets) {
  const std::vector<GoodCase> cases = {
      {"http://127.0.0.1:50051", "ipv4:127.0.0.1:50051", false, true},
      {"http://127.9.8.7:1", "ipv4:127.9.8.7:1", false, true},
      {"HTTP://LocalHost:8080/", "dns:///localhost:8080", false, true},
      {"https://example.com", "dns:///example.com:443", true, false},
      {"http://example.com", "dns:///example.com:80", false, false},
      {"https://[::1]:9", "ipv6:[::1]:9", true, true},
      {"http://[2001:db8::1]:65535", "ipv6:[2001:db8::1]:65535", false, false},
      {"http://10.0.0.1:7", "ipv4:10.0.0.1:7", false, false},
      {"http://localhost.example.com:7", "dns:///localhost.example.com:7", false, false},
      {"http://128.0.0.1:7", "ipv4:128.0.0.1:7", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto ep = parse_endpoint(c.text);
    ASSERT_TRUE(ep.has_value()) << ep.error();
    EXPECT_EQ(ep->grpc_target(), c.target);
    EXPECT_EQ(ep->https, c.https);
    EXPECT_EQ(ep->is_loopback(), c.loopback);
  }
}

struct BadCase {
  // A std::string, because one case contains a zero byte that would end a C string early.
  std::string text;
  const char* description;
};

TEST(Endpoint, RefusesAnythingButSchemeHostAndPort) {
  // Ports run from 1 to 65535, so both neighbours are tried. A numeric host such as 127.1 must be
  // a full IPv4 address and is not passed on as a name.
  const std::vector<BadCase> cases = {
      {"", "invalid URI"},
      {"not a uri", "invalid URI"},
      {"127.0.0.1:50051", "missing scheme"},
      {"unix:///tmp/sock", "unsupported scheme \"unix\""},
      {"ftp://host:1", "unsupported scheme \"ftp\""},
      {"unix://host", "unsupported scheme \"unix\""},
      {"http://", "empty host"},
      {"http://:80", "empty host"},
      {"http://host:0", "invalid port"},
      {"http://host:65536", "invalid port"},
      {"http://host:", "invalid port"},
      {"http://host:12a", "invalid port"},
      {"http://host:1/path", "endpoint must not have a path"},
      {"http://user@host:1", "endpoint must be only a scheme, a host and a port"},
      {"http://host:1?x", "endpoint must be only a scheme, a host and a port"},
      {"http://ho%2fst:1", "invalid host"},
      {"http://[::1", "invalid IPv6 address"},
      {"http://[zz]:1", "invalid IPv6 address"},
      {"http://[::1]x", "invalid authority"},
      {"http://127.1:80", "invalid IPv4 address"},
      {"http://300.0.0.1:80", "invalid IPv4 address"},
      {std::string("http://h\0st:1", 13), "invalid URI"},
      {"http://caf\xc3\xa9:1", "invalid URI"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto ep = parse_endpoint(c.text);
    ASSERT_FALSE(ep.has_value());
    EXPECT_EQ(ep.error(), c.description);
  }
}

}  // namespace
}  // namespace velsar::protocol
