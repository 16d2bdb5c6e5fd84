/*
 * Serves gRPC calls from scripts and provides loopback ports that misbehave on purpose, for
 * testing clients. Each call gets a Reactor that reads one request, records it, fetches the script
 * for its method and writes the replies one at a time before finishing. Scripts, recorded calls
 * and held reactors are shared between gRPC threads and the test under mutex_. Held calls wait
 * until release() or shutdown().
 */
#include "testing/grpc_test_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>

namespace velsar::standin {

namespace {

// A buffer that cannot be dumped gives an empty string, the same as an empty message.
std::string to_string(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  for (const auto& slice : slices) {
    out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  }
  return out;
}

grpc::ByteBuffer to_buffer(const std::string& bytes) {
  grpc::Slice slice(bytes.data(), bytes.size());
  return grpc::ByteBuffer(&slice, 1);
}

// Binds a TCP socket to 127.0.0.1 at a port the system picks; returns the descriptor and port.
std::pair<int, int> bind_loopback() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  // Binding to port 0 makes the system choose, so the chosen port has to be read back with
  // getsockname.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  return {fd, ntohs(addr.sin_port)};
}

}  // namespace

// One call. Lives from CreateReactor until OnDone, which deletes it. A held reactor waits in
// the server's list until release() or shutdown() starts it, so nothing else can finish it
// while the server still points at it.
class ScriptedServer::Reactor : public grpc::ServerGenericBidiReactor {
 public:
  Reactor(ScriptedServer& owner, grpc::GenericCallbackServerContext* ctx)
      : owner_(owner), ctx_(ctx) {
    StartRead(&request_);
  }

  // Sends the next reply or, when none is left, the final status. OnWriteDone calls it again, so
  // only one write is pending at a time: two messages mean two writes, then Finish. reply_ is a
  // member because it must live until the write is done.
  void begin() {
    if (next_ >= script_.messages.size()) {
      Finish(script_.status);
      return;
    }
    reply_ = to_buffer(script_.messages[next_++]);
    StartWrite(&reply_);
  }

  // ok is false when the client sent no message; the call is still recorded, with its request left
  // unset. Recording comes before any reply, so a test that has seen an answer finds the call in
  // calls().
  void OnReadDone(bool ok) override {
    ReceivedCall call;
    call.method = ctx_->method();
    for (const auto& [key, value] : ctx_->client_metadata()) {
      call.metadata.emplace(std::string(key.data(), key.size()),
                            std::string(value.data(), value.size()));
    }
    if (ok) call.request = to_string(request_);
    script_ = owner_.script_for(call.method);
    owner_.record(std::move(call));
    if (script_.hold) {
      StartSendInitialMetadata();
      // Once hold returns true, release() on another thread may already have started this reactor,
      // and it may even be deleted, so no member may be touched after it. False means release()
      // has already happened and the call goes on at once.
      if (owner_.hold(this)) return;
    }
    begin();
  }

  // A failed write means no more can be sent, but Finish is still needed for OnDone to run and
  // free the reactor.
  void OnWriteDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status::CANCELLED);
      return;
    }
    begin();
  }

  void OnDone() override { delete this; }

 private:
  ScriptedServer& owner_;
  grpc::GenericCallbackServerContext* ctx_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer reply_;
  Script script_;
  std::size_t next_ = 0;
};

grpc::ServerGenericBidiReactor* ScriptedServer::Service::CreateReactor(
    grpc::GenericCallbackServerContext* ctx) {
  return new Reactor(owner_, ctx);
}

ScriptedServer::ScriptedServer(std::optional<ServerTls> tls) {
  grpc::ServerBuilder builder;
  std::shared_ptr<grpc::ServerCredentials> credentials;
  if (tls) {
    grpc::SslServerCredentialsOptions options;
    options.pem_key_cert_pairs.push_back({tls->key_pem, tls->certificate_pem});
    credentials = grpc::SslServerCredentials(options);
  } else {
    credentials = grpc::InsecureServerCredentials();
  }
  builder.AddListeningPort("127.0.0.1:0", credentials, &port_);
  builder.RegisterCallbackGenericService(&service_);
  server_ = builder.BuildAndStart();
  // port_ is filled in by BuildAndStart and stays 0 when the address could not be bound.
  if (!server_ || port_ == 0) throw std::runtime_error("test gRPC server did not start");
}

ScriptedServer::~ScriptedServer() { shutdown(); }

std::string ScriptedServer::endpoint() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void ScriptedServer::set_script(const std::string& method, Script script) {
  std::lock_guard lock(mutex_);
  scripts_[method] = std::move(script);
}

std::vector<ReceivedCall> ScriptedServer::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Returns a copy, so a later set_script affects only calls that have not fetched their script yet.
Script ScriptedServer::script_for(const std::string& method) const {
  std::lock_guard lock(mutex_);
  const auto it = scripts_.find(method);
  return it == scripts_.end() ? Script{} : it->second;
}

void ScriptedServer::record(ReceivedCall call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

// Tests released_ under the lock release() sets it under, so a reactor is either in the list
// release() takes or told not to wait; none is left behind.
bool ScriptedServer::hold(Reactor* reactor) {
  std::lock_guard lock(mutex_);
  if (released_) return false;
  held_.push_back(reactor);
  return true;
}

void ScriptedServer::release() {
  std::vector<Reactor*> held;
  {
    std::lock_guard lock(mutex_);
    released_ = true;
    held.swap(held_);
  }
  // Runs outside the lock on a list taken by swap, so each reactor is started once and its
  // callbacks can lock mutex_ themselves. released_ stays true, so later calls are not held.
  for (Reactor* reactor : held) reactor->begin();
}

void ScriptedServer::shutdown() {
  // Held calls must be started first, as Shutdown waits for open calls and would otherwise use up
  // the two seconds before cancelling them. A second shutdown finds no server and does nothing
  // more.
  release();
  if (server_) {
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    server_.reset();
  }
}

// The system completes connections into the backlog but nothing accepts or answers them, so a
// client connects and then hears nothing.
SilentListener::SilentListener() {
  std::tie(fd_, port_) = bind_loopback();
  if (::listen(fd_, 16) != 0) {
    ::close(fd_);
    throw std::runtime_error("listen failed");
  }
}

SilentListener::~SilentListener() { ::close(fd_); }

// The port is bound but never listened on, so connections are refused, and keeping the descriptor
// open stops another process from being given the port.
ClosedPort::ClosedPort() { std::tie(fd_, port_) = bind_loopback(); }

ClosedPort::~ClosedPort() { ::close(fd_); }

}  // namespace velsar::standin
