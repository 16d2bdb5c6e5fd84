// Faults injected on request, each seen by a real gRPC client: refused, silent and ended
// subscriptions, a first item that is not a handshake, held reports, standby, restarts of the
// server on the same port over the same log.
#include <gtest/gtest.h>

#include "tests/cpp/devserver/fixture.hpp"

namespace velsar::standin::devserver_test {
namespace {

TEST_F(DevServerFixture, RefusedSubscribesCountDownThenAccept) {
  start();
  transactor->refuse_subscribes(grpc::Status(grpc::StatusCode::UNAVAILABLE, "not now"), 2);
  for (int i = 0; i < 2; ++i) {
    auto sub = subscribe(0);
    EXPECT_FALSE(sub.next());
    grpc::Status status = sub.finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(status.error_message(), "not now");
  }
  auto sub = subscribe(0);
  auto h = sub.next();
  ASSERT_TRUE(h && h->has_handshake());
  EXPECT_TRUE(transactor->wait_subscribe_requests(3, kHangGuard));
  EXPECT_EQ(transactor->subscribe_bases(), (std::vector<std::uint64_t>{0, 0, 0}));
}

// A silent subscription gets nothing, not even the handshake or a report, until it is ended.
TEST_F(DevServerFixture, SilentSubscriptionGetsNothingUntilEnded) {
  StandInOptions o = default_options();
  o.heartbeat_interval_ms = 1;
  start(o);
  transactor->silence_subscribes(1);
  auto sub = subscribe(0);
  ASSERT_TRUE(transactor->wait_open_subscriptions(1, kHangGuard));
  ok(vec({}));
  transactor->end_streams(grpc::Status(grpc::StatusCode::ABORTED, "bye"));
  EXPECT_FALSE(sub.next());
  EXPECT_EQ(sub.finish().error_code(), grpc::StatusCode::ABORTED);
  // The next subscription is served normally.
  auto next = subscribe(0);
  auto h = next.next();
  ASSERT_TRUE(h && h->has_handshake());
}

TEST_F(DevServerFixture, SilencedOpenStreamStopsGettingReports) {
  start();
  auto sub = subscribe(0);
  ASSERT_TRUE(sub.next()->has_handshake());
  ok(vec({}));
  auto first = sub.next();
  ASSERT_TRUE(first && first->has_tx_report());
  transactor->silence_open_streams();
  ok(vec({}));
  transactor->end_streams();
  EXPECT_FALSE(sub.next());
  EXPECT_TRUE(sub.finish().ok());
}

TEST_F(DevServerFixture, FirstItemOverrides) {
  start();
  v1::SubscribeItem report;
  report.mutable_tx_report()->set_t(1);
  v1::SubscribeItem heartbeat;
  heartbeat.mutable_heartbeat();
  for (const v1::SubscribeItem& first : {report, heartbeat, v1::SubscribeItem()}) {
    SCOPED_TRACE(first.ShortDebugString());
    transactor->open_with(first);
    auto sub = subscribe(0);
    auto item = sub.next();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->item_case(), first.item_case());
    EXPECT_FALSE(sub.next());
    EXPECT_TRUE(sub.finish().ok());
  }
}

TEST_F(DevServerFixture, EndStreamsEndsEveryOpenSubscriptionWithTheStatus) {
  start();
  auto a = subscribe(0);
  auto b = subscribe(0);
  ASSERT_TRUE(a.next()->has_handshake());
  ASSERT_TRUE(b.next()->has_handshake());
  transactor->end_streams(grpc::Status(grpc::StatusCode::INTERNAL, "gone"));
  for (Subscription* s : {&a, &b}) {
    EXPECT_FALSE(s->next());
    grpc::Status status = s->finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(status.error_message(), "gone");
  }
  EXPECT_EQ(transactor->open_subscriptions(), 0u);
}

// While reports are held, commits go on and Transact and Sync answer the committed basis, but
// subscribers (old and new) see the basis from before the hold until the release.
TEST_F(DevServerFixture, HeldReportsArriveOnRelease) {
  start();
  ok(vec({}));
  auto old_sub = subscribe(0);
  ASSERT_TRUE(old_sub.next()->has_handshake());
  ASSERT_TRUE(old_sub.next()->has_tx_report());
  transactor->hold_reports();
  auto r = ok(vec({}));
  EXPECT_EQ(r.basis_t(), 2u);
  EXPECT_EQ(transactor->published_basis_t(), 1u);
  auto new_sub = subscribe(0);
  auto h = new_sub.next();
  ASSERT_TRUE(h && h->has_handshake());
  EXPECT_EQ(h->handshake().basis_t(), 1u);
  ASSERT_EQ(new_sub.next()->tx_report().t(), 1u);
  transactor->release_reports();
  for (Subscription* s : {&old_sub, &new_sub}) {
    auto item = s->next();
    ASSERT_TRUE(item && item->has_tx_report());
    EXPECT_EQ(item->tx_report().t(), 2u);
  }
}

TEST_F(DevServerFixture, StandbyRefusesTransactsAndChangesNothing) {
  start();
  transactor->standby(2);
  for (int i = 0; i < 2; ++i) {
    grpc::Status status = transact(vec({}));
    EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(status.error_message(), "standby");
  }
  EXPECT_EQ(transactor->basis_t(), 0u);
  EXPECT_EQ(ok(vec({})).basis_t(), 1u);
}

TEST_F(DevServerFixture, ClearFaultsDropsPendingFaults) {
  start();
  transactor->refuse_subscribes(grpc::Status(grpc::StatusCode::UNAVAILABLE, "x"), 5);
  transactor->standby(5);
  transactor->hold_reports();
  transactor->clear_faults();
  EXPECT_EQ(ok(vec({})).basis_t(), 1u);
  EXPECT_EQ(transactor->published_basis_t(), 1u);
  auto sub = subscribe(0);
  auto h = sub.next();
  ASSERT_TRUE(h && h->has_handshake());
}

// Stopping the server ends its streams; a new server on the same port serves the same log, and
// a subscriber resumes from its basis.
TEST_F(DevServerFixture, RestartOnTheSamePortKeepsTheLog) {
  start();
  ok(vec({}));
  auto sub = subscribe(0);
  ASSERT_TRUE(sub.next()->has_handshake());
  ASSERT_TRUE(sub.next()->has_tx_report());
  const int port = server->port();
  server->stop();
  EXPECT_FALSE(sub.next());
  EXPECT_FALSE(sub.finish().ok());
  DevServerOptions again;
  again.listen = "127.0.0.1:" + std::to_string(port);
  serve(again);
  ASSERT_EQ(server->port(), port);
  ok(vec({}));
  auto resumed = subscribe(1);
  auto h = resumed.next();
  ASSERT_TRUE(h && h->has_handshake());
  EXPECT_EQ(h->handshake().basis_t(), 2u);
  auto item = resumed.next();
  ASSERT_TRUE(item && item->has_tx_report());
  EXPECT_EQ(item->tx_report().t(), 2u);
}

}  // namespace
}  // namespace velsar::standin::devserver_test
