// A small gRPC service over raw bytes for the bridge tests and benchmarks, served on 127.0.0.1 at a
// free port. Its methods live under "/velsar.test.Bytes/":
//   Echo          replies with the request
//   NoReply       ends with OK without a message
//   Fail          ends with NOT_FOUND, the request as the status message
//   Metadata      replies with the value of the request metadata entry named by the request, or
//                 ends with NOT_FOUND when there is none
//   Stream        the request is a decimal count n: sends "0", "1", ... "n-1", then ends with OK
//   StreamThenFail sends "first", then ends with ABORTED "stream broke"
//   Hang          sends its initial metadata, then waits until the call is cancelled
//   HangSilent    sends nothing and waits until the call is cancelled
// Any other method ends with UNIMPLEMENTED.
//
// Header-only so that the benchmarks can serve it too.
#pragma once

#include <arpa/inet.h>
#include <grpcpp/channel.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velsar::runtime::support {

inline constexpr const char* kMethodPrefix = "/velsar.test.Bytes/";

inline std::string method(const char* name) { return std::string(kMethodPrefix) + name; }

// A 127.0.0.1 address at which nothing listens (a port just bound and released).
inline std::string closed_address();

class TestServer {
 public:
  TestServer();
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // "127.0.0.1:PORT".
  const std::string& address() const { return address_; }

  // A new insecure channel to the server.
  std::shared_ptr<grpc::Channel> channel() const;

  // Calls that have reached a method (any method), calls of Hang or HangSilent that have started
  // waiting, and calls that have seen their cancellation, since the server started.
  int calls_started() const;
  int hanging_calls() const;
  int cancelled_calls() const;

  // Waits until `n` calls of Hang or HangSilent are waiting; false if that has not happened after
  // a minute (a guard against hanging, not a time limit of the behaviour under test).
  bool wait_for_hanging(int n) const;

  // Waits until `n` calls have seen their cancellation; false after a minute, as above.
  bool wait_for_cancelled(int n) const;

  struct Counters {
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    int started = 0;
    int hanging = 0;
    int cancelled = 0;
  };

 private:
  class Service;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  std::string address_;
};

