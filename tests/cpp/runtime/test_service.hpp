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
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace velsar::runtime::testing {

inline constexpr const char* kMethodPrefix = "/velsar.test.Bytes/";

inline std::string method(const char* name) { return std::string(kMethodPrefix) + name; }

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

  // Calls that have reached a method (any method).
  int calls_started() const;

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

// A 127.0.0.1 address at which nothing listens (a port just bound and released).
std::string closed_address();

}  // namespace velsar::runtime::testing
