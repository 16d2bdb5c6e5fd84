// Subscribe over loopback gRPC: the handshake, the replay after the subscriber's basis, live
// reports with the naming handshake before a schema change, heartbeats, and Sync.
#include <thread>

#include <gtest/gtest.h>

#include "core/keyword.hpp"
#include "tests/cpp/devserver/fixture.hpp"

namespace velsar::standin::devserver_test {
namespace {

// Decodes the datoms of a report and enters their keywords into `names`; the caller needs that
// same interner to resolve keyword values. A decoding failure marks the test as failed and gives
// an empty list, so callers assert the size before they index.
std::vector<core::Datom> datoms_of(const v1::SubscribeItem& item, core::KeywordInterner& names) {
  EXPECT_TRUE(item.has_tx_report());
  auto d = protocol::decode_datoms(item.tx_report().datoms(), names);
  EXPECT_TRUE(d) << d.error().message();
  return d ? *d : std::vector<core::Datom>{};
}

TEST_F(DevServerFixture, HandshakeCarriesBasisSchemaAndInterval) {
  StandInOptions o = default_options();
  // A minute between heartbeats keeps them from coming between the handshake and the replay read
  // below, and makes the number in the handshake recognisable as the one set here.
  o.heartbeat_interval_ms = 60000;
  start(o);
  define_people();
  auto sub = subscribe(0);
  auto first = sub.next();
  ASSERT_TRUE(first && first->has_handshake());
  // The definitions were the only commit, so the basis is 1 although the subscriber asked from 0.
  EXPECT_EQ(first->handshake().basis_t(), 1u);
  EXPECT_EQ(first->handshake().heartbeat_interval_ms(), 60000u);
  auto schema = protocol::decode_schema(first->handshake().schema());
  ASSERT_TRUE(schema) << schema.error().message();
  // The decoded schema has two parts: the idents turn a name into an entity id, and the schema
  // proper is looked up by that id.
  auto id = schema->idents.entid(core::Keyword::parse("person/name"));
  ASSERT_TRUE(id);
  auto attr = schema->schema.get(*id);
  ASSERT_TRUE(attr);
  EXPECT_EQ(attr->value_type, core::ValueType::Str);
  EXPECT_EQ(attr->unique, core::Unique::Identity);
  // The replay follows: the definitions are transaction 1.
  auto replay = sub.next();
  ASSERT_TRUE(replay && replay->has_tx_report());
  EXPECT_EQ(replay->tx_report().t(), 1u);
}

// The replay holds exactly the transactions after the requested basis, in order, and no
// naming handshake (the opening one carries the latest schema).
TEST_F(DevServerFixture, ReplayStartsAfterTheRequestedBasis) {
  start();
  define_people();
  // The definitions are transaction 1 and these four are 2 to 5, so the log ends at 5 when the
  // first case starts.
  for (int i = 0; i < 4; ++i) ok(vec({edn_map({{kw("person/age"), lng(i)}})}));
  // Traced through the cases: basis 0 replays 1 to 5 and its live transaction is 6; basis 3 then
  // replays 4 to 6 and the live one is 7; basis 7 is level with the log and replays nothing; basis
  // 99 lies beyond the log and also replays nothing. Reordering the cases would change the
  // expected lists.
  struct Case {
    std::uint64_t basis;
    std::vector<std::uint64_t> replayed;
  };
  // Each case's live transaction adds one to the log for the next.
  for (const Case& c : {Case{0, {1, 2, 3, 4, 5}}, Case{3, {4, 5, 6}}, Case{7, {}}, Case{99, {}}}) {
    SCOPED_TRACE(c.basis);
    auto sub = subscribe(c.basis);
    auto h = sub.next();
    ASSERT_TRUE(h && h->has_handshake());
    // The handshake states the transactor's own basis, not the one asked for. The case with basis
    // 99 is told 8.
    EXPECT_EQ(h->handshake().basis_t(), transactor->basis_t());
    std::vector<std::uint64_t> seen;
    // Reads just as many items as expected instead of waiting for silence. A surplus replay item
    // would turn up as the live report below and fail its check on t.
    for (std::size_t i = 0; i < c.replayed.size(); ++i) {
      auto item = sub.next();
      ASSERT_TRUE(item && item->has_tx_report());
      seen.push_back(item->tx_report().t());
    }
    EXPECT_EQ(seen, c.replayed);
    // Nothing else is queued: the next item is the live report of the next transaction.
    ok(vec({edn_map({{kw("person/age"), lng(99)}})}));
    auto live = sub.next();
    ASSERT_TRUE(live && live->has_tx_report());
    EXPECT_EQ(live->tx_report().t(), transactor->basis_t());
  }
}

TEST_F(DevServerFixture, LiveReportsCarryTheCommittedDatoms) {
  start();
  define_people();
  // Basis 1 leaves the definitions out of the replay, so the item after the handshake is the live
  // report.
  auto sub = subscribe(1);
  ASSERT_TRUE(sub.next()->has_handshake());
  auto r = ok(vec({edn_map({{kw("db/id"), str("ann")},
                            {kw("person/name"), str("Ann")},
                            {kw("person/tag"), vec({kw("x/a"), kw("x/b")})}})}));
  auto ids = tempids(r);
  ASSERT_EQ(ids.size(), 1u);
  auto item = sub.next();
  ASSERT_TRUE(item && item->has_tx_report());
  EXPECT_EQ(item->tx_report().t(), 2u);
  EXPECT_EQ(item->tx_report().tx_instant(), r.tx_instant());
  // The interner starts empty and is filled by the decoding alone, so the keyword checks at the
  // end pass only if the report itself carries the names.
  core::KeywordInterner names;
  auto datoms = datoms_of(*item, names);
  // One name, two tags and the instant of the transaction make four.
  ASSERT_EQ(datoms.size(), 4u);
  // A transaction is an entity too; its id is computed from t, here 2.
  const core::EntityId tx = core::tx_entity_id(2);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(datoms[i].e, static_cast<core::EntityId>(ids["ann"]));
    EXPECT_EQ(datoms[i].tx, tx);
    EXPECT_TRUE(datoms[i].added);
  }
  // The last datom is about the transaction itself, so its entity and its transaction are the same
  // id.
  EXPECT_EQ(datoms[3], (core::Datom{tx, db::kTxInstantAttr, core::Value::of_instant(r.tx_instant()),
                                    tx, true}));
  // The name is at position 0, and the two tags follow it in the order they were given.
  EXPECT_EQ(*names.resolve(datoms[1].v.as_keyword()), core::Keyword::parse("x/a"));
  EXPECT_EQ(*names.resolve(datoms[2].v.as_keyword()), core::Keyword::parse("x/b"));
}

// A transaction that defines or changes an attribute or an ident is announced by a handshake
// carrying the schema after it, just before its report; any other transaction is not.
TEST_F(DevServerFixture, SchemaChangeIsAnnouncedBeforeItsReport) {
  // No people are defined here, so the first case can introduce :person/age as a new attribute.
  start();
  auto sub = subscribe(0);
  ASSERT_TRUE(sub.next()->has_handshake());
  // Builds a full definition in which only the cardinality and the index flag vary, so two cases
  // differ in just the part under test.
  auto age = [](std::string_view cardinality, bool indexed) {
    return vec({edn_map(
        {{kw("db/ident"), kw("person/age")},
         {kw("db/valueType"), kw("db.type/long")},
         {kw("db/cardinality"), kw(std::string("db.cardinality/") + std::string(cardinality))},
         {kw("db/index"), Edn::bool_(indexed)}})});
  };
  struct Case {
    const char* what;
    Edn forms;
    bool announced;
  };
  // The order matters, since each case runs on the state left by those before it. The repeated
  // definition goes unannounced only because the first case made it, and the cardinality case
  // keeps the index flag on so that a single thing changes.
  std::vector<Case> cases;
  cases.push_back({"a new attribute", age("one", false), true});
  cases.push_back({"data", vec({edn_map({{kw("person/age"), lng(3)}})}), false});
  cases.push_back({"the same definition again", age("one", false), false});
  cases.push_back({"a changed flag", age("one", true), true});
  cases.push_back({"a changed cardinality", age("many", true), true});
  cases.push_back({"an ident alone", vec({edn_map({{kw("db/ident"), kw("color/red")}})}), true});
  cases.push_back({"nothing", vec({}), false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Taken before the commit, because both the handshake and the report are checked against it.
    const std::uint64_t before = transactor->basis_t();
    ok(c.forms);
    auto item = sub.next();
    ASSERT_TRUE(item);
    if (c.announced) {
      ASSERT_TRUE(item->has_handshake());
      // The announcing handshake pairs the old basis with the new schema. For the first case it
      // says basis 0, and the report after it says t 1.
      EXPECT_EQ(item->handshake().basis_t(), before);
      auto schema = protocol::decode_schema(item->handshake().schema());
      ASSERT_TRUE(schema);
      // Nobody else commits during this test, so the transactor's present schema is the one this
      // transaction produced.
      db::Db now = transactor->db();
      EXPECT_EQ(schema->schema, now.schema());
      EXPECT_EQ(schema->idents, now.idents());
      // Steps on from the handshake to the report, so that both kinds of case end in the same
      // check.
      item = sub.next();
      ASSERT_TRUE(item);
    }
    ASSERT_TRUE(item->has_tx_report());
    EXPECT_EQ(item->tx_report().t(), before + 1);
  }
}

TEST_F(DevServerFixture, HeartbeatsArriveAndCanBeStopped) {
  StandInOptions o = default_options();
  // A short interval lets three heartbeats arrive quickly. The log is empty, so there is no replay
  // or report that could come between them.
  o.heartbeat_interval_ms = 5;
  start(o);
  auto sub = subscribe(0);
  ASSERT_TRUE(sub.next()->has_handshake());
  for (int i = 0; i < 3; ++i) {
    auto item = sub.next();
    ASSERT_TRUE(item && item->has_heartbeat());
  }
  transactor->stop_heartbeats(true);
  // Reports still flow without heartbeats; drain heartbeats already queued.
  ok(vec({}));
  auto item = sub.next_skipping_heartbeats();
  ASSERT_TRUE(item && item->has_tx_report());
}

TEST_F(DevServerFixture, SyncAndStorageInfoAnswerTheCommittedState) {
  start();
  // Two empty transactions are enough to bring the basis to 2, which both services must then
  // report.
  ok(vec({}));
  ok(vec({}));
  v1::SyncRequest request;
  request.set_database("db");
  v1::SyncResponse response;
  grpc::ClientContext ctx;
  guard(ctx);
  ASSERT_TRUE(stub->Sync(&ctx, request, &response).ok());
  EXPECT_EQ(response.basis_t(), 2u);

  v1::GetStorageInfoRequest info_request;
  info_request.set_database("db");
  v1::GetStorageInfoResponse info;
  grpc::ClientContext info_ctx;
  guard(info_ctx);
  ASSERT_TRUE(catalog->GetStorageInfo(&info_ctx, info_request, &info).ok());
  EXPECT_EQ(info.basis_t(), 2u);
  // With no store directory set, the storage is described as memory; with one set, the reply has a
  // filesystem entry instead.
  EXPECT_TRUE(info.storage().has_memory());
}

// Every service refuses a database it does not serve and names it.
TEST_F(DevServerFixture, UnknownDatabaseIsNotFound) {
  start();
  v1::TransactResponse r;
  grpc::Status t = transact(vec({}), &r, "other");
  EXPECT_EQ(t.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(t.error_message(), "unknown database \"other\"");
  auto sub = subscribe(0, "other");
  // A refused subscription delivers no item at all, not even a handshake. The reason is only in
  // the status that ends the stream.
  EXPECT_FALSE(sub.next());
  EXPECT_EQ(sub.finish().error_code(), grpc::StatusCode::NOT_FOUND);
  v1::SyncRequest sync;
  sync.set_database("other");
  v1::SyncResponse sr;
  grpc::ClientContext ctx;
  guard(ctx);
  EXPECT_EQ(stub->Sync(&ctx, sync, &sr).error_code(), grpc::StatusCode::NOT_FOUND);
  // The refused transaction must not have been applied to the database that is served.
  EXPECT_EQ(transactor->basis_t(), 0u);
}

}  // namespace
}  // namespace velsar::standin::devserver_test

namespace velsar::standin::devserver_test {
namespace {

// Transactions from several clients at once reach a subscriber once each, in t order.
TEST_F(DevServerFixture, ConcurrentTransactsArriveInOrderWithoutGaps) {
  start();
  // The handshake is read before any client thread starts, so the subscriber begins from an empty
  // log and should see every transaction from t 1.
  auto sub = subscribe(0);
  ASSERT_TRUE(sub.next()->has_handshake());
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The lambda refers to the fixture and its channel without copying them, so the threads must
    // be joined before the test ends.
    threads.emplace_back([&] {
      // Each thread makes its own stub, while the channel below them is shared.
      auto own = v1::Transactor::NewStub(channel);
      for (int j = 0; j < kEach; ++j) {
        v1::TransactRequest request;
        request.set_database("db");
        request.set_tx_data(protocol::encode_edn(vec({})));
        v1::TransactResponse response;
        grpc::ClientContext ctx;
        guard(ctx);
        EXPECT_TRUE(own->Transact(&ctx, request, &response).ok());
      }
    });
  }
  // Reading starts after all clients are done, so the reports have to wait for a slow subscriber
  // without any being dropped.
  for (auto& t : threads) t.join();
  // Four threads with 25 transactions each give t 1 to 100. Comparing each item with the counter
  // catches a gap, a repeat and a swap alike.
  for (std::uint64_t t = 1; t <= kThreads * kEach; ++t) {
    auto item = sub.next();
    ASSERT_TRUE(item && item->has_tx_report());
    EXPECT_EQ(item->tx_report().t(), t);
  }
}

// A subscriber that goes away is forgotten.
TEST_F(DevServerFixture, ACancelledSubscriptionIsDropped) {
  start();
  auto a = subscribe(0);
  auto b = subscribe(0);
  ASSERT_TRUE(a.next()->has_handshake());
  ASSERT_TRUE(b.next()->has_handshake());
  // Waiting for two comes first. Without it, the wait for one below could be met while only one of
  // the subscriptions had been counted.
  ASSERT_TRUE(transactor->wait_open_subscriptions(2, kHangGuard));
  // TryCancel only asks for the cancellation and returns at once, so the test waits for the count
  // to fall instead of checking it directly.
  a.ctx->TryCancel();
  ASSERT_TRUE(transactor->wait_open_subscriptions(1, kHangGuard));
  ok(vec({}));
  // Dropping one subscriber must leave the other's stream working.
  auto item = b.next();
  ASSERT_TRUE(item && item->has_tx_report());
}

}  // namespace
}  // namespace velsar::standin::devserver_test
