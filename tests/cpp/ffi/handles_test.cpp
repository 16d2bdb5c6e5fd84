// The peer and database handles over a real local peer: closing, the registry, views, and the
// transaction result.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stop_token>
#include <thread>

#include "tests/cpp/ffi/fixture.hpp"
#include "tests/cpp/support/edn_builders.hpp"

namespace velsar::ffi::test {
namespace {

using core::Edn;
using velsar::test::edn_map;
using velsar::test::kw;
using velsar::test::str;
using velsar::test::sym;
using velsar::test::vec;

CompositeValue value(const Edn& e) { return *CompositeValue::from_edn(e); }

void expect_closed(const FfiError& e) { EXPECT_EQ(e, closed_error()); }

class HandlesTest : public ServerFixture {};

TEST_F(HandlesTest, ClosedErrorIsKindClosedWithoutCode) {
  const FfiError e = closed_error();
  EXPECT_EQ(e.kind(), FfiErrorKind::Closed);
  EXPECT_EQ(e.message(), "peer is closed");
  EXPECT_FALSE(e.grpc_code());
}

TEST_F(HandlesTest, CloseClosesEveryDatabaseHandleCopyAndViewButKeepsNames) {
  PeerHandle peer = connect();
  DbHandle db = *await(peer.db());
  DbHandle copy = db;
  DbHandle view = *db.as_of(0);
  ASSERT_TRUE(db.db());

  peer.close();
  peer.close();  // a second close does nothing

  for (const DbHandle* h : {&db, &copy, &view}) {
    ASSERT_FALSE(h->db());
    expect_closed(h->db().error());
    EXPECT_EQ(h->database_name(), "db");
  }
  EXPECT_EQ(peer.database_name(), "db");
  // Views of a closed handle fail at once and register nothing.
  ASSERT_FALSE(db.since(1));
  expect_closed(db.history().error());
  EXPECT_EQ(peer.state()->registry_size(), 0u);
  // Every awaited operation fails the same way.
  expect_closed(await(peer.db()).error());
  expect_closed(await(peer.sync()).error());
  expect_closed(await(peer.transact(value(vec({})))).error());
  expect_closed(await(db.stats()).error());
  expect_closed(await(db.query(value(Edn()), {}, std::nullopt)).error());
}

TEST_F(HandlesTest, TransactTestsForAVectorBeforeTheClosedPeer) {
  PeerHandle peer = connect();
  peer.close();
  auto r = await(peer.transact(value(edn_map({}))));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), FfiError(FfiErrorKind::Decode, std::string(kTxDataNotVector)));
}

TEST_F(HandlesTest, HandleRegisteredAfterCloseIsClosedAtBirth) {
  PeerHandle peer = connect();
  client::Db kept = *(*await(peer.db())).db();
  peer.close();
  // What an operation that took its peer reference before the close hands back afterwards.
  DbHandle late = DbHandle::make(kept, peer.state());
  expect_closed(late.db().error());
  EXPECT_EQ(peer.state()->registry_size(), 0u);
}

TEST_F(HandlesTest, AViewReplacesTheViewItIsMadeFrom) {
  PeerHandle peer = connect();
  DbHandle db = *await(peer.db());
  struct Case {
    const char* name;
    FfiResult<DbHandle> (*make)(const DbHandle&);
    client::ViewSelector expected;
  };
  const Case cases[] = {
      {"as_of", [](const DbHandle& h) { return h.as_of(9); }, client::ViewSelector::as_of(9)},
      {"since", [](const DbHandle& h) { return h.since(5); }, client::ViewSelector::since(5)},
      {"history", [](const DbHandle& h) { return h.history(); }, client::ViewSelector::history()},
      {"as_of_instant", [](const DbHandle& h) { return h.as_of_instant(-7); },
       client::ViewSelector::as_of_instant(-7)},
      {"since_instant", [](const DbHandle& h) { return h.since_instant(11); },
       client::ViewSelector::since_instant(11)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made from an as_of(9) handle, each view reads its own selector only.
    DbHandle base = *db.as_of(9);
    auto made = c.make(base);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->db()->view(), c.expected);
    EXPECT_EQ(base.db()->view(), client::ViewSelector::as_of(9));
  }
  EXPECT_EQ(db.db()->view(), client::ViewSelector::current());
}

