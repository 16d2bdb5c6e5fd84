// Opening channels against real listeners on 127.0.0.1.
#include "protocol/channel.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "testing/grpc_test_server.hpp"
#include "testing/test_pki.hpp"

namespace velsar::protocol {
namespace {

using standin::ClosedPort;
using standin::ScriptedServer;
using standin::ServerTls;
using standin::SilentListener;
using standin::TestPki;

std::string loopback(int port, const char* scheme = "http") {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port);
}

TEST(OpenEndpoint, ConnectsToAPlainServer) {
  ScriptedServer server;
  auto channel = open_endpoint(server.endpoint(), std::nullopt, /*sends_token=*/false);
  ASSERT_TRUE(channel.has_value()) << channel.error().transport.detail;
  // GetState(false) only reports the state and does not start a connection, so READY shows that
  // open_endpoint itself had already connected.
  EXPECT_EQ((*channel)->GetState(false), GRPC_CHANNEL_READY);
}

TEST(OpenEndpoint, RefusesAnUnparsableEndpointBeforeConnecting) {
  auto channel = open_endpoint("not a uri", std::nullopt, false);
  ASSERT_FALSE(channel.has_value());
  EXPECT_EQ(channel.error().kind, ChannelError::Kind::BadEndpoint);
  EXPECT_EQ(channel.error().description, "invalid URI");
}

// The server is running, so the failure comes from the missing settings and not from an
// unreachable port. The message stays generic, while the detail carries the cause.
TEST(OpenEndpoint, RefusesHttpsWithoutTlsSettings) {
  ScriptedServer server;
  auto channel = open_endpoint(loopback(server.port(), "https"), std::nullopt, false);
  ASSERT_FALSE(channel.has_value());
  EXPECT_EQ(channel.error().kind, ChannelError::Kind::Transport);
  EXPECT_EQ(channel.error().transport.message(), "transport error");
  EXPECT_EQ(channel.error().transport.detail, "https endpoint without TLS settings");
  EXPECT_TRUE(server.calls().empty());
}

TEST(OpenEndpoint, ClosedPortFailsWithoutWaitingForTheTimeOut) {
  ClosedPort closed;
  auto channel = open_endpoint(loopback(closed.port()), std::nullopt, false);
  ASSERT_FALSE(channel.has_value());
  EXPECT_EQ(channel.error().kind, ChannelError::Kind::Transport);
  // The time-out has its own wording, "connection not established within ...", so this text tells
  // a refused connection from an expired wait.
  EXPECT_EQ(channel.error().transport.detail, "connection failed");
}

TEST(OpenEndpoint, ListenerThatNeverSpeaksHttp2TimesOut) {
  // The TCP port is open here, unlike ClosedPort, so only the time limit can end the attempt. The
  // 300 ms passed in keep the test short and must reappear in the detail.
  SilentListener silent;
  auto channel = open_endpoint(loopback(silent.port()), std::nullopt, false,
                               std::chrono::milliseconds(300));
  ASSERT_FALSE(channel.has_value());
  EXPECT_EQ(channel.error().kind, ChannelError::Kind::Transport);
  EXPECT_EQ(channel.error().transport.detail, "connection not established within 300 ms");
}

TEST(OpenEndpoint, BearerTokenNeedsTlsUnlessTheHostIsLoopback) {
  // Refused before any lookup or connection.
  for (const char* endpoint : {"http://velsar.invalid:1", "http://[2001:db8::1]:1",
                               "http://10.0.0.1:1"}) {
    SCOPED_TRACE(endpoint);
    auto channel = open_endpoint(endpoint, std::nullopt, /*sends_token=*/true);
    ASSERT_FALSE(channel.has_value());
    EXPECT_EQ(channel.error().kind, ChannelError::Kind::TokenWithoutTls);
    EXPECT_EQ(channel.error().description, kTokenWithoutTlsMessage);
  }
  ScriptedServer server;
  // The same flag on a plain connection is accepted once the host is 127.0.0.1.
  EXPECT_TRUE(open_endpoint(server.endpoint(), std::nullopt, true).has_value());
}

// One TestPki serves the whole suite: it is created before the first test and deleted after the
// last. Tests borrow the pointer and must not delete it.
class OpenEndpointTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new TestPki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  static TestPki* pki_;
};
TestPki* OpenEndpointTls::pki_ = nullptr;

