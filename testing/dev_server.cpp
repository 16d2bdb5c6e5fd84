/*
 * Serves a StandInTransactor over gRPC, with optional TLS, an optional bearer token and an
 * optional peer server in the same process. Unary calls check the token, run the transactor on the
 * calling thread and finish at once. A Subscribe call becomes a SubscribeStream that frees itself,
 * while the transactor keeps a StreamLink that stays usable after the stream is gone. start() must
 * have the server listening before the peer server's own peer can connect to it, and stop() ends
 * the peer server before the gRPC server.
 */
#include "testing/dev_server.hpp"

#include <chrono>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <utility>

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include "client/local_peer.hpp"
#include "runtime/runtime.hpp"
#include "velsar/v1/velsar.grpc.pb.h"

namespace velsar::standin {
namespace {

// Compares in time independent of where the texts differ.
bool same_secret(std::string_view a, std::string_view b) {
  // Unequal lengths set a bit up front, because the loop alone could miss them: "ab" against "abc"
  // has no differing byte within a. The loop runs over the whole of a without an early exit, and
  // takes 0 where b has run out.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
  return diff == 0;
}

// Without a configured token each call passes. Otherwise the authorization metadata must equal the
// whole expected text: for the token "t1" that is "Bearer t1", with the same case and spacing.
grpc::Status check_token(const std::optional<std::string>& token,
                         const grpc::CallbackServerContext& ctx) {
  if (!token) return grpc::Status::OK;
  const auto& md = ctx.client_metadata();
  auto it = md.find("authorization");
  std::string expected = "Bearer " + *token;
  if (it == md.end() || !same_secret(std::string_view(it->second.data(), it->second.size()),
                                     expected))
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "missing or invalid bearer token");
  return grpc::Status::OK;
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class SubscribeStream;

// The transactor's handle on one stream. It outlives the stream: once gRPC is done with the
// stream the link is empty and every send fails.
class StreamLink final : public SubscriptionSink {
 public:
  explicit StreamLink(SubscribeStream* stream) : stream_(stream) {}
  bool send(const v1::SubscribeItem& item) override;
  void end(const grpc::Status& status) override;
  bool alive() const override;
  void detach() {
    std::lock_guard lock(mu_);
    stream_ = nullptr;
  }

 private:
  // Held through each call into the stream, so detach() waits for a running send and the stream
  // cannot be deleted under it. Lock order: this mutex, then the stream's; the stream calls
  // detach() without holding its own.
  mutable std::mutex mu_;
  SubscribeStream* stream_;  // null once the stream is done
};

// One Subscribe call: items are written one at a time in the order queued; an end waits for the
// queue to drain. Frees itself when gRPC is done with it.
class SubscribeStream final : public grpc::ServerWriteReactor<v1::SubscribeItem> {
 public:
  SubscribeStream() : link_(std::make_shared<StreamLink>(this)) {}

  std::shared_ptr<StreamLink> link() const { return link_; }

  // Queues the item and starts a write when none is running, as gRPC allows one outstanding write
  // per stream. True means accepted, not delivered: a later cancel drops what is still queued.
  bool push(const v1::SubscribeItem& item) {
    std::unique_lock lock(mu_);
    if (closing()) return false;
    queue_.push_back(item);
    if (writing_) return true;
    writing_ = true;
    // The item moves to current_ because gRPC needs the message unchanged until OnWriteDone.
    // Setting writing_ first keeps other threads off current_ once the lock is released.
    current_ = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    StartWrite(&current_);
    return true;
  }

  // The first end wins; later ones are ignored. With one item being written and two queued, the
  // status is only stored here, and OnWriteDone sends it after the third item.
  void end(const grpc::Status& status) {
    std::unique_lock lock(mu_);
    if (finished_ || finish_) return;
    finish_ = status;
    if (writing_) return;
    finished_ = true;
    lock.unlock();
    Finish(status);
  }

  bool open() const {
    std::lock_guard lock(mu_);
    return !closing();
  }

  void OnWriteDone(bool ok) override {
    std::unique_lock lock(mu_);
    if (!ok) {
      broken_ = true;
      queue_.clear();
    }
    if (queue_.empty()) {
      writing_ = false;
      if (!finished_ && (broken_ || finish_)) {
        finished_ = true;
        // A broken stream reports CANCELLED even when an end with another status was waiting.
        grpc::Status status = broken_ ? grpc::Status::CANCELLED : *finish_;
        lock.unlock();
        Finish(status);
      }
      return;
    }
    current_ = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    StartWrite(&current_);
  }

  // A write still running leaves the Finish to OnWriteDone; finished_ ensures that Finish is
  // called once, whichever side comes first.
  void OnCancel() override {
    std::unique_lock lock(mu_);
    broken_ = true;
    queue_.clear();
    if (writing_ || finished_) return;
    finished_ = true;
    lock.unlock();
    Finish(grpc::Status::CANCELLED);
  }

