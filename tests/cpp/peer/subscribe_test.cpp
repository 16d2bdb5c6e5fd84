// subscribe_with, the asynchronous open_channel and Connection against a scripted server on
// 127.0.0.1.
#include "peer/subscribe.hpp"

#include <gtest/gtest.h>


#include "peer/connection.hpp"
#include "peer/open_channel.hpp"
#include "runtime/runtime.hpp"
#include "testing/grpc_test_server.hpp"
#include "tests/cpp/support/block_on.hpp"

namespace velsar::peer {
namespace {

using runtime::support::block_on;
using standin::Script;
using standin::ScriptedServer;

// The server scripts take serialized messages, so the test stores this item as bytes. The basis of
// 4 is never checked; the test only asks whether a heartbeat came back.
v1::SubscribeItem heartbeat_item() {
  v1::SubscribeItem item;
  item.mutable_heartbeat()->set_basis_t(4);
  return item;
}

TEST(SubscribeWith, StreamIsAcceptedBeforeItsFirstMessage) {
  ScriptedServer server;
  server.set_script("/velsar.v1.Transactor/Subscribe",
                    Script{{heartbeat_item().SerializeAsString()}, grpc::Status::OK, /*hold=*/true});
  const ConnectConfig config = ConnectConfig::create(server.endpoint(), "db");
  auto channel = block_on(open_channel(config, server.endpoint()));
  ASSERT_TRUE(channel.has_value());
  auto client = protocol::make_client(*channel, config.token);

  // The server holds every message back until release(): the stream counts as accepted anyway.
  auto stream = block_on(subscribe_with(client, "db", 0));
  // A client that waited for the first message before returning would leave block_on stuck here,
  // because release() comes later.
  ASSERT_TRUE(stream.has_value());
  const auto calls = server.calls();
  ASSERT_EQ(calls.size(), 1u);
  // Serialized bytes are compared rather than parsed fields, so a basis that was written as an
  // explicit 0 would also show up as a difference.
  v1::SubscribeRequest expected;
  expected.set_database("db");
  expected.set_protocol_version(2);
  EXPECT_EQ(calls[0].request, expected.SerializeAsString()) << "basis 0 is not written";

  // This has to come before next(), which waits for the very message the script is holding.
  server.release();
  auto item = block_on(stream->next());
  // The result has two layers: the outer one is empty when the stream failed with a status, the
  // inner one when it ended normally.
  ASSERT_TRUE(item.has_value());
  ASSERT_TRUE(item->has_value());
  EXPECT_TRUE((*item)->has_heartbeat());
}

// A refusal may surface while the stream is being opened or only at the first read. Both branches
// reduce to one grpc::Status, so the checks after them do not depend on timing.
TEST(SubscribeWith, RefusalIsAStatus) {
  ScriptedServer server;
  server.set_script("/velsar.v1.Transactor/Subscribe",
                    Script{{}, grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no")});
  const ConnectConfig config = ConnectConfig::create(server.endpoint(), "db");
  auto channel = block_on(open_channel(config, server.endpoint()));
  ASSERT_TRUE(channel.has_value());
  auto stream = block_on(subscribe_with(protocol::make_client(*channel, std::nullopt), "db", 7));
  grpc::Status status;
  if (!stream) {
    ASSERT_EQ(stream.error().kind(), PeerError::Kind::Status);
    status = stream.error().as<PeerError::Status>().status;
  } else {
    auto item = block_on(stream->next());
    ASSERT_FALSE(item.has_value());
    status = item.error();
  }
  EXPECT_EQ(status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  v1::SubscribeRequest expected;
  expected.set_database("db");
  expected.set_protocol_version(2);
  expected.set_basis_t(7);
  // The request is recorded even though the call was refused, and the non-zero basis 7 is on the
  // wire. at(0) throws if no call was recorded, which fails the test instead of reading past the
  // end.
  EXPECT_EQ(server.calls().at(0).request, expected.SerializeAsString());
}

TEST(OpenChannelAsync, ReportsTheSameErrorsAsTheBlockingForm) {
  standin::ClosedPort closed;
  // The config's "x" has no scheme, yet the first call below gets as far as a Transport error, so
  // the endpoint being opened is the second argument.
  const ConnectConfig config = ConnectConfig::create("x", "db");
  auto refused = block_on(open_channel(config, "http://127.0.0.1:" + std::to_string(closed.port())));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), PeerError::Kind::Transport);
  auto bad = block_on(open_channel(config, "::"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().as<PeerError::Message>().text, "bad endpoint: missing scheme");
}

// A stand-in for the subscription loop: holds Inner and waits until aborted.
asio::awaitable<void> hold_forever(std::shared_ptr<Inner> inner) {
  for (;;) {
    // Not `while (co_await ...)`: g++ 12 miscompiles a co_await in a loop condition.
    const bool slept = co_await runtime::sleep_for(std::chrono::hours(1));
    if (!slept) break;
  }
}

// Two owners keep Inner alive, the coroutine's parameter and the Connection, so it is freed only
// when the Connection is gone and the task has really ended.
TEST(Connection, DroppingItAbortsTheTaskAndKeepsTakenValues) {
  ScriptedServer server;
  const ConnectConfig config = ConnectConfig::create(server.endpoint(), "db");
  auto channel = block_on(open_channel(config, server.endpoint()));
  ASSERT_TRUE(channel.has_value());
  PeerState state{db::Db(), core::Schema(), core::Idents(), core::KeywordInterner()};
  auto inner = std::make_shared<Inner>(config, 0, std::move(state),
                                       protocol::make_client(*channel, std::nullopt), 0);
  // Taken before inner is moved away below; being weak, it observes the lifetime without extending
  // it.
  std::weak_ptr<Inner> weak = inner;

  // The coroutine gets its own copy of the shared_ptr. The task handle is also passed on by copy,
  // so the test can still ask it whether it finished after the Connection is destroyed.
  auto task = runtime::spawn(hold_forever(inner));
  auto connection = std::make_unique<Connection>(std::move(inner), task);
  const db::Db before = connection->db();
  EXPECT_EQ(before.basis_t(), 0u);
  connection.reset();
  // The task releases Inner once the abort takes effect; wait for that without a clock.
  ASSERT_TRUE(runtime::support::eventually([&] { return task.finished(); }));
  EXPECT_EQ(weak.lock(), nullptr);
  // The value was taken while the Connection existed and must stay readable after Inner has been
  // freed.
  EXPECT_EQ(before.basis_t(), 0u);
}

}  // namespace
}  // namespace velsar::peer
