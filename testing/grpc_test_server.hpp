// A scripted gRPC server on 127.0.0.1 for tests of our clients, and two listeners that misbehave
// at the TCP level.
//
// ScriptedServer answers every method path with the Script set for it (OK without messages by
// default), sends message bytes as given (so tests can send replies that do not decode), records
// each call's method, metadata and request bytes, and can hold a stream after its initial
// metadata until release(). It serves plain HTTP/2, or TLS with a given key and certificate.
//
// Thread safety: every member function may be called from any thread while the server runs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server.h>

namespace velsar::standin {

struct Script {
  // Each message's bytes, sent in order before the status.
  std::vector<std::string> messages;
  grpc::Status status = grpc::Status::OK;
  // Send the initial metadata at once, then wait for release() before the messages.
  bool hold = false;
};

struct ReceivedCall {
  std::string method;
  std::multimap<std::string, std::string> metadata;
  std::string request;
};

struct ServerTls {
  std::string key_pem;
  std::string certificate_pem;
};

class ScriptedServer {
 public:
  // Starts listening on 127.0.0.1 at a port the system picks.
  explicit ScriptedServer(std::optional<ServerTls> tls = std::nullopt);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>".
  std::string endpoint() const;

  void set_script(const std::string& method, Script script);
  std::vector<ReceivedCall> calls() const;
  // Lets every held stream (and every later one) go on.
  void release();
  // Stops serving; running calls end with CANCELLED. Idempotent.
  void shutdown();

  class Reactor;

 private:
  friend class Reactor;
  class Service : public grpc::CallbackGenericService {
   public:
    explicit Service(ScriptedServer& owner) : owner_(owner) {}
    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override;

   private:
    ScriptedServer& owner_;
  };

  Script script_for(const std::string& method) const;
  void record(ReceivedCall call);
  // Registers a held reactor; returns false when release() has already happened.
  bool hold(Reactor* reactor);
  void forget(Reactor* reactor);

  mutable std::mutex mutex_;
  std::map<std::string, Script> scripts_;
  std::vector<ReceivedCall> calls_;
  std::vector<Reactor*> held_;
  bool released_ = false;
  Service service_{*this};
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

// A TCP listener on 127.0.0.1 that completes connections (the kernel accepts them into its
// backlog) but never reads or writes: a peer that never speaks HTTP/2.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port on 127.0.0.1 that refuses connections: bound but not listening, for as long as this
// object lives, so no other test takes it meanwhile.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace velsar::standin