  void OnDone() override {
    // Unlinking comes before the delete: from then on the transactor's sends return false instead
    // of reaching a freed stream.
    link_->detach();
    delete this;
  }

 private:
  // Call with mu_ held.
  bool closing() const { return finished_ || finish_ || broken_; }

  std::shared_ptr<StreamLink> link_;
  mutable std::mutex mu_;
  std::deque<v1::SubscribeItem> queue_;
  v1::SubscribeItem current_;  // the item being written
  bool writing_ = false;
  std::optional<grpc::Status> finish_;  // asked to end
  bool finished_ = false;               // Finish called
  bool broken_ = false;                 // cancelled, or a write failed
};

bool StreamLink::send(const v1::SubscribeItem& item) {
  std::lock_guard lock(mu_);
  return stream_ != nullptr && stream_->push(item);
}

void StreamLink::end(const grpc::Status& status) {
  std::lock_guard lock(mu_);
  if (stream_) stream_->end(status);
}

bool StreamLink::alive() const {
  std::lock_guard lock(mu_);
  return stream_ != nullptr && stream_->open();
}

// Parameters are taken by value since the coroutine can outlive the call that spawned it. The
// promise is shared so that it still exists while set_value wakes the waiting thread, which may
// then return.
asio::awaitable<void> connect_into(
    peer::ConnectConfig config,
    std::shared_ptr<std::promise<client::ClientResult<std::shared_ptr<client::LocalPeer>>>> out) {
  auto peer = co_await client::LocalPeer::connect(std::move(config));
  out->set_value(std::move(peer));
}

// Connects a local peer on the run time and waits for it on the calling thread.
std::expected<std::shared_ptr<client::LocalPeer>, std::string> connect_local_peer(
    peer::ConnectConfig config) {
  auto out = std::make_shared<std::promise<client::ClientResult<std::shared_ptr<client::LocalPeer>>>>();
  auto done = out->get_future();
  runtime::spawn(connect_into(std::move(config), out));
  auto peer = done.get();
  if (!peer) return std::unexpected(peer.error().message());
  return std::move(*peer);
}

// The response must be filled in before this call. The default reactor belongs to the context, so
// it is not freed here.
grpc::ServerUnaryReactor* finish(grpc::CallbackServerContext* ctx, const grpc::Status& status) {
  grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
  reactor->Finish(status);
  return reactor;
}

}  // namespace

// gRPC keeps plain pointers to registered services, so this object must live until the server has
// shut down; DevServer holds it for that.
class DevServer::Services {
 public:
  Services(std::shared_ptr<StandInTransactor> transactor, std::optional<std::string> token)
      : transactor_service(transactor, token), catalog_service(transactor, token) {}

  class Transactor final : public v1::Transactor::CallbackService {
   public:
    Transactor(std::shared_ptr<StandInTransactor> t, std::optional<std::string> token)
        : t_(std::move(t)), token_(std::move(token)) {}

    grpc::ServerWriteReactor<v1::SubscribeItem>* Subscribe(
        grpc::CallbackServerContext* ctx, const v1::SubscribeRequest* request) override {
      // A refused call still needs a reactor, so it gets one already finished with the error
      // status. gRPC holds back operations started before the return, so items may be pushed from
      // within subscribe().
      auto* stream = new SubscribeStream();
      grpc::Status status = check_token(token_, *ctx);
      if (status.ok()) status = t_->subscribe(*request, stream->link());
      if (!status.ok()) stream->end(status);
      return stream;
    }

    grpc::ServerUnaryReactor* Sync(grpc::CallbackServerContext* ctx,
                                   const v1::SyncRequest* request,
                                   v1::SyncResponse* response) override {
      grpc::Status status = check_token(token_, *ctx);
      if (status.ok()) status = t_->sync(*request, *response);
      return finish(ctx, status);
    }

    grpc::ServerUnaryReactor* Transact(grpc::CallbackServerContext* ctx,
                                       const v1::TransactRequest* request,
                                       v1::TransactResponse* response) override {
      grpc::Status status = check_token(token_, *ctx);
      if (status.ok()) status = t_->transact(*request, *response);
      return finish(ctx, status);
    }

   private:
    std::shared_ptr<StandInTransactor> t_;
    std::optional<std::string> token_;
  };

  class Catalog final : public v1::Catalog::CallbackService {
   public:
    Catalog(std::shared_ptr<StandInTransactor> t, std::optional<std::string> token)
        : t_(std::move(t)), token_(std::move(token)) {}

