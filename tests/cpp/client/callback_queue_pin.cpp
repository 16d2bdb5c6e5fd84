// Keeps gRPC's shared callback completion queue alive for the whole test run.
//
// gRPC 1.51 shares one completion queue among every channel and server that uses the callback
// API, creates it with the first and shuts it down when the last one goes away. These tests make
// and drop channels and servers quickly, and shutting the queue down while a new user appears
// aborts in gRPC ("assertion failed: prior > 0" in grpc_cq_internal_unref). One channel that has
// made a callback call and lives until exit keeps the queue from ever shutting down.
#include <gtest/gtest.h>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <memory>
#include <optional>

#include "runtime/grpc_call.hpp"
#include "tests/cpp/runtime/block_on.hpp"

namespace velsar::client {
namespace {

asio::awaitable<std::optional<runtime::UnaryOutcome>> one_call(
    std::shared_ptr<grpc::Channel> channel) {
  co_return co_await runtime::unary_call(std::move(channel), "/velsar.test.Pin/Pin", "", nullptr);
}

class CallbackQueuePin : public ::testing::Environment {
 public:
  void SetUp() override {
    // Nothing listens on port 1 of 127.0.0.1: the call fails at once, but it has used the queue.
    channel_ = grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials());
    (void)runtime::testing::block_on(one_call(channel_));
  }

 private:
  // Never released: the queue must outlive every test, and destroying it at exit is not needed.
  std::shared_ptr<grpc::Channel> channel_;
};

[[maybe_unused]] ::testing::Environment* const pin =
    ::testing::AddGlobalTestEnvironment(new CallbackQueuePin);

}  // namespace
}  // namespace velsar::client
