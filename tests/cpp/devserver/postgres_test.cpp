// Snapshots published into PostgreSQL, against the server that scripts/with-postgres starts.
#include <libpq-fe.h>

#include <gtest/gtest.h>

#include "store/root_record.hpp"
#include "testing/pg_test_server.hpp"
#include "tests/cpp/devserver/fixture.hpp"
#include "tests/cpp/support/postgres_test_database.hpp"

namespace velsar::standin::devserver_test {
namespace {

// Runs a transactor whose snapshots and log live in a PostgreSQL test database, and checks it both
// through the gRPC client and by reading the root row directly with libpq. SetUp starts the
// transactor over that database. The tests then commit and read the root back, or stop the
// transactor and create another from the same options_ to see what the database kept.
class PostgresPublishTest : public DevServerFixture {
 protected:
  void SetUp() override {
    velsar::test::open_test_database(server_, db_);
    // Without a database nothing is started; TearDown still runs, and resetting null pointers does
    // nothing.
    if (!db_) return;
    conninfo_ = db_->conninfo("sslmode=disable");
    options_ = default_options();
    options_.postgres = conninfo_;
    start(options_);
  }
  void TearDown() override {
    // Members of this class are destroyed before those of the base, so without these resets db_
    // would go while the server and the transactor still exist.
    server.reset();
    transactor.reset();
  }

  // The root record of the database "db", read with libpq.
  std::optional<store::DbRoot> root_record() const {
    PGconn* conn = PQconnectdb(conninfo_.c_str());
    EXPECT_EQ(PQstatus(conn), CONNECTION_OK);
    const char* params[] = {"db:db"};
    // The last argument asks for binary results: the record arrives as raw bytes, not as hex text,
    // and may contain zeros, hence the explicit length below.
    PGresult* r = PQexecParams(conn, "SELECT data FROM velsar_roots WHERE name = $1", 1, nullptr,
                               params, nullptr, nullptr, 1);
    std::optional<store::DbRoot> out;
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1)
      out = store::DbRoot::decode(std::string(PQgetvalue(r, 0, 0), PQgetlength(r, 0, 0)));
    PQclear(r);
    PQfinish(conn);
    return out;
  }

  void stop_transactor() {
    server.reset();
    transactor.reset();
  }

  StandInOptions options_;
  std::optional<PgTestServer> server_;
  std::optional<PgTestDatabase> db_;
  std::string conninfo_;
};

TEST_F(PostgresPublishTest, PublishesAtStartAndAfterEachCommit) {
  auto first = root_record();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->basis_t, 0u);
  define_people();
  ok(vec({edn_map({{kw("person/name"), str("Al")}})}));
  // Read without waiting, so the commit must be published by the time Transact answers: the schema
  // is t 1, Al is t 2.
  auto record = root_record();
  ASSERT_TRUE(record && record->roots);
  EXPECT_EQ(record->basis_t, 2u);
  EXPECT_EQ(transactor->last_publish_error(), "");
}

// The log lives in the table velsar_tx_log of the same database: a new transactor continues.
TEST_F(PostgresPublishTest, ARestartContinuesFromTheStore) {
  define_people();
  transactor->hold_reports();  // the snapshot stays at 1: the log gives the rest
  auto first = ok(vec({edn_map({{kw("db/id"), str("a")}, {kw("person/name"), str("Al")}})}));
  stop_transactor();
  start(options_);
  EXPECT_EQ(transactor->basis_t(), 2u);
  // The name is a unique identity, so "a" finds Al's entity only if schema and data were
  // recovered; "b" needs a new id above those already used.
  auto again = ok(vec({edn_map({{kw("db/id"), str("a")}, {kw("person/name"), str("Al")}}),
                       edn_map({{kw("db/id"), str("b")}, {kw("person/name"), str("Bo")}})}));
  EXPECT_EQ(again.basis_t(), 3u);
  EXPECT_EQ(tempids(again)["a"], tempids(first)["a"]);
  EXPECT_GT(tempids(again)["b"], tempids(first)["a"]);
  EXPECT_EQ(root_record()->basis_t, 3u);
}

TEST_F(PostgresPublishTest, ADamagedLogRowStopsTheStart) {
  define_people();
  stop_transactor();
  // The snapshot already covers t 1, yet a damaged row there must still stop the start.
  ASSERT_TRUE(db_->exec("UPDATE velsar_tx_log SET record = '\\x0001'::bytea WHERE t = 1"));
  // Called directly because start() asserts success.
  auto t = StandInTransactor::create(options_);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(),
            "table velsar_tx_log (database \"db\"): damaged record of t 1: the frame is cut short");
}

TEST_F(PostgresPublishTest, StorageInfoHandsOutTheConnectionString) {
  v1::GetStorageInfoRequest request;
  request.set_database("db");
  v1::GetStorageInfoResponse info;
  grpc::ClientContext ctx;
  guard(ctx);
  ASSERT_TRUE(catalog->GetStorageInfo(&ctx, request, &info).ok());
  ASSERT_TRUE(info.storage().has_postgres());
  EXPECT_EQ(info.storage().postgres().connection_string(), conninfo_);
}

// A database that cannot be reached fails at creation, without repeating the connection
// string (it may hold a password).
TEST(PostgresPublish, AnUnreachableDatabaseFailsWithoutShowingTheString) {
  StandInOptions o;
  o.database = "db";
  // The timeout bounds the wait if the connection attempt is not refused at once.
  o.postgres = "host=127.0.0.1 port=1 user=u password=hunter2 connect_timeout=5";
  auto t = StandInTransactor::create(o);
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().starts_with("cannot open the store: ")) << t.error();
  EXPECT_EQ(t.error().find("hunter2"), std::string::npos) << t.error();
}

}  // namespace
}  // namespace velsar::standin::devserver_test