namespace detail {

inline std::string to_string(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  for (const grpc::Slice& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

inline grpc::ByteBuffer to_buffer(const std::string& bytes) {
  grpc::Slice slice(bytes.data(), bytes.size());
  return grpc::ByteBuffer(&slice, 1);
}

// One call. Reads the request, then answers according to the method. gRPC may run its callbacks
// on several threads at once, so everything is under `mu_`. Finish is called once, when no write
// or metadata send is pending.
class BytesReactor final : public grpc::ServerGenericBidiReactor {
 public:
  BytesReactor(grpc::GenericCallbackServerContext* context, TestServer::Counters& counters)
      : context_(context), counters_(counters) {
    {
      std::lock_guard lock(counters_.mu);
      ++counters_.started;
    }
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    std::unique_lock lock(mu_);
    if (!ok) {
      finish_locked(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no request"));
      return;
    }
    const std::string& m = context_->method();
    const std::string request = to_string(request_);
    const std::string name = m.rfind(kMethodPrefix, 0) == 0 ? m.substr(std::string(kMethodPrefix).size()) : "";
    if (name == "Echo") {
      write_locked(request);
      then_ = grpc::Status::OK;
    } else if (name == "NoReply") {
      finish_locked(grpc::Status::OK);
    } else if (name == "Fail") {
      finish_locked(grpc::Status(grpc::StatusCode::NOT_FOUND, request));
    } else if (name == "Metadata") {
      const auto& md = context_->client_metadata();
      auto it = md.find(request);
      if (it == md.end()) {
        finish_locked(grpc::Status(grpc::StatusCode::NOT_FOUND, "no entry"));
      } else {
        write_locked(std::string(it->second.data(), it->second.size()));
        then_ = grpc::Status::OK;
      }
    } else if (name == "Stream") {
      int n = 0;
      std::from_chars(request.data(), request.data() + request.size(), n);
      for (int i = 0; i < n; ++i) queue_.push_back(std::to_string(i));
      then_ = grpc::Status::OK;
      pump_locked();
    } else if (name == "StreamThenFail") {
      queue_.push_back("first");
      then_ = grpc::Status(grpc::StatusCode::ABORTED, "stream broke");
      pump_locked();
    } else if (name == "Hang" || name == "HangSilent") {
      hanging_ = true;
      if (name == "Hang") {
        ++pending_;
        StartSendInitialMetadata();
      }
      std::lock_guard c(counters_.mu);
      ++counters_.hanging;
      counters_.cv.notify_all();
    } else {
      finish_locked(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
    }
  }

  void OnSendInitialMetadataDone(bool ok) override {
    std::lock_guard lock(mu_);
    --pending_;
    if (cancelled_) finish_locked(grpc::Status::CANCELLED);
  }

  void OnWriteDone(bool ok) override {
    std::lock_guard lock(mu_);
    --pending_;
    if (!ok || cancelled_) {
      finish_locked(grpc::Status::CANCELLED);
      return;
    }
    pump_locked();
  }

  void OnCancel() override {
    {
      std::lock_guard c(counters_.mu);
      ++counters_.cancelled;
      counters_.cv.notify_all();
    }
    std::lock_guard lock(mu_);
    cancelled_ = true;
    if (pending_ == 0) finish_locked(grpc::Status::CANCELLED);
  }

  void OnDone() override { delete this; }

 private:
  void write_locked(const std::string& bytes) {
    response_ = to_buffer(bytes);
    ++pending_;
    StartWrite(&response_);
  }

  // Writes the next queued message, or finishes with `then_` when none is left.
  void pump_locked() {
    if (queue_.empty()) {
      finish_locked(then_);
      return;
    }
    std::string next = std::move(queue_.front());
    queue_.erase(queue_.begin());
    write_locked(next);
  }

  void finish_locked(const grpc::Status& status) {
    if (finished_ || pending_ > 0) return;
    finished_ = true;
    Finish(status);
  }

  grpc::GenericCallbackServerContext* context_;
  TestServer::Counters& counters_;
  std::mutex mu_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_;
  std::vector<std::string> queue_;
  grpc::Status then_;
  int pending_ = 0;
  bool hanging_ = false;
  bool cancelled_ = false;
  bool finished_ = false;
};

inline bool wait_until(const TestServer::Counters& c, int TestServer::Counters::*field, int n) {
  std::unique_lock lock(c.mu);
  return c.cv.wait_for(lock, std::chrono::minutes(1), [&] { return c.*field >= n; });
}

}  // namespace detail

class TestServer::Service final : public grpc::CallbackGenericService {
 public:
  grpc::ServerGenericBidiReactor* CreateReactor(
      grpc::GenericCallbackServerContext* context) override {
    return new detail::BytesReactor(context, counters);
  }
  Counters counters;
};

inline TestServer::TestServer() : service_(std::make_unique<Service>()) {
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterCallbackGenericService(service_.get());
  server_ = builder.BuildAndStart();
  address_ = "127.0.0.1:" + std::to_string(port);
}

inline TestServer::~TestServer() {
  server_->Shutdown();
  server_->Wait();
}

inline std::shared_ptr<grpc::Channel> TestServer::channel() const {
  return grpc::CreateChannel(address_, grpc::InsecureChannelCredentials());
}

inline int TestServer::calls_started() const {
  std::lock_guard lock(service_->counters.mu);
  return service_->counters.started;
}

inline int TestServer::hanging_calls() const {
  std::lock_guard lock(service_->counters.mu);
  return service_->counters.hanging;
}

inline int TestServer::cancelled_calls() const {
  std::lock_guard lock(service_->counters.mu);
  return service_->counters.cancelled;
}

inline bool TestServer::wait_for_hanging(int n) const {
  return detail::wait_until(service_->counters, &Counters::hanging, n);
}

inline bool TestServer::wait_for_cancelled(int n) const {
  return detail::wait_until(service_->counters, &Counters::cancelled, n);
}

inline std::string closed_address() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

}  // namespace velsar::runtime::support
