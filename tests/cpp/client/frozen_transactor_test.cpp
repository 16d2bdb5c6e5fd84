// A transactor that stops answering without closing its connection (a frozen process): a transact
// or a sync in flight ends with DEADLINE_EXCEEDED once the transact window is over, instead of
// waiting for ever. The server is the built velsar-devserver in a process of its own, frozen with
// SIGSTOP after the peer has connected.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "client/local_peer.hpp"
#include "tests/cpp/client/fixture.hpp"
#include "tests/cpp/support/devserver_process.hpp"

namespace velsar::client::test {
namespace {

using namespace std::chrono_literals;

// Short, so the test does not wait 30 seconds; the behaviour is the same at any length.
constexpr auto kWindow = 2s;
// Guards against a hang, never a measure of speed.
constexpr auto kHangGuard = 30s;

class FrozenTransactor : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string address = server.listening_address();
    ASSERT_FALSE(address.empty());
    peer::ConnectConfig config = peer::ConnectConfig::create("http://" + address, "db");
    config.transact_timeout = kWindow;
    auto p = await(LocalPeer::connect(std::move(config)));
    ASSERT_TRUE(p) << p.error().message();
    peer = std::move(*p);
    // The server answers before it is frozen.
    auto r = await(peer->transact({attribute("person/name", "string")}));
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(server.freeze());
  }

  void TearDown() override {
    server.thaw();
    peer.reset();
  }

  // Expects the call to have failed with DEADLINE_EXCEEDED (which the binding raises as
  // ConnectionFailedError) once the window was over, and not much later.
  template <class T>
  void expect_deadline_exceeded(Pending<T> call) {
    const auto start = std::chrono::steady_clock::now();
    auto r = await(std::move(call));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    const ClientError& error = r.error();
    ASSERT_EQ(error.kind(), ClientError::Kind::Peer) << error.message();
    const peer::PeerError& e = error.as<ClientError::Peer>().error;
    ASSERT_EQ(e.kind(), peer::PeerError::Kind::Status) << error.message();
    EXPECT_EQ(e.as<peer::PeerError::Status>().status.error_code(),
              grpc::StatusCode::DEADLINE_EXCEEDED);
    EXPECT_GE(took, kWindow - 50ms);
    EXPECT_LT(took, kWindow + kHangGuard);
  }

  velsar::test::DevServerProcess server{VELSAR_DEVSERVER_PATH,
                                        {"--listen", "127.0.0.1:0", "--database", "db"},
                                        kHangGuard};
  std::shared_ptr<LocalPeer> peer;
};

TEST_F(FrozenTransactor, ATransactInFlightEndsWhenItsWindowIsOver) {
  expect_deadline_exceeded(
      peer->transact({edn_map({{kw("db/id"), str("t")}, {kw("person/name"), str("Tim")}})}));
}

TEST_F(FrozenTransactor, ASyncInFlightEndsAfterTheSameWindow) {
  expect_deadline_exceeded(peer->sync());
}

}  // namespace
}  // namespace velsar::client::test
