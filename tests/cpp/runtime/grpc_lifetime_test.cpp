// Channels and servers that come and go while calls on them wind down.
//
// gRPC shares one callback completion queue among every channel and server using the callback
// API and frees it when the last of them goes away. The caller may drop its channel at any time,
// so the last reference often sits in a finishing call; these rounds drop channels, streams and
// servers in the orders a user meets (a call just answered, a stream read to its end, a stream
// cancelled, a call to an address nobody serves while no server runs), each time with a new
// server, so that the queue is given up and taken again many times.
#include <gtest/gtest.h>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <memory>
#include <optional>
#include <string>

#include "runtime/grpc_call.hpp"
#include "tests/cpp/runtime/test_service.hpp"
#include "tests/cpp/support/block_on.hpp"

namespace velsar::runtime {
namespace {

using support::block_on;
using support::method;
using support::TestServer;

asio::awaitable<std::optional<UnaryOutcome>> call(std::shared_ptr<grpc::Channel> channel,
                                                  const char* name, std::string request) {
  co_return co_await unary_call(std::move(channel), method(name), std::move(request), nullptr);
}

asio::awaitable<std::unique_ptr<ServerStream>> open(std::shared_ptr<grpc::Channel> channel,
                                                    const char* name, std::string request) {
  auto opened = co_await open_server_stream(std::move(channel), method(name), std::move(request),
                                            nullptr);
  if (!opened) co_return nullptr;
  co_return std::move(*opened);
}

// Reads `stream` to its end; returns the number of messages, or -1 when it failed.
asio::awaitable<int> drain(ServerStream& stream) {
  int messages = 0;
  for (;;) {
    auto next = co_await stream.next();
    if (!next) co_return -1;
    if (!next->has_value()) co_return messages;
    ++messages;
  }
}

TEST(GrpcLifetime, ChannelsAndServersComeAndGoWhileCallsWindDown) {
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    {
      auto server = std::make_unique<TestServer>();
      auto channel = server->channel();

      // A unary call answered; the channel goes right after the answer.
      std::optional<UnaryOutcome> echo = block_on(call(channel, "Echo", "x"));
      ASSERT_TRUE(echo && echo->status.ok());

      // A stream read to its end, dropped after its channel.
      std::unique_ptr<ServerStream> counted = block_on(open(channel, "Stream", "3"));
      ASSERT_TRUE(counted);
      // A stream left hanging, cancelled by dropping it after its channel.
      std::unique_ptr<ServerStream> hanging = block_on(open(channel, "Hang", ""));
      ASSERT_TRUE(hanging);
      channel.reset();
      EXPECT_EQ(block_on(drain(*counted)), 3);
      counted.reset();
      hanging.reset();
      ASSERT_TRUE(server->wait_for_cancelled(1));
      // The server stops; the next round starts another.
    }
    // No server runs now, so a channel that fails its call is the queue's only user.
    auto closed = grpc::CreateChannel(support::closed_address(), grpc::InsecureChannelCredentials());
    std::optional<UnaryOutcome> refused = block_on(call(std::move(closed), "Echo", "x"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status.error_code(), grpc::StatusCode::UNAVAILABLE);
  }
}

}  // namespace
}  // namespace velsar::runtime
