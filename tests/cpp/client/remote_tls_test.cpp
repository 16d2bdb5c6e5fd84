// A remote peer over TLS: the stand-in peer server behind a TLS listener (its own local peer
// reaching the transactor through the loopback-only plain port), a client that trusts the
// authority, and one that does not.
#include <gtest/gtest.h>

#include <fstream>

#include "testing/test_pki.hpp"
#include "tests/cpp/client/remote_fixture.hpp"
#include "tests/cpp/support/temp_dir.hpp"

namespace velsar::client::test {
namespace {

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

TEST(RemoteTls, ReadsAndTransactsOverTlsOnlyWithTheTrustedAuthority) {
  standin::TestPki pki;
  store::test::TempDir dir;
  write_file(dir.path() / "cert.pem", pki.server_certificate_pem());
  write_file(dir.path() / "key.pem", pki.server_key_pem());
  standin::StandInOptions options;
  options.database = "db";
  options.heartbeat_interval_ms = 0;
  auto transactor = standin::StandInTransactor::create(options);
  ASSERT_TRUE(transactor) << transactor.error();
  standin::DevServerOptions server_options;
  server_options.token = kRemoteToken;
  server_options.tls_cert = dir.path() / "cert.pem";
  server_options.tls_key = dir.path() / "key.pem";
  server_options.peer_server = true;
  auto server = standin::DevServer::start(*transactor, std::move(server_options));
  ASSERT_TRUE(server) << server.error();
  const std::string endpoint = (*server)->endpoint();
  ASSERT_TRUE(endpoint.starts_with("https://")) << endpoint;

  auto trusted = await(RemotePeer::connect(
      endpoint, "db", kRemoteToken, protocol::TlsConfig{pki.ca_pem(), std::string(standin::kTestServerName)}));
  ASSERT_TRUE(trusted) << trusted.error().message();
  TransactReport r = ok((*trusted)->transact({attribute("person/name", "string")}));
  EXPECT_EQ(r.basis_t, 1u);
  StatsReport stats = ok(r.db_after.stats());
  EXPECT_EQ(stats.basis_t, 1u);

  // An authority that signed nothing here: the handshake fails, a transport error.
  auto untrusted = await(RemotePeer::connect(
      endpoint, "db", kRemoteToken, protocol::TlsConfig{pki.other_ca_pem(), std::string(standin::kTestServerName)}));
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind(), ClientError::Kind::Transport) << untrusted.error().message();
}

}  // namespace
}  // namespace velsar::client::test
