// DevServer: a real gRPC server serving velsar.v1.Transactor and velsar.v1.Catalog from a
// StandInTransactor, for tests in-process and for the velsar-devserver command. With
// `peer_server` it also serves velsar.v1.PeerServer on the same port (StandInPeerServer), from a
// local peer of its own connected to this server.
//
// Every call is checked before it reaches the transactor: with a token configured, a call whose
// `authorization` metadata is not "Bearer " followed by the token fails with UNAUTHENTICATED.
// The transactor outlives the server: stopping a server and starting another one on the same
// port over the same transactor is a transactor restart as a subscriber sees it.
//
// Thread safety: start, stop and the accessors may be called from any thread; stop and the
// destructor must not run on a gRPC thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <expected>
#include <grpcpp/server.h>

#include "testing/stand_in_peer_server.hpp"
#include "testing/stand_in_transactor.hpp"

namespace velsar::standin {

struct DevServerOptions {
  // HOST:PORT; port 0 picks a free port.
  std::string listen = "127.0.0.1:0";
  // When set, every call must carry it as its bearer token.
  std::optional<std::string> token;
  // PEM files; when both are set the server speaks TLS only.
  std::optional<std::filesystem::path> tls_cert;
  std::optional<std::filesystem::path> tls_key;
  // Also serve velsar.v1.PeerServer. Its local peer connects with the token; with TLS, or a
  // listening address that is neither loopback nor a wildcard, it connects through a second,
  // unencrypted port bound to 127.0.0.1 alone that checks the token as the first does.
  bool peer_server = false;
};

class DevServer {
 public:
  // Starts serving `transactor` on options.listen. Fails with a message when the address cannot
  // be bound or the TLS files cannot be read (a certificate without a key, or the reverse,
  // fails too).
  static std::expected<std::unique_ptr<DevServer>, std::string> start(
      std::shared_ptr<StandInTransactor> transactor, DevServerOptions options);
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  // Cancels the open calls and stops serving; the port is free afterwards. Idempotent.
  void stop();

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  // HOST:PORT with the bound port.
  std::string address() const { return host_ + ":" + std::to_string(port_); }
  // The endpoint URI a client connects to: http:// or https:// and address().
  std::string endpoint() const;

  StandInTransactor& transactor() const { return *transactor_; }
  // The peer-server service, or null without options.peer_server.
  StandInPeerServer* peer_server() const { return peer_server_.get(); }

 private:
  class Services;
  DevServer() = default;

  std::shared_ptr<StandInTransactor> transactor_;
  std::unique_ptr<Services> services_;  // outlives server_
  std::unique_ptr<StandInPeerServer> peer_server_;  // outlives server_; may be null
  std::unique_ptr<grpc::Server> server_;
  std::string host_;
  int port_ = 0;
  bool tls_ = false;
};

}  // namespace velsar::standin
