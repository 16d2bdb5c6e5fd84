// The subscription loop over real loopback gRPC: reconnects, heartbeat deadlines, the backoff
// and endpoint rotation, schema changes reaching a running replica, dropping the connection in
// each state, and convergence under many injected faults. Scripted transactors where a test needs
// exact items, the stand-in transactor elsewhere; small backoff settings throughout.
#include "peer/run_loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "peer/connection.hpp"
#include "query/parse/parser.hpp"
#include "query/run.hpp"
#include "testing/dev_server.hpp"
#include "testing/grpc_test_server.hpp"
#include "testing/stand_in_transactor.hpp"
#include "tests/cpp/peer/items.hpp"
#include "tests/cpp/support/block_on.hpp"
#include "tests/cpp/support/edn_builders.hpp"

namespace velsar::peer {
namespace {

using namespace std::chrono_literals;
using core::Edn;
using velsar::test::edn_map;
using velsar::test::kw;
using velsar::test::lng;
using velsar::test::str;
using velsar::test::sym;
using velsar::test::vec;
using runtime::support::block_on;
using runtime::support::eventually;
using test::handshake_item;
using test::name_report;
using test::requested_basis;
using test::stream_of;
using standin::DevServer;
using standin::Script;
using standin::ScriptedServer;
using standin::StandInTransactor;

// gRPC names a method on the wire as "/package.Service/Method"; scripts are registered under
// exactly this text.
constexpr const char* kSubscribe = "/velsar.v1.Transactor/Subscribe";
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

using Connected = std::expected<std::shared_ptr<Connection>, PeerError>;

asio::awaitable<std::optional<Connected>> connect_boxed(ConnectConfig config) {
  co_return co_await Connection::connect(std::move(config));
}

// Records a failure and returns null when connecting fails, so callers assert on the pointer
// before using it.
std::shared_ptr<Connection> connect_ok(ConnectConfig config) {
  Connected c = *block_on(connect_boxed(std::move(config)));
  EXPECT_TRUE(c.has_value());
  return c ? *c : nullptr;
}

// Retries wait between 1 ms and 4 ms, so tests that count reconnects finish quickly. Tests that
// need the loop asleep override the initial backoff.
ConnectConfig fast_config(std::vector<std::string> endpoints, std::string database = "db") {
  ConnectConfig config;
  config.endpoints = std::move(endpoints);
  config.database = std::move(database);
  config.initial_backoff = 1ms;
  config.max_backoff = 4ms;
  return config;
}

std::shared_ptr<Inner> inner_with(ConnectConfig config, std::uint64_t interval_ms) {
  // Creating a gRPC channel does not connect, so the shared state can be built without a server;
  // only its settings are read afterwards.
  auto channel = grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials());
  auto inner = std::make_shared<Inner>(std::move(config), 0, std::nullopt,
                                       protocol::make_client(channel, std::nullopt), 0);
  inner->heartbeat_interval_ms.store(interval_ms);
  return inner;
}

// Drops `connection` and waits until its task has let go of the shared state, which it does
// only when it has stopped.
void drop_and_wait(std::shared_ptr<Connection>& connection) {
  // The weak pointer does not keep the state alive, so it expires once the loop's task has
  // released its share as well. The caller must hold the last handle to the connection, otherwise
  // the wait runs out and the test fails.
  std::weak_ptr<Inner> inner = connection->inner();
  connection.reset();
  EXPECT_TRUE(eventually([&] { return inner.expired(); })) << "the loop did not stop";
}

// ---- pure parts ----

TEST(HeartbeatDeadline, FollowsTheSettingsAndTheAnnouncedInterval) {
  using W = WideDuration;
  struct Case {
    const char* name;
    std::optional<std::chrono::nanoseconds> timeout;
    std::uint64_t interval_ms;
    std::optional<W> expected;
  };
  // Deadlines are in nanoseconds: 1500 ms times 3 is 4,500 ms, or 4,500,000,000 ns. The
  // multiplication by three is bounded by 64 bits of milliseconds: 6,148,914,691,236,517,205 times
  // 3 is exactly the largest 64-bit value, and one more would overflow, so the result stays at
  // that maximum. Converting it to nanoseconds needs more than 64 bits, hence the 128-bit
  // constants.
  const std::vector<Case> cases = {
      {"no interval, no setting: no limit", std::nullopt, 0, std::nullopt},
      {"three intervals", std::nullopt, 1500, W(4'500'000'000u)},
      {"the setting wins over the interval", 250ms, 1500, W(250'000'000u)},
      {"the setting applies with interval 0", 250ms, 0, W(250'000'000u)},
      {"a negative setting counts as zero", -5ms, 10, W(0u)},
      {"largest interval that does not overflow", std::nullopt, 6'148'914'691'236'517'205u,
       W(static_cast<unsigned __int128>(18'446'744'073'709'551'615u) * 1'000'000u)},
      {"saturates", std::nullopt, 6'148'914'691'236'517'206u,
       W(static_cast<unsigned __int128>(kMaxU64) * 1'000'000u)},
      {"saturates at the largest interval", std::nullopt, kMaxU64,
       W(static_cast<unsigned __int128>(kMaxU64) * 1'000'000u)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectConfig config = fast_config({"http://127.0.0.1:1"});
    config.heartbeat_timeout = c.timeout;
    auto deadline = inner_with(config, c.interval_ms)->heartbeat_deadline();
    // Asserted, not just expected, because the comparison below reads both optionals once the
    // deadline has a value.
    ASSERT_EQ(deadline.has_value(), c.expected.has_value());
    if (deadline) {
      EXPECT_TRUE(*deadline == *c.expected);
    }
  }
}

TEST(NextBackoff, DoublesUpToTheMaximum) {
  std::vector<std::chrono::milliseconds> sleeps;
  std::chrono::nanoseconds delay = 100ms;
  for (int i = 0; i < 9; ++i) {
    // The delay is noted before it is doubled, so the first sleep is the initial 100 ms. After
    // 3200 ms doubling would give 6400 ms, which the 5 s maximum cuts to 5000 ms, where it stays.
    sleeps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(delay));
    delay = next_backoff(delay, 5s);
  }
  EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{100ms, 200ms, 400ms, 800ms, 1600ms,
                                                            3200ms, 5000ms, 5000ms, 5000ms}));
  // Half the maximum plus one is the smallest delay whose double no longer fits; a plain
  // multiplication would overflow the signed count, so the result must be the maximum instead.
  const auto huge = std::chrono::nanoseconds::max() / 2 + std::chrono::nanoseconds(1);
  EXPECT_EQ(next_backoff(huge, std::chrono::nanoseconds::max()), std::chrono::nanoseconds::max());
}

// ---- reading with a deadline, over a stream held open by the server ----

asio::awaitable<std::optional<StreamRead>> open_and_read(std::string endpoint,
                                                         std::optional<WideDuration> limit) {
  auto channel = grpc::CreateChannel(endpoint.substr(7), grpc::InsecureChannelCredentials());
  auto stream = co_await subscribe_with(protocol::make_client(channel, std::nullopt), "db", 0);
  // A failed subscription is reported as INTERNAL, so it cannot pass for the DEADLINE_EXCEEDED
  // that the first test waits for.
  if (!stream) co_return StreamRead(std::unexpected(grpc::Status(grpc::StatusCode::INTERNAL, "")));
  co_return co_await read_within(*stream, limit);
}

TEST(ReadWithin, ASilentStreamPassesTheDeadline) {
  ScriptedServer server;
  // With `hold` set the server keeps even the scripted heartbeat back until release(), so the read
  // has nothing to receive within its 20 ms.
  server.set_script(kSubscribe, Script{{test::heartbeat_item().SerializeAsString()},
                                       grpc::Status::OK, /*hold=*/true});
  StreamRead read = *block_on(open_and_read(server.endpoint(), WideDuration(20'000'000u)));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  server.release();
}

// A deadline whose end the clock cannot represent waits for the message like no deadline.
TEST(ReadWithin, AnUnrepresentableDeadlineMeansNoLimit) {
  // The second limit is about 1.8e25 ns, while a signed 64-bit nanosecond clock ends near 9.2e18.
  // Adding it to the current time without a check could wrap into the past and end the read at
  // once.
  for (auto limit : {std::optional<WideDuration>(),
                     std::optional<WideDuration>(WideDuration(
                         static_cast<unsigned __int128>(kMaxU64) * 1'000'000u))}) {
    ScriptedServer server;
    server.set_script(kSubscribe, Script{{test::heartbeat_item().SerializeAsString()},
                                         grpc::Status::OK, /*hold=*/true});
    std::thread releaser([&server] {
      std::this_thread::sleep_for(50ms);  // the read is waiting meanwhile
      server.release();
    });
    StreamRead read = *block_on(open_and_read(server.endpoint(), limit));
    // Joined before the assertions: a failing ASSERT returns from the test, and destroying a
    // thread that is still joinable terminates the program.
    releaser.join();
    ASSERT_TRUE(read.has_value()) << read.error().error_message();
    // The read itself succeeded, checked above; this level tells whether it brought a message.
    ASSERT_TRUE(read->has_value());
    EXPECT_TRUE((*read)->has_heartbeat());
  }
}

// ---- the loop against scripted transactors ----

TEST(RunLoop, ReconnectsFromTheLastAppliedBasisAndAppliesNothingTwice) {
  ScriptedServer server;
  // The script is played again for every call and then the stream ends, so each reconnect is
  // offered transactions 1 and 2 once more although the replica already has them.
  server.set_script(kSubscribe, stream_of({handshake_item(2), name_report(1, 1001, "ann"),
                                           name_report(2, 1002, "bob")}));
  auto connection = connect_ok(fast_config({server.endpoint()}));
  ASSERT_TRUE(connection);
  // One initial call and at least three reconnects, so the basis is seen to stay put over several
  // rounds.
  ASSERT_TRUE(eventually([&] { return server.calls().size() >= 4; }));
  const auto calls = server.calls();
  EXPECT_EQ(requested_basis(calls[0]), 0u);
  for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_EQ(requested_basis(calls[i]), 2u);
  EXPECT_EQ(connection->db().basis_t(), 2u);
  // Each report adds the name datom and one for the transaction's instant, so two reports make
  // four. Applying the repeated reports again would raise the number.
  EXPECT_EQ(connection->db().recorded().size(), 4u) << "two reports, each with its instant";
  drop_and_wait(connection);
}

TEST(RunLoop, RefusesAReconnectHandshakeBelowTheLocalBasis) {
  ScriptedServer server;
  server.set_script(kSubscribe, stream_of({handshake_item(2), name_report(1, 1001, "ann"),
                                           name_report(2, 1002, "bob")}));
  ConnectConfig config = fast_config({server.endpoint()});
  config.initial_backoff = 1h;  // asleep after the first stream ends
  auto connection = connect_ok(std::move(config));
  ASSERT_TRUE(connection);
  // Dropped while asleep; a second connection, with small delays, follows the same script.
  drop_and_wait(connection);
  connection = connect_ok(fast_config({server.endpoint()}));
  ASSERT_TRUE(connection);
  const std::uint64_t interval = connection->inner()->heartbeat_interval_ms.load();
  // Counted before the script changes, so the loop below covers the calls made against the older
  // handshake. A call still served by the previous script asks from basis 2 as well.
  const std::size_t before = server.calls().size();
  // Every later stream opens with an older handshake announcing a new attribute and interval.
  server.set_script(kSubscribe, stream_of({handshake_item(1, test::person_schema(true), 777)}));
  // Four more calls show that the loop goes on trying after each refusal and does not stop at the
  // first.
  ASSERT_TRUE(eventually([&] { return server.calls().size() >= before + 4; }));
  EXPECT_EQ(connection->inner()->heartbeat_interval_ms.load(), interval);
  EXPECT_FALSE(connection->db().schema().get(101).has_value());
  EXPECT_EQ(connection->db().basis_t(), 2u);
  for (std::size_t i = before; i < server.calls().size(); ++i) {
    EXPECT_EQ(requested_basis(server.calls()[i]), 2u);
  }
  drop_and_wait(connection);
}

TEST(RunLoop, APayloadThatDoesNotDecodeReconnectsWithoutChangingTheBasis) {
  ScriptedServer server;
  // Transaction 1 is good and transaction 2 has a payload that does not decode. The replica must
  // stop at 1 and ask from 1 again each time, so that the failed transaction is not skipped.
  server.set_script(kSubscribe, stream_of({handshake_item(1), name_report(1, 1001, "ann"),
                                           test::report_item(2, 5, "\xff")}));
  auto connection = connect_ok(fast_config({server.endpoint()}));
  ASSERT_TRUE(connection);
  ASSERT_TRUE(eventually([&] { return server.calls().size() >= 3; }));
  for (std::size_t i = 1; i < server.calls().size(); ++i) {
    EXPECT_EQ(requested_basis(server.calls()[i]), 1u);
  }
  EXPECT_EQ(connection->db().basis_t(), 1u);
  drop_and_wait(connection);
}

TEST(RunLoop, RetriesTheLostEndpointFirstThenCyclesThroughTheOthers) {
  ScriptedServer first, second, third;
  first.set_script(kSubscribe, stream_of({handshake_item(0)}));
  // A stream without items that ends in UNAVAILABLE: the endpoint can be reached but never gives a
  // handshake.
  const Script refuse = stream_of({}, grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  second.set_script(kSubscribe, refuse);
  third.set_script(kSubscribe, refuse);
  auto connection =
      connect_ok(fast_config({first.endpoint(), second.endpoint(), third.endpoint()}));
  ASSERT_TRUE(connection);
  // The first stream ends at once; while the first endpoint accepts, the loop stays with it.
  ASSERT_TRUE(eventually([&] { return first.calls().size() >= 3; }));
  // Being disconnected is not a reason to move on: while the first endpoint still gives a
  // handshake, the others are not tried.
  EXPECT_TRUE(second.calls().empty());
  EXPECT_TRUE(third.calls().empty());
  EXPECT_EQ(connection->inner()->endpoint_index.load(), 0u);

  first.set_script(kSubscribe, refuse);
  // Two calls at each of the other endpoints need more than one pass, so the loop goes round and
  // does not settle on the last one.
  ASSERT_TRUE(eventually([&] { return second.calls().size() >= 2 && third.calls().size() >= 2; }));
  // The count is taken after the others were tried, so a further call proves that the first
  // endpoint is still part of the cycle.
  const std::size_t before = first.calls().size();
  ASSERT_TRUE(eventually([&] { return first.calls().size() > before; })) << "round again";

  third.set_script(kSubscribe, stream_of({handshake_item(0)}));
  // The index follows the endpoint whose handshake was accepted; 2 is the third in the configured
  // order.
  ASSERT_TRUE(eventually([&] { return connection->inner()->endpoint_index.load() == 2u; }));
  drop_and_wait(connection);
}

// ---- the loop against the stand-in transactor ----

class StandIn : public ::testing::Test {
 protected:
  // A failing ASSERT inside these helpers leaves only the helper, not the test that called it.
  // `start` must run before config(), which reads the server's endpoint.
  void start(std::uint64_t heartbeat_ms = 0) {
    standin::StandInOptions options;
    options.database = "db";
    options.heartbeat_interval_ms = heartbeat_ms;
    auto t = StandInTransactor::create(std::move(options));
    ASSERT_TRUE(t) << t.error();
    transactor = *t;
    serve();
  }
  // Serves the transactor, on the same port as before when there was a server.
  void serve() {
    standin::DevServerOptions options;
    // The connection keeps the endpoint text it was given, so after a restart it can find the
    // server only on the same port. While `port` is 0 the default listen address applies, and the
    // port in use is noted below.
    if (port != 0) options.listen = "127.0.0.1:" + std::to_string(port);
    // The new server is started before the old object is replaced, so the old one must have been
    // stopped already to free the port, as the restart fault in the last test does.
    auto s = DevServer::start(transactor, options);
    ASSERT_TRUE(s) << s.error();
    server = std::move(*s);
    port = server->port();
  }
  void transact(const Edn& forms) {
    v1::TransactResponse response;
    grpc::Status status = transactor->transact_edn(forms, response);
    ASSERT_TRUE(status.ok()) << status.error_message();
  }
  void define(std::string_view ident, std::string_view type) {
    transact(vec({edn_map({{kw("db/ident"), kw(ident)},
                           {kw("db/valueType"), kw(type)},
                           {kw("db/cardinality"), kw("db.cardinality/one")}})}));
  }
  ConnectConfig config() const { return fast_config({server->endpoint()}); }
  bool caught_up(const Connection& c) const {
    // The transactor's basis is read again on each attempt, and only the basis is compared, not
    // the datoms.
    return eventually([&] { return c.db().basis_t() == transactor->basis_t(); });
  }

  std::shared_ptr<StandInTransactor> transactor;
  std::unique_ptr<DevServer> server;
  int port = 0;
};

// The values of `attribute` the query finds on the replica, as a printed EDN vector.
std::string query_values(const db::Db& value, std::string_view attribute) {
  // Builds [:find ?v :where [?e attribute ?v]]. If the query fails the result is "error", which
  // matches none of the expected vectors.
  auto q = query::parse_query(vec({kw("find"), sym("?v"), kw("where"),
                                   vec({sym("?e"), kw(attribute), sym("?v")})}));
  EXPECT_TRUE(q.has_value());
  const query::QInput inputs[] = {query::QInput::db(std::make_shared<const db::Db>(value))};
  auto result = query::run(*q, inputs);
  if (!result) return "error";
  return core::to_string(result->result);
}

TEST_F(StandIn, AnAttributeAddedAfterConnectIsQueryableAtOnceAndAfterAReconnect) {
  start();
  auto connection = connect_ok(config());
  ASSERT_TRUE(connection);
  // Defined after the handshake, so the replica can learn of the attribute only from the running
  // stream; the count of one subscription below rules out a second handshake.
  define("person/age", "db.type/long");
  transact(vec({edn_map({{kw("person/age"), lng(42)}})}));
  ASSERT_TRUE(caught_up(*connection));
  EXPECT_EQ(query_values(connection->db(), "person/age"), "[[42]]");
  EXPECT_EQ(transactor->subscribe_bases().size(), 1u) << "without a reconnect";

  transactor->end_streams();
  // Waits for the new subscription before defining another attribute. Querying both afterwards
  // shows that the reconnect neither lost the first attribute nor stopped later schema changes
  // from arriving.
  ASSERT_TRUE(eventually([&] { return transactor->subscribe_bases().size() >= 2; }));
  define("person/name", "db.type/string");
  transact(vec({edn_map({{kw("person/name"), str("ann")}})}));
  ASSERT_TRUE(caught_up(*connection));
  EXPECT_EQ(query_values(connection->db(), "person/age"), "[[42]]");
  EXPECT_EQ(query_values(connection->db(), "person/name"), "[[\"ann\"]]");
  drop_and_wait(connection);
}

TEST_F(StandIn, ASilentStreamIsReplacedAndHeartbeatsKeepAStreamAlive) {
  start(/*heartbeat_ms=*/5);
  ConnectConfig c = config();
  // Three intervals would be only 15 ms, which a busy machine could exceed; the explicit setting
  // wins and leaves room for delays.
  c.heartbeat_timeout = 300ms;
  auto connection = connect_ok(std::move(c));
  ASSERT_TRUE(connection);
  // Heartbeats every 5 ms: a second is more than three deadlines, and the stream stays.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(transactor->subscribe_bases().size(), 1u);
  transactor->stop_heartbeats(true);
  ASSERT_TRUE(eventually([&] { return transactor->subscribe_bases().size() >= 2; }));
  // Heartbeats are turned on again first, so the next silence comes from silence_open_streams,
  // which affects the streams already open and lets their replacement work normally.
  transactor->stop_heartbeats(false);
  transactor->silence_open_streams();
  ASSERT_TRUE(eventually([&] { return transactor->subscribe_bases().size() >= 3; }));
  drop_and_wait(connection);
}

TEST_F(StandIn, WithoutHeartbeatsASilentStreamIsKept) {
  start(/*heartbeat_ms=*/0);
  auto connection = connect_ok(config());
  ASSERT_TRUE(connection);
  // Interval 0 and no timeout setting mean no deadline, so silence alone can never end this
  // stream.
  EXPECT_FALSE(connection->inner()->heartbeat_deadline().has_value());
  transactor->silence_open_streams();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(transactor->subscribe_bases().size(), 1u);
  drop_and_wait(connection);
}

TEST_F(StandIn, ASilentReconnectIsGivenUpAfterTheConnectTimeout) {
  start();
  ConnectConfig c = config();
  c.connect_timeout = std::chrono::milliseconds(500);
  auto connection = connect_ok(std::move(c));
  ASSERT_TRUE(connection);
  // Set before the streams are ended, so the very next subscription is the silent one. No
  // heartbeats are configured here, so only the connect time-out can end the wait.
  transactor->silence_subscribes(1);
  transactor->end_streams();
  // The silent stream is accepted; after the connect time-out without a handshake the loop
  // tries again.
  ASSERT_TRUE(eventually([&] { return transactor->subscribe_bases().size() >= 3; }));
  // A transaction reaching the replica proves that the third stream really works, beyond having
  // been opened.
  define("person/name", "db.type/string");
  ASSERT_TRUE(caught_up(*connection));
  drop_and_wait(connection);
}

TEST_F(StandIn, DroppingTheConnectionStopsTheLoopInEveryState) {
  start();
  {
    SCOPED_TRACE("reading");
    auto connection = connect_ok(config());
    ASSERT_TRUE(connection);
    // The blocks share one transactor, whose list of subscriptions keeps growing, so each block
    // compares with its own starting count.
    const std::size_t subscribes = transactor->subscribe_bases().size();
    drop_and_wait(connection);
    EXPECT_EQ(transactor->subscribe_bases().size(), subscribes);
  }
  {
    SCOPED_TRACE("sleeping");
    ConnectConfig c = config();
    // An hour is far longer than drop_and_wait could wait, so the loop has to be woken from its
    // sleep; it cannot simply finish it.
    c.initial_backoff = 1h;
    auto connection = connect_ok(std::move(c));
    ASSERT_TRUE(connection);
    const std::size_t subscribes = transactor->subscribe_bases().size();
    transactor->end_streams();
    ASSERT_TRUE(eventually([&] { return transactor->open_subscriptions() == 0; }));
    drop_and_wait(connection);
    EXPECT_EQ(transactor->subscribe_bases().size(), subscribes);
  }
  {
    SCOPED_TRACE("reconnecting: waiting for a handshake");
    auto connection = connect_ok(config());
    ASSERT_TRUE(connection);
    const std::size_t subscribes = transactor->subscribe_bases().size();
    // The order matters: were the streams ended first, the reconnect could get its handshake
    // before the silence is set, and the loop would be reading instead of waiting.
    transactor->silence_subscribes(1);
    transactor->end_streams();
    ASSERT_TRUE(eventually([&] {
      // The higher count shows that the reconnect has arrived, and a single open subscription
      // shows that the old stream is gone, so the loop is now waiting for the handshake.
      return transactor->subscribe_bases().size() == subscribes + 1 &&
             transactor->open_subscriptions() == 1;
    }));
    drop_and_wait(connection);
    EXPECT_EQ(transactor->subscribe_bases().size(), subscribes + 1);
    // The transactor sees the abandoned call end too, so dropping the connection cancels it on the
    // server's side.
    EXPECT_TRUE(eventually([&] { return transactor->open_subscriptions() == 0; }));
  }
}

TEST_F(StandIn, ConvergesUnderManyFaultsWithNothingLostOrAppliedTwice) {
  start(/*heartbeat_ms=*/0);
  define("item/n", "db.type/long");
  ConnectConfig c = config();
  // No heartbeats are sent in this test, and the setting applies all the same, so a healthy stream
  // that stays quiet for 20 ms is replaced as well. Reconnects can thus outnumber the faults.
  c.heartbeat_timeout = 20ms;  // a silenced stream is given up quickly
  auto connection = connect_ok(std::move(c));
  ASSERT_TRUE(connection);

  // The fixed seed repeats the same choices from run to run with one standard library; the
  // distributions may map the numbers differently in another.
  std::mt19937 random(20261216);
  std::int64_t n = 0;
  int faults = 0;
  for (; faults < 120; ++faults) {
    // The replica follows a live stream again before the next fault.
    const std::size_t subscribes = transactor->subscribe_bases().size();
    // Up to three transactions go out right before the fault, so some may still be on their way
    // when the stream is cut. `n` only grows, so each carries a new value.
    for (int k = std::uniform_int_distribution<int>(0, 3)(random); k > 0; --k) {
      transact(vec({edn_map({{kw("item/n"), lng(++n)}})}));
    }
    switch (std::uniform_int_distribution<int>(0, 4)(random)) {
      case 0:
        transactor->end_streams();
        break;
      case 1:
        transactor->end_streams(grpc::Status(grpc::StatusCode::ABORTED, "fault"));
        break;
      case 2:
        transactor->silence_open_streams();
        break;
      case 3:
        server->stop();
        // Committed while no server is running, so the replica can get this transaction only by
        // catching up from its basis after the reconnect.
        transact(vec({edn_map({{kw("item/n"), lng(++n)}})}));
        serve();
        break;
      case 4:
        // The refusals are in place before the streams end, so the reconnect runs into them and
        // has to go through its backoff before an attempt is accepted.
        transactor->refuse_subscribes(grpc::Status(grpc::StatusCode::UNAVAILABLE, "refused"), 2);
        transactor->end_streams();
        break;
    }
    // Every tenth fault (9, 19 and so on up to 119) adds an attribute, twelve in all, so schema
    // changes also have to survive the reconnects.
    if (faults % 10 == 9) define("attr/a" + std::to_string(faults), "db.type/string");
    // Needs both a subscription newer than the count taken before the fault and one that is open
    // now; otherwise the next fault could hit while there is no stream to cut.
    ASSERT_TRUE(eventually([&] {
      return transactor->subscribe_bases().size() > subscribes &&
             transactor->open_subscriptions() >= 1;
    }));
  }
  // One more transaction after the last fault, so catching up requires a stream that still
  // delivers.
  transact(vec({edn_map({{kw("item/n"), lng(++n)}})}));
  ASSERT_TRUE(caught_up(*connection));
  // The checks work on one copied database value, so they all see the same state.
  const db::Db replica = connection->db();
  EXPECT_EQ(replica.basis_t(), transactor->basis_t());
  const std::vector<core::Datom> expected = transactor->log_datoms();
  std::vector<core::Datom> applied;
  for (std::size_t i = 0; i < replica.recorded().size(); ++i) applied.push_back(*replica.recorded()[i]);
  EXPECT_EQ(applied.size(), expected.size());
  // Comparing with the transactor's whole log in order catches a lost, repeated or misplaced
  // datom, where an equal basis alone would not. The size check above gives a readable number when
  // they differ.
  EXPECT_TRUE(applied == expected);
  // The first subscription and at least one for each of the 120 faults make 121 or more.
  EXPECT_GT(transactor->subscribe_bases().size(), 120u) << "every fault cut the stream";
  drop_and_wait(connection);
}

}  // namespace
}  // namespace velsar::peer