TEST_F(HandlesTest, RegistrationSweepsDroppedHandlesAndKeepsTheOthers) {
  PeerHandle peer = connect();
  DbHandle db = *await(peer.db());
  std::optional<DbHandle> dropped1 = *db.as_of(1);
  DbHandle kept = *db.as_of(2);
  std::optional<DbHandle> dropped2 = *db.as_of(3);
  EXPECT_EQ(peer.state()->registry_size(), 4u);
  dropped1.reset();
  dropped2.reset();
  DbHandle next = *db.as_of(4);
  EXPECT_EQ(peer.state()->registry_size(), 3u);  // db, kept, next
  peer.close();
  for (const DbHandle* h : {&db, &kept, &next}) expect_closed(h->db().error());
}

// Registration racing a close: whatever the interleaving, no handle registered around the close
// stays open once both are done.
TEST_F(HandlesTest, NoHandleEscapesAConcurrentClose) {
  PeerHandle peer = connect();
  DbHandle db = *await(peer.db());
  const client::Db kept = *db.db();
  std::atomic<bool> go{false};
  std::vector<std::vector<DbHandle>> made(4);
  std::vector<std::thread> makers;
  for (auto& out : made) {
    makers.emplace_back([&db, &kept, &go, &out] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 2000; ++i) {
        auto view = db.as_of(static_cast<std::uint64_t>(i));
        if (!view) break;  // the close came first
        out.push_back(std::move(*view));
      }
      // Registration without a view operation: what a late db, sync or transact does.
      out.push_back(DbHandle::make(kept, db.peer_state()));
    });
  }
  go = true;
  std::this_thread::sleep_for(std::chrono::microseconds(200));
  peer.close();
  for (auto& t : makers) t.join();
  for (const auto& out : made) {
    for (const DbHandle& h : out) expect_closed(h.db().error());
  }
}

TEST_F(HandlesTest, TransactReturnsTempidsInByteOrderAndARegisteredDbAfter) {
  PeerHandle peer = connect();
  auto schema = await(peer.transact(value(vec({edn_map({
      {kw("db/ident"), kw("p/name")},
      {kw("db/valueType"), kw("db.type/string")},
      {kw("db/cardinality"), kw("db.cardinality/one")},
  })}))));
  ASSERT_TRUE(schema) << schema.error().message();
  std::vector<Edn> forms;
  for (const char* t : {"b", "a", "ab", "Z"}) {
    forms.push_back(edn_map({{kw("db/id"), str(t)}, {kw("p/name"), str(t)}}));
  }
  auto r = await(peer.transact(value(Edn::vector(std::move(forms)))));
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> order;
  for (const auto& [text, id] : r->tempids) order.push_back(text);
  EXPECT_EQ(order, (std::vector<std::string>{"Z", "a", "ab", "b"}));
  EXPECT_EQ(r->basis_t, r->basis_before + 1);
  auto stats = await(r->db_after.stats());
  ASSERT_TRUE(stats);
  EXPECT_GE(stats->basis_t, r->basis_t);
  peer.close();
  expect_closed(r->db_after.db().error());
}

TEST_F(HandlesTest, TransactOfAnEmptyVectorIsSent) {
  PeerHandle peer = connect();
  auto r = await(peer.transact(value(vec({}))));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->tempids.empty());
  EXPECT_EQ(transactor->basis_t(), r->basis_t);
}

// Defines :p/name and transacts one entity named "Al" with the tempid "x".
FfiResult<TransactResult> transact_al(const PeerHandle& peer) {
  auto schema = await(peer.transact(value(vec({edn_map({
      {kw("db/ident"), kw("p/name")},
      {kw("db/valueType"), kw("db.type/string")},
      {kw("db/cardinality"), kw("db.cardinality/one")},
  })}))));
  if (!schema) return std::unexpected(std::move(schema.error()));
  return await(peer.transact(value(vec({edn_map({{kw("db/id"), str("x")}, {kw("p/name"), str("Al")}})}))));
}

