// Transact and sync of a local peer against the stand-in transactor over loopback gRPC.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "client/local_db_backend.hpp"
#include "peer/transact.hpp"
#include "protocol/codec.hpp"
#include "runtime/runtime.hpp"
#include "tests/cpp/client/fixture.hpp"

namespace velsar::client::test {
namespace {

using peer::PeerError;

// One attempt of an empty transaction on the connection's current client, as sent.
std::optional<std::expected<v1::TransactResponse, PeerError>> raw_attempt(
    std::shared_ptr<peer::Connection> connection) {
  auto raw = [](std::shared_ptr<peer::Connection> c)
      -> asio::awaitable<std::optional<std::expected<v1::TransactResponse, PeerError>>> {
    co_return co_await c->transact_raw_at(protocol::encode_edn(vec()), std::nullopt);
  };
  return runtime::support::block_on(raw(std::move(connection)));
}

// After a server stops, an attempt made while the channel still holds the connection the server
// closed can fail on that connection ("Broken pipe"); such an attempt may have reached the server
// and is rightly not retried. Waits until the channel has noticed: an attempt then succeeds (on a
// client a reconnect installed) or fails to connect. Returns that attempt's outcome.
std::optional<std::expected<v1::TransactResponse, PeerError>> attempt_after_the_old_connection(
    const std::shared_ptr<peer::Connection>& connection) {
  auto r = raw_attempt(connection);
  for (int i = 0; i < 100 && r && !r->has_value() && r->error().kind() == PeerError::Kind::Status &&
                  r->error().as<PeerError::Status>().status.error_message().find("connect") ==
                      std::string::npos;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    r = raw_attempt(connection);
  }
  return r;
}

Edn person(std::string_view tempid, std::string_view name) {
  return edn_map({{kw("db/id"), str(tempid)}, {kw("person/name"), str(name)}});
}

class Transact : public PeerFixture {
 protected:
  void SetUp() override {
    PeerFixture::SetUp();
    connect();
    transact({attribute("person/name", "string", false, "identity")});
  }