    grpc::ServerUnaryReactor* GetStorageInfo(grpc::CallbackServerContext* ctx,
                                             const v1::GetStorageInfoRequest* request,
                                             v1::GetStorageInfoResponse* response) override {
      grpc::Status status = check_token(token_, *ctx);
      if (status.ok()) status = t_->storage_info(*request, *response);
      return finish(ctx, status);
    }

   private:
    std::shared_ptr<StandInTransactor> t_;
    std::optional<std::string> token_;
  };

  Transactor transactor_service;
  Catalog catalog_service;
};

std::expected<std::unique_ptr<DevServer>, std::string> DevServer::start(
    std::shared_ptr<StandInTransactor> transactor, DevServerOptions options) {
  std::unique_ptr<DevServer> server(new DevServer());
  // The last colon splits the address, so "[::]:7000" gives the host "[::]". A leading colon,
  // meaning no host, is refused.
  auto colon = options.listen.rfind(':');
  if (colon == std::string::npos || colon == 0)
    return std::unexpected("listen address must be HOST:PORT, not " + options.listen);
  server->host_ = options.listen.substr(0, colon);

  std::shared_ptr<grpc::ServerCredentials> credentials;
  if (options.tls_cert.has_value() != options.tls_key.has_value())
    return std::unexpected(std::string("TLS needs both a certificate and a key"));
  if (options.tls_cert) {
    auto cert = read_file(*options.tls_cert);
    if (!cert) return std::unexpected(cert.error());
    auto key = read_file(*options.tls_key);
    if (!key) return std::unexpected(key.error());
    grpc::SslServerCredentialsOptions ssl;
    ssl.pem_key_cert_pairs.push_back({*key, *cert});
    credentials = grpc::SslServerCredentials(ssl);
    server->tls_ = true;
  } else {
    credentials = grpc::InsecureServerCredentials();
  }

  server->transactor_ = transactor;
  // Copied before the move below, because the peer server and its connection need the token too.
  const std::optional<std::string> token = options.token;
  server->services_ = std::make_unique<Services>(std::move(transactor), std::move(options.token));
  grpc::ServerBuilder builder;
  // Without this, gRPC binds with SO_REUSEPORT and a second server on a taken port would
  // silently share it.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // port_ is filled in by BuildAndStart, with the chosen port when the address asks for port 0,
  // and stays 0 when binding fails.
  builder.AddListeningPort(options.listen, credentials, &server->port_);
  builder.RegisterService(&server->services_->transactor_service);
  builder.RegisterService(&server->services_->catalog_service);
  // The port the peer server's own local peer connects to: the listening port itself when a
  // plain connection to 127.0.0.1 reaches it, else a second port on 127.0.0.1.
  int peer_port = 0;
  bool separate_peer_port = false;
  if (options.peer_server) {
    server->peer_server_ = std::make_unique<StandInPeerServer>(token);
    builder.RegisterService(server->peer_server_.get());
    const std::string& host = server->host_;
    separate_peer_port = server->tls_ || !(host == "127.0.0.1" || host == "localhost" ||
                                           host == "0.0.0.0" || host == "[::]");
    if (separate_peer_port) {
      builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &peer_port);
    }
  }
  server->server_ = builder.BuildAndStart();
  if (!server->server_ || server->port_ == 0 || (separate_peer_port && peer_port == 0))
    return std::unexpected("cannot listen on " + options.listen);
  if (server->peer_server_) {
    peer::ConnectConfig config;
    config.endpoints = {"http://127.0.0.1:" + std::to_string(separate_peer_port ? peer_port : server->port_)};
    config.database = server->transactor_->options().database;
    config.token = token;
    config.initial_backoff = std::chrono::milliseconds(10);
    config.max_backoff = std::chrono::milliseconds(500);
    // The server is already answering calls here, which this blocking connect depends on. On
    // failure the return destroys server, whose destructor stops it again.
    auto peer = connect_local_peer(std::move(config));
    if (!peer) return std::unexpected("the peer server cannot connect: " + peer.error());
    server->peer_server_->set_peer(std::move(*peer));
  }
  return server;
}

DevServer::~DevServer() { stop(); }

void DevServer::stop() {
  // Null after an earlier stop, or when start failed before listening; the destructor's call then
  // does nothing.
  if (!server_) return;
  // The peer server's calls may wait on this very server (a transaction): end them first.
  if (peer_server_) peer_server_->stop();
  // A deadline already passed cancels the open calls instead of waiting for them to end.
  server_->Shutdown(std::chrono::system_clock::now());
  // Returns once the open calls have ended, so the services they use may be destroyed afterwards.
  server_->Wait();
  server_.reset();
}

std::string DevServer::endpoint() const {
  return std::string(tls_ ? "https://" : "http://") + address();
}

}  // namespace velsar::standin