TEST_F(HandlesTest, DatomsComeBackFieldForField) {
  PeerHandle peer = connect();
  auto r = transact_al(peer);
  ASSERT_TRUE(r) << r.error().message();
  const std::uint64_t e = r->tempids.at("x");
  auto rows = await(r->db_after.datoms(core::Index::Eavt, {value(Edn::long_(static_cast<std::int64_t>(e)))}, 0));
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].e, e);
  EXPECT_EQ((*rows)[0].v.value(), str("Al"));
  EXPECT_TRUE((*rows)[0].added);
}

// Where a read's awaiting task goes: a local database reads on the blocking pool, in place; a
// remote one waits on the network from the run time; a closed handle only fails, on the run time.
class ReadPlacementTest : public ServerFixture {
 protected:
  standin::DevServerOptions server_options() const override {
    standin::DevServerOptions o;
    o.peer_server = true;
    return o;
  }
};

TEST_F(ReadPlacementTest, LocalReadsGoToTheBlockingPoolAndTheOthersToTheRunTime) {
  PeerHandle local = connect();
  auto remote = await(PeerHandle::connect_remote(server->endpoint(), "db", std::nullopt,
                                                 std::nullopt));
  ASSERT_TRUE(remote) << remote.error().message();
  DbHandle local_db = *await(local.db());
  DbHandle remote_db = *await(remote->db());
  DbHandle local_view = *local_db.as_of(0);
  struct Case {
    const char* name;
    const DbHandle* handle;
    runtime::Placement placement;
  };
  const Case open[] = {
      {"local", &local_db, runtime::Placement::blocking_pool},
      {"local view", &local_view, runtime::Placement::blocking_pool},
      {"remote", &remote_db, runtime::Placement::run_time},
  };
  for (const Case& c : open) EXPECT_EQ(c.handle->read_placement(), c.placement) << c.name;

  local.close();
  remote->close();
  for (const Case& c : open) {
    EXPECT_EQ(c.handle->read_placement(), runtime::Placement::run_time) << c.name << " closed";
  }
}

// The plain reads that local reads run on the blocking pool answer as the awaited reads do, stop
// when asked, fail on a closed handle, and refuse a database that reads over the network.
TEST_F(ReadPlacementTest, PlainReadsAnswerAsTheAwaitedOnes) {
  PeerHandle peer = connect();
  auto r = transact_al(peer);
  ASSERT_TRUE(r) << r.error().message();
  const DbHandle& db = r->db_after;
  const Edn e = Edn::long_(static_cast<std::int64_t>(r->tempids.at("x")));
  const Edn query = vec({kw("find"), sym("?e"), kw("where"), vec({sym("?e"), kw("p/name"), str("Al")})});
  const std::stop_token none;

  auto awaited_query = await(db.query(value(query), {}, std::nullopt));
  auto plain_query = db.query_now(value(query), {}, std::nullopt, none);
  ASSERT_TRUE(awaited_query && plain_query);
  EXPECT_EQ(plain_query->value.value(), awaited_query->value.value());
  EXPECT_EQ(plain_query->shape, awaited_query->shape);

  auto awaited_pull = await(db.pull(value(vec({kw("p/name")})), value(e)));
  auto plain_pull = db.pull_now(value(vec({kw("p/name")})), value(e), none);
  ASSERT_TRUE(awaited_pull && plain_pull);
  EXPECT_EQ(plain_pull->value(), awaited_pull->value());

  auto plain_rows = db.datoms_now(core::Index::Eavt, {value(e)}, 0, none);
  ASSERT_TRUE(plain_rows) << plain_rows.error().message();
  ASSERT_EQ(plain_rows->size(), 1u);
  EXPECT_EQ((*plain_rows)[0].v.value(), str("Al"));

  auto awaited_stats = await(db.stats());
  auto plain_stats = db.stats_now(none);
  ASSERT_TRUE(awaited_stats && plain_stats);
  EXPECT_EQ(plain_stats->datom_count, awaited_stats->datom_count);
  EXPECT_EQ(plain_stats->basis_t, awaited_stats->basis_t);

  std::stop_source stop;
  stop.request_stop();
  auto stopped_stats = db.stats_now(stop.get_token());
  ASSERT_FALSE(stopped_stats);
  EXPECT_EQ(stopped_stats.error().message(), "query stopped");
  auto stopped_rows = db.datoms_now(core::Index::Eavt, {}, 0, stop.get_token());
  ASSERT_FALSE(stopped_rows);
  EXPECT_EQ(stopped_rows.error().message(), "query stopped");

  auto remote = await(PeerHandle::connect_remote(server->endpoint(), "db", std::nullopt,
                                                 std::nullopt));
  ASSERT_TRUE(remote) << remote.error().message();
  DbHandle remote_db = *await(remote->db());
  auto refused = remote_db.stats_now(none);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), FfiErrorKind::Protocol);
  EXPECT_EQ(refused.error().message(), "this database does not read in process");

  peer.close();
  expect_closed(db.query_now(value(query), {}, std::nullopt, none).error());
  expect_closed(db.pull_now(value(vec({kw("p/name")})), value(e), none).error());
  expect_closed(db.datoms_now(core::Index::Eavt, {}, 0, none).error());
  expect_closed(db.stats_now(none).error());
  remote->close();
}