  // The names the query finds in `db`.
  Edn names(const Db& db) {
    return ok(db.query_edn_with_fuel(
                  vec({kw("find"), sym("?n"), kw("where"), vec({sym("?e"), kw("person/name"), sym("?n")})}),
                  {}, std::nullopt))
        .result;
  }
};

TEST_F(Transact, ReturnsTempidsAndADatabaseThatHoldsTheTransaction) {
  TransactReport r = transact({person("a", "Ann"), person("b", "Bob")});
  EXPECT_EQ(r.basis_t, transactor->basis_t());
  EXPECT_EQ(r.basis_before + 1, r.basis_t);
  ASSERT_EQ(r.tempids.size(), 2u);
  EXPECT_NE(r.tempids.at("a"), r.tempids.at("b"));
  EXPECT_EQ(r.db_after.view(), ViewSelector::current());
  EXPECT_EQ(names(r.db_after), vec({vec({str("Ann")}), vec({str("Bob")})}));
  auto pulled = ok(r.db_after.pull_edn(vec({kw("person/name")}), lng(r.tempids.at("a"))));
  EXPECT_EQ(pulled, edn_map({{kw("person/name"), str("Ann")}}));
}

// Data the transactor refuses comes back ABORTED from the one attempt that reached it: the
// refusal quotes the user's data, and it is never sent again.
TEST_F(Transact, RefusedDataIsOneAbortedAttempt) {
  const std::size_t attempts = transactor->transact_requests();
  const std::uint64_t before = transactor->basis_t();
  auto r = await(peer->transact({vec({kw("db/add"), str("x"), kw("no/such"), lng(1)})}));
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().kind(), ClientError::Kind::Peer);
  const PeerError& e = r.error().as<ClientError::Peer>().error;
  ASSERT_EQ(e.kind(), PeerError::Kind::Status);
  EXPECT_EQ(e.as<PeerError::Status>().status.error_code(), grpc::StatusCode::ABORTED);
  EXPECT_EQ(e.as<PeerError::Status>().status.error_message(),
            "unknown attribute :no/such in [:db/add \"x\" :no/such 1]");
  EXPECT_EQ(transactor->transact_requests(), attempts + 1);
  EXPECT_EQ(transactor->basis_t(), before);
}

class TransactAtAFixedInstant : public Transact {
 protected:
  standin::StandInOptions options() const override {
    auto o = Transact::options();
    o.clock = [] { return std::int64_t{1'700'000'000'123}; };
    return o;
  }
};

TEST_F(TransactAtAFixedInstant, TheReportCarriesTheTransactorsInstant) {
  TransactReport r = transact({person("a", "Ann")});
  EXPECT_EQ(r.tx_instant, 1'700'000'000'123);
}

TEST_F(Transact, AHeldReportMakesTransactWait) {
  transactor->hold_reports();
  const std::uint64_t before = transactor->basis_t();
  std::atomic<bool> done{false};
  std::optional<ClientResult<TransactReport>> result;
  auto task = [](std::shared_ptr<LocalPeer> p, std::atomic<bool>& done,
                 std::optional<ClientResult<TransactReport>>& out) -> asio::awaitable<void> {
    // A named vector: g++ 12 cannot keep a braced list's array in a coroutine frame.
    std::vector<Edn> forms{person("a", "Ann")};
    out.emplace(co_await p->transact(std::move(forms)));
    done = true;
  };
  runtime::TaskHandle handle = runtime::spawn(task(peer, done, result));
  // Committed and answered, but the report is held: the replica cannot have it yet.
  ASSERT_TRUE(eventually([&] { return transactor->basis_t() == before + 1; }));
  ASSERT_TRUE(eventually([&] { return peer->connection()->inner()->basis.waiter_count() == 1; }));
  EXPECT_FALSE(done.load());
  EXPECT_EQ(peer->connection()->db().basis_t(), before);
  transactor->release_reports();
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  ASSERT_TRUE(result && result->has_value()) << (*result).error().message();
  EXPECT_EQ(result->value().db_after.db_name(), "db");
  EXPECT_EQ(names(result->value().db_after), vec({vec({str("Ann")})}));
}

TEST_F(Transact, CancellingAWaitingTransactOrSyncLeavesNoWaiter) {
  auto& basis = peer->connection()->inner()->basis;
  transactor->hold_reports();
  {
    auto task = [](std::shared_ptr<LocalPeer> p) -> asio::awaitable<void> {
      std::vector<Edn> forms{person("a", "Ann")};
      (void)co_await p->transact(std::move(forms));
    };
    runtime::TaskHandle handle = runtime::spawn(task(peer));
    ASSERT_TRUE(eventually([&] { return basis.waiter_count() == 1; }));
    handle.abort();
    ASSERT_TRUE(eventually([&] { return handle.finished(); }));
    EXPECT_EQ(basis.waiter_count(), 0u);
  }
  {
    auto task = [](std::shared_ptr<LocalPeer> p) -> asio::awaitable<void> {
      (void)co_await p->sync();
    };
    runtime::TaskHandle handle = runtime::spawn(task(peer));
    ASSERT_TRUE(eventually([&] { return basis.waiter_count() == 1; }));
    handle.abort();
    ASSERT_TRUE(eventually([&] { return handle.finished(); }));
    EXPECT_EQ(basis.waiter_count(), 0u);
  }
  transactor->release_reports();
}

TEST_F(Transact, SyncReturnsAValueAtOrPastTheTransactorsBasis) {
  for (int i = 0; i < 3; ++i) {
    v1::TransactResponse direct;
    ASSERT_TRUE(transactor->transact_edn(vec({person("x", "P" + std::to_string(i))}), direct).ok());
  }
  Db db = ok(peer->sync());
  EXPECT_EQ(db.view(), ViewSelector::current());
  EXPECT_GE(ok(db.stats()).basis_t, transactor->basis_t());
  EXPECT_EQ(ok(db.query_edn_with_fuel(vec({kw("find"), velsar::test::lst({sym("count"), sym("?n")}), kw("where"),
                                           vec({sym("?e"), kw("person/name"), sym("?n")})}),
                                      {}, std::nullopt))
                .result,
            vec({vec({lng(3)})}));
}

TEST_F(Transact, SyncToAtOrBelowTheBasisReturnsAtOnce) {
  transact({person("a", "Ann")});
  transactor->hold_reports();  // nothing more could arrive
  const auto& connection = peer->connection();
  const std::uint64_t now = connection->db().basis_t();
  for (std::uint64_t t : {std::uint64_t{0}, now - 1, now}) {
    auto waited = [](std::shared_ptr<peer::Connection> c, std::uint64_t t)
        -> asio::awaitable<std::optional<std::expected<db::Db, PeerError>>> {
      co_return co_await c->sync_to(t);
    };
    auto r = block_on(waited(connection, t));
    ASSERT_TRUE(r && r->has_value());
    EXPECT_EQ((*r)->basis_t(), now);
  }
  transactor->release_reports();
}

TEST_F(Transact, SyncMakesOneCallAndReportsItsStatus) {
  server->stop();
  auto r = await(peer->sync());
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().kind(), ClientError::Kind::Peer);
  EXPECT_EQ(r.error().as<ClientError::Peer>().error.kind(), PeerError::Kind::Status);
}

