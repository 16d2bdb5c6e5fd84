// A stand-in transactor that also serves the stand-in peer server over loopback gRPC, a
// RemotePeer connected to it and a LocalPeer connected to the same transactor, for the remote
// client tests.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "client/remote_db_backend.hpp"
#include "client/remote_peer.hpp"
#include "tests/cpp/client/fixture.hpp"

namespace velsar::client::test {

inline constexpr const char* kRemoteToken = "s3cret-token";

class RemoteFixture : public PeerFixture {
 protected:
  standin::DevServerOptions server_options() const override {
    standin::DevServerOptions o;
    o.token = kRemoteToken;
    o.peer_server = true;
    return o;
  }

  void SetUp() override {
    PeerFixture::SetUp();
    if (HasFatalFailure()) return;
    auto r = connect_remote(kRemoteToken);
    ASSERT_TRUE(r) << r.error().message();
    remote = std::move(*r);
  }

  ClientResult<std::shared_ptr<RemotePeer>> connect_remote(std::optional<std::string> token) {
    return await(RemotePeer::connect(server->endpoint(), "db", std::move(token), std::nullopt));
  }

  // Connects the local peer that answers are compared with.
  void connect_local() {
    auto config = fast_config({server->endpoint()});
    config.token = kRemoteToken;
    connect(std::move(config));
  }

  standin::StandInPeerServer& peer_server() { return *server->peer_server(); }

  std::shared_ptr<RemotePeer> remote;
};

}  // namespace velsar::client::test