// A pull's plan finds the parse that a local backend kept for an equal pattern once a pull has
// kept it, never for a remote database or a closed handle; a pull with the kept parse answers as
// one with its pattern, in the handle's view, and fails as it would once the peer is closed.
TEST_F(ReadPlacementTest, APullPlanFindsTheKeptParseOfAnEqualPattern) {
  PeerHandle peer = connect();
  auto r = transact_al(peer);
  ASSERT_TRUE(r) << r.error().message();
  const DbHandle& db = r->db_after;
  const DbHandle before = *db.as_of(0);
  const Edn e = Edn::long_(static_cast<std::int64_t>(r->tempids.at("x")));
  const Edn pattern = vec({kw("db/id"), kw("p/name")});
  const std::stop_token none;
  // What a binding whose pattern gives `p` answers about the kept patterns.
  const auto equal_to = [](const Edn& p) {
    return std::function<bool(const Edn&)>([p](const Edn& kept) { return kept == p; });
  };

  PullPlan first = db.pull_plan(equal_to(pattern));
  EXPECT_EQ(first.where, runtime::Placement::blocking_pool);
  EXPECT_FALSE(first.kept) << "nothing is kept before a pull";
  auto plain = db.pull_now(value(pattern), value(e), none);
  ASSERT_TRUE(plain) << plain.error().message();

  // Any handle over the same backend finds it: views share the backend's idents and schema.
  for (const DbHandle* handle : {&db, &before}) {
    PullPlan plan = handle->pull_plan(equal_to(pattern));
    ASSERT_TRUE(plan.kept);
    EXPECT_EQ(plan.where, runtime::Placement::blocking_pool);
    auto kept = handle->pull_now(*plan.kept, value(e), none);
    auto fresh = handle->pull_now(value(pattern), value(e), none);
    ASSERT_TRUE(kept && fresh);
    EXPECT_EQ(kept->value(), fresh->value());
  }
  EXPECT_FALSE(db.pull_plan(equal_to(vec({kw("p/name")}))).kept) << "another pattern";

  PullPlan plan = db.pull_plan(equal_to(pattern));
  ASSERT_TRUE(plan.kept);
  std::stop_source stop;
  stop.request_stop();
  auto stopped = db.pull_now(*plan.kept, value(e), stop.get_token());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "query stopped");

  auto remote = await(PeerHandle::connect_remote(server->endpoint(), "db", std::nullopt,
                                                 std::nullopt));
  ASSERT_TRUE(remote) << remote.error().message();
  DbHandle remote_db = *await(remote->db());
  PullPlan remote_plan = remote_db.pull_plan(equal_to(pattern));
  EXPECT_EQ(remote_plan.where, runtime::Placement::run_time);
  EXPECT_FALSE(remote_plan.kept);
  remote->close();

  peer.close();
  expect_closed(db.pull_now(*plan.kept, value(e), none).error());
  PullPlan closed = db.pull_plan(equal_to(pattern));
  EXPECT_EQ(closed.where, runtime::Placement::run_time);
  EXPECT_FALSE(closed.kept);
}

}  // namespace
}  // namespace velsar::ffi::test