// ---- retries ----

grpc::Status unavailable(std::string message) {
  return grpc::Status(grpc::StatusCode::UNAVAILABLE, std::move(message));
}
grpc::Status precondition(std::string message) {
  return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, std::move(message));
}

TEST_F(Transact, RetriesSafeStatusesAndReturnsTheFirstUnsafeOne) {
  struct Case {
    const char* name;
    std::vector<grpc::Status> refusals;
    // The status transact ends with; OK when an attempt after the refusals succeeds.
    grpc::Status expected;
  };
  const std::vector<Case> cases = {
      {"standby, deposed and connect failures are retried",
       {precondition("standby"), precondition("leader deposed"),
        unavailable("failed to connect to all addresses")},
       grpc::Status::OK},
      {"UNAVAILABLE without the word fails at once",
       {unavailable("Socket closed")}, unavailable("Socket closed")},
      {"a capital first letter does not count",
       {precondition("Standby")}, precondition("Standby")},
      {"UNAVAILABLE with Connect capitalised", {unavailable("Connection reset")},
       unavailable("Connection reset")},
      {"other codes are not retried", {grpc::Status(grpc::StatusCode::UNKNOWN, "standby connect")},
       grpc::Status(grpc::StatusCode::UNKNOWN, "standby connect")},
      {"after retries the first unsafe status ends it",
       {precondition("standby"), grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "bad form")},
       grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "bad form")},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transactor->clear_faults();
    for (const auto& s : c.refusals) transactor->refuse_transacts(s);
    const std::uint64_t before = transactor->basis_t();
    auto r = await(peer->transact({person("t", "N" + std::to_string(n++))}));
    if (c.expected.ok()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(transactor->basis_t(), before + 1);
      continue;
    }
    ASSERT_FALSE(r);
    ASSERT_EQ(r.error().kind(), ClientError::Kind::Peer);
    const PeerError& e = r.error().as<ClientError::Peer>().error;
    ASSERT_EQ(e.kind(), PeerError::Kind::Status);
    EXPECT_EQ(e.as<PeerError::Status>().status.error_code(), c.expected.error_code());
    EXPECT_EQ(e.as<PeerError::Status>().status.error_message(), c.expected.error_message());
    EXPECT_EQ(transactor->basis_t(), before);
  }
}