TEST_F(OpenEndpointTls, TrustsTheGivenCaUnderTheDomainOverride) {
  ScriptedServer server(ServerTls{pki_->server_key_pem(), pki_->server_certificate_pem()});
  struct Case {
    const char* name;
    std::optional<std::string> ca;
    std::optional<std::string> domain;
    const char* scheme;
    bool connects;
  };
  const std::vector<Case> cases = {
      {"ca_and_override", pki_->ca_pem(), standin::kTestServerName, "https", true},
      {"tls_settings_on_http_scheme_still_encrypt", pki_->ca_pem(), standin::kTestServerName,
       "http", true},
      {"wrong_ca", pki_->other_ca_pem(), standin::kTestServerName, "https", false},
      {"name_mismatch_without_override", pki_->ca_pem(), std::nullopt, "https", false},
      {"override_naming_another_host", pki_->ca_pem(), std::string("other.test"), "https", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto channel = open_endpoint(loopback(server.port(), c.scheme), TlsConfig{c.ca, c.domain},
                                 /*sends_token=*/true);
    // A non-fatal check, so one failing row does not hide the results of the others.
    EXPECT_EQ(channel.has_value(), c.connects);
    if (!channel.has_value()) {
      EXPECT_EQ(channel.error().kind, ChannelError::Kind::Transport);
      EXPECT_EQ(channel.error().transport.message(), "transport error");
    }
  }
}

// Settings without a CA trust nobody, not gRPC's default roots. The default roots are pointed at
// the CA that signed the server, so falling back to them would connect.
TEST_F(OpenEndpointTls, WithoutACaNoAuthorityIsTrusted) {
  // The process id in the name keeps test processes running at the same time from overwriting each
  // other's file.
  const auto roots = std::filesystem::temp_directory_path() /
                     ("velsar-default-roots-" + std::to_string(::getpid()) + ".pem");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // gRPC could read the file.
  std::ofstream(roots) << pki_->ca_pem();
  ::setenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", roots.c_str(), 1);
  ScriptedServer server(ServerTls{pki_->server_key_pem(), pki_->server_certificate_pem()});
  // The refusal must not depend on the domain: naming the right server does not make up for a
  // missing CA.
  for (const auto& domain : {std::optional<std::string>(standin::kTestServerName),
                             std::optional<std::string>()}) {
    SCOPED_TRACE(domain.value_or("no domain"));
    auto channel = open_endpoint(loopback(server.port(), "https"), TlsConfig{std::nullopt, domain},
                                 /*sends_token=*/false);
    ASSERT_FALSE(channel.has_value());
    EXPECT_EQ(channel.error().kind, ChannelError::Kind::Transport);
    EXPECT_EQ(channel.error().transport.detail, "no certificate authority is trusted");
  }
  ::unsetenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH");
  std::filesystem::remove(roots);
}

TEST_F(OpenEndpointTls, UnusableCaIsATransportErrorAtOpen) {
  // Nothing listens on this port, so a CA examined only after connecting would show up as
  // "connection failed". Getting the PEM error instead proves that the certificate is checked
  // first.
  ClosedPort closed;
  // The last entry has a proper opening line but is cut off before the closing one, so looking for
  // the header alone would not be enough.
  for (const char* pem : {"", "not a certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n"}) {
    SCOPED_TRACE(pem);
    auto channel = open_endpoint(loopback(closed.port(), "https"),
                                 TlsConfig{std::string(pem), std::nullopt}, false);
    ASSERT_FALSE(channel.has_value());
    EXPECT_EQ(channel.error().kind, ChannelError::Kind::Transport);
    EXPECT_EQ(channel.error().transport.detail, "CA certificate is not usable PEM");
  }
}

// The client sends plaintext HTTP/2 where the server expects a TLS handshake. Only the kind is
// checked, not the detail.
TEST_F(OpenEndpointTls, PlainClientAgainstTlsServerFails) {
  ScriptedServer server(ServerTls{pki_->server_key_pem(), pki_->server_certificate_pem()});
  auto channel = open_endpoint(server.endpoint(), std::nullopt, false);
  ASSERT_FALSE(channel.has_value());
  EXPECT_EQ(channel.error().kind, ChannelError::Kind::Transport);
}

}  // namespace
}  // namespace velsar::protocol
