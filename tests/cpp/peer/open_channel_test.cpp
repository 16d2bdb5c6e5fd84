// open_channel's errors as the connection sees them, against listeners on 127.0.0.1.
#include "peer/open_channel.hpp"

#include <gtest/gtest.h>

#include "testing/grpc_test_server.hpp"

namespace velsar::peer {
namespace {

TEST(OpenChannel, UnparsableEndpointIsABadEndpointMessage) {
  // The endpoint under test is passed to open_channel_blocking separately; the "x" in the config
  // appears in none of the expected texts.
  const ConnectConfig config = ConnectConfig::create("x", "db");
  // Each entry fails at a different step of parsing: no URI at all, no scheme before the host, and
  // a port above 65535.
  for (const auto& [endpoint, text] : std::vector<std::pair<const char*, const char*>>{
           {"not a uri", "bad endpoint: invalid URI"},
           {"localhost:1", "bad endpoint: missing scheme"},
           {"http://h:99999", "bad endpoint: invalid port"}}) {
    SCOPED_TRACE(endpoint);
    auto channel = open_channel_blocking(config, endpoint);
    ASSERT_FALSE(channel.has_value());
    ASSERT_EQ(channel.error().kind(), PeerError::Kind::Message);
    EXPECT_EQ(channel.error().as<PeerError::Message>().text, text);
  }
}

TEST(OpenChannel, HttpsWithoutTlsAndClosedPortAreTransportErrors) {
  standin::ClosedPort closed;
  const std::string port = std::to_string(closed.port());
  const ConnectConfig config = ConnectConfig::create("x", "db");
  // The two endpoints differ only in their scheme, and both must end in the same kind and the same
  // general text, without detail about the cause.
  for (const std::string& endpoint : {"https://127.0.0.1:" + port, "http://127.0.0.1:" + port}) {
    SCOPED_TRACE(endpoint);
    auto channel = open_channel_blocking(config, endpoint);
    ASSERT_FALSE(channel.has_value());
    ASSERT_EQ(channel.error().kind(), PeerError::Kind::Transport);
    EXPECT_EQ(channel.error().as<PeerError::Transport>().error.message(), "transport error");
  }
}

TEST(OpenChannel, TokenOverPlainHttpOnlyToLoopback) {
  ConnectConfig config = ConnectConfig::create("x", "db");
  config.token = "s3cr3t";
  // Names under .invalid never resolve, so an attempt to connect would end in a Transport error.
  // Getting a Message shows that the token rule is applied before any connection is made.
  auto refused = open_channel_blocking(config, "http://velsar.invalid:1");
  ASSERT_FALSE(refused.has_value());
  ASSERT_EQ(refused.error().kind(), PeerError::Kind::Message);
  EXPECT_EQ(refused.error().as<PeerError::Message>().text,
            "a bearer token is sent only over TLS or to a loopback host");
  // The error text may end up in logs, so it must not repeat the token.
  EXPECT_EQ(refused.error().as<PeerError::Message>().text.find("s3cr3t"), std::string::npos);

  // The scripted server listens on loopback without TLS, so the same token that was refused above
  // is accepted here.
  standin::ScriptedServer server;
  EXPECT_TRUE(open_channel_blocking(config, server.endpoint()).has_value());
}

}  // namespace
}  // namespace velsar::peer