TEST_F(Transact, AfterTheWindowTheLastStatusComesBackUnchanged) {
  peer::ConnectConfig config = fast_config({server->endpoint()});
  // Pauses long next to a refusal's round trip, so that the window ends during a pause rather
  // than during an attempt (which would end with DEADLINE_EXCEEDED). A few attempts only: the
  // chance that the window ends inside one grows with their number times a round trip, which
  // a sanitizer on a loaded machine can stretch to several milliseconds.
  config.initial_backoff = std::chrono::milliseconds(400);
  config.transact_timeout = std::chrono::milliseconds(1000);
  connect(std::move(config));
  // More refusals than the window can use, each different, so the one returned tells which
  // attempt was the last.
  for (int i = 0; i < 100000; ++i) {
    transactor->refuse_transacts(precondition("standby " + std::to_string(i)));
  }
  auto r = await(peer->transact({person("t", "Tim")}));
  ASSERT_FALSE(r);
  const PeerError& e = r.error().as<ClientError::Peer>().error;
  ASSERT_EQ(e.kind(), PeerError::Kind::Status);
  const grpc::Status& s = e.as<PeerError::Status>().status;
  EXPECT_EQ(s.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  ASSERT_EQ(s.error_message().rfind("standby ", 0), 0u) << s.error_message();
  // It is the status of the last attempt sent: the next call meets the refusal after it.
  const int last = std::stoi(s.error_message().substr(8));
  auto next = raw_attempt(peer->connection());
  ASSERT_TRUE(next && !next->has_value());
  EXPECT_EQ(next->error().as<PeerError::Status>().status.error_message(),
            "standby " + std::to_string(last + 1));
  transactor->clear_faults();
}

// An attempt's call ends at the window's end: with no window at all, the one attempt fails
// unsent with DEADLINE_EXCEEDED, which is never repeated, and nothing is committed.
TEST_F(Transact, AZeroWindowEndsItsOneAttemptAtOnce) {
  peer::ConnectConfig config = fast_config({server->endpoint()});
  config.transact_timeout = std::chrono::nanoseconds(0);
  connect(std::move(config));
  const std::uint64_t before = transactor->basis_t();
  auto r = await(peer->transact({person("t", "Tim")}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().as<ClientError::Peer>().error.as<PeerError::Status>().status.error_code(),
            grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(transactor->basis_t(), before);
}

// A retried attempt is not started once the pause has taken the window past its end: the last
// answer comes back, not a DEADLINE_EXCEEDED of an attempt that could not succeed.
TEST_F(Transact, AWindowThatEndsDuringThePauseReturnsTheLastAnswer) {
  peer::ConnectConfig config = fast_config({server->endpoint()});
  config.initial_backoff = std::chrono::milliseconds(200);
  config.transact_timeout = std::chrono::milliseconds(100);
  connect(std::move(config));
  transactor->refuse_transacts(precondition("standby 1"));
  transactor->refuse_transacts(precondition("standby 2"));
  auto r = await(peer->transact({person("t", "Tim")}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().as<ClientError::Peer>().error.as<PeerError::Status>().status.error_message(),
            "standby 1");
  transactor->clear_faults();
}

TEST_F(Transact, TheNextAttemptUsesTheClientAReconnectInstalled) {
  // A second server over the same transactor; the peer follows the first.
  auto second = standin::DevServer::start(transactor, {});
  ASSERT_TRUE(second) << second.error();
  peer::ConnectConfig config = fast_config({server->endpoint(), (*second)->endpoint()});
  config.transact_timeout = std::chrono::minutes(5);
  connect(std::move(config));
  // The first goes away for good: attempts on its client fail with UNAVAILABLE until the
  // subscription loop reconnects to the second and installs that client.
  server->stop();
  attempt_after_the_old_connection(peer->connection());
  TransactReport r = transact({person("a", "Ann")});
  EXPECT_EQ(r.basis_t, transactor->basis_t());
  EXPECT_EQ(peer->connection()->inner()->endpoint_index.load(), 1u);
  EXPECT_EQ(names(r.db_after), vec({vec({str("Ann")})}));
}

// What gRPC itself says when the transactor cannot be reached, and that such an attempt counts
// as safe to repeat.
TEST_F(Transact, TheStatusOfAnUnreachableTransactorIsRetried) {
  server->stop();
  auto r = attempt_after_the_old_connection(peer->connection());
  ASSERT_TRUE(r && !r->has_value());
  const PeerError& e = r->error();
  ASSERT_EQ(e.kind(), PeerError::Kind::Status);
  const grpc::Status& s = e.as<PeerError::Status>().status;
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE) << s.error_message();
  EXPECT_NE(s.error_message().find("connect"), std::string::npos) << s.error_message();
  EXPECT_TRUE(peer::retry_is_safe(e));
}

}  // namespace
}  // namespace velsar::client::test
