// The PostgreSQL store against the real server that scripts/with-postgres starts (each test in a
// database of its own). Without the server binaries these tests skip; with them but without a
// server they fail, saying how to start one.
#include <gtest/gtest.h>

#include <libpq-fe.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/datom.hpp"
#include "runtime/runtime.hpp"
#include "store/digest.hpp"
#include "store/discovery.hpp"
#include "store/postgres_store.hpp"
#include "store/root_record.hpp"
#include "store/snapshot.hpp"
#include "testing/pg_store_writer.hpp"
#include "testing/pg_test_server.hpp"
#include "tests/cpp/store/scoped_env.hpp"
#include "tests/cpp/store/tcp_relay.hpp"
#include "tests/cpp/support/block_on.hpp"
#include "tests/cpp/support/postgres_test_database.hpp"

namespace velsar::store {
namespace {

using test::ScopedEnv;
using runtime::support::block_on;
using runtime::support::eventually;
using velsar::standin::PgStoreWriter;
using velsar::standin::PgTestDatabase;
using velsar::standin::PgTestServer;

using StoreResult = std::expected<PostgresBlobStore, StoreError>;

// block_on needs a default-constructible result.
asio::awaitable<std::optional<StoreResult>> connect_boxed(std::string conninfo) {
  co_return co_await PostgresBlobStore::connect_existing(std::move(conninfo));
}
StoreResult connect_existing(std::string conninfo) {
  return *block_on(connect_boxed(std::move(conninfo)));
}

class PostgresStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    velsar::test::open_test_database(server_, db_);
    // GoogleTest does not run a test body after a skip or a fatal failure in SetUp, which is why
    // the tests use server_, db_ and writer_ without checking them first.
    if (!db_) return;
    // The test server's authority stands in for the system's roots.
    roots_.emplace("SSL_CERT_FILE", server_->ca.c_str());
    // Pointing the directory nowhere keeps the machine's own certificates out, so the test
    // authority is the only root the store trusts.
    roots_dir_.emplace("SSL_CERT_DIR", "/nonexistent");
    // Test data goes in through this separate plain connection and not through the store under
    // test, which is only read from.
    auto writer = PgStoreWriter::create(db_->conninfo("sslmode=disable"));
    ASSERT_TRUE(writer) << writer.error().message();
    writer_.emplace(std::move(*writer));
  }

  std::string conninfo(std::string_view extra = "sslmode=disable") const {
    return db_->conninfo(extra);
  }
  PostgresBlobStore open(std::string_view extra = "sslmode=disable") {
    auto store = connect_existing(conninfo(extra));
    EXPECT_TRUE(store) << store.error().message();
    return std::move(*store);
  }
  // Whether the store's session named `app` uses TLS, as the server sees it.
  std::optional<bool> session_uses_tls(std::string_view app) const {
    // The question is put over a connection of its own, so the store's pool counts are not
    // disturbed. pg_stat_activity covers the whole server, which is why connecting to the postgres
    // database is enough.
    PGconn* c = PQconnectdb(server_->conninfo("postgres", "sslmode=disable").c_str());
    const std::string sql = "SELECT s.ssl FROM pg_stat_ssl s JOIN pg_stat_activity a USING (pid) "
                            "WHERE a.application_name = '" + std::string(app) + "'";
    PGresult* r = PQexec(c, sql.c_str());
    std::optional<bool> out;
    // No matching session leaves the result empty, which compares unequal to both true and false,
    // so a missing session cannot pass as an unencrypted one.
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0) {
      out = std::string(PQgetvalue(r, 0, 0)) == "t";
    }
    PQclear(r);
    PQfinish(c);
    return out;
  }

  // Destruction runs from the bottom up: the writer goes first, then the database, the environment
  // settings and the server data, so nothing outlives what it was made from. Keep this order when
  // adding members.
  std::optional<PgTestServer> server_;
  std::optional<ScopedEnv> roots_, roots_dir_;
  std::optional<PgTestDatabase> db_;
  std::optional<PgStoreWriter> writer_;
};

TEST_F(PostgresStoreTest, ReadsBlobsAndRootsAsStored) {
  // The length is given because of the NUL in the middle: 4 + 1 + 5 + 1 = 11 bytes. The last byte,
  // 0xff, is not valid UTF-8, so handling the data as text would show.
  const std::string bytes("blob\0bytes\xff", 11);
  const BlobId id = *writer_->put_blob(bytes);
  ASSERT_TRUE(writer_->put_root("db:x", std::string("root\0", 5)));
  ASSERT_TRUE(writer_->put_root("empty", ""));
  PostgresBlobStore store = open();

  EXPECT_EQ(*block_on(store.get(id)), std::optional<std::string>(bytes));
  EXPECT_EQ(*block_on(store.get(digest("absent"))), std::nullopt);
  EXPECT_EQ(*block_on(store.get_root("db:x")), std::optional<std::string>(std::string("root\0", 5)));
  EXPECT_EQ(*block_on(store.read_root("db:x")), std::optional<std::string>(std::string("root\0", 5)));
  // A root stored as no bytes is present but empty; it must not be confused with the nullopt of a
  // missing name below.
  EXPECT_EQ(*block_on(store.get_root("empty")), std::optional<std::string>(""));
  EXPECT_EQ(*block_on(store.get_root("db:y")), std::nullopt);

  // An id is looked up as written: the upper-case form of an existing id finds nothing.
  std::string upper(id.text());
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // from_hex takes the upper-case digits, so the miss comes from the lookup and not from parsing.
  EXPECT_EQ(*block_on(store.get(*BlobId::from_hex(upper))), std::nullopt);
}

TEST_F(PostgresStoreTest, RootNamesStayParameters) {
  // Pasted into SQL, these names would end the string literal, open a second statement or look
  // like a placeholder or an escape. As bound parameters they are plain data.
  const std::vector<std::string> names = {
      "db:x'; DROP TABLE velsar_roots; --",
      "db:\"quoted\"; SELECT 1",
      "' OR '1'='1",
      "db:$1 \\ back",
  };
  for (const auto& name : names) ASSERT_TRUE(writer_->put_root(name, "bytes of " + name));
  PostgresBlobStore store = open();
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(*block_on(store.get_root(name)), std::optional<std::string>("bytes of " + name));
    EXPECT_EQ(*block_on(store.get_root(name + "x")), std::nullopt);
  }
  // The tables are still there and a name that would match everything matches nothing.
  EXPECT_EQ(*block_on(store.get_root("' OR '1'='1' --")), std::nullopt);
  EXPECT_EQ(*block_on(store.get_root(names[0])), std::optional<std::string>("bytes of " + names[0]));
  // A NUL byte goes to the server as it is, which refuses it in text; it never cuts the name.
  ASSERT_TRUE(writer_->put_root("db", "short name"));
  // Cut at the NUL, the name would be db, which exists, and the read would quietly return the
  // wrong root. That is why a row of that name is stored first.
  auto nul = block_on(store.get_root(std::string("db\0tail", 7)));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind(), StoreError::Kind::Postgres);
}

TEST_F(PostgresStoreTest, BadRowsAreErrorsNotAbsence) {
  // The constraints are lifted first because they would reject the rows with a NULL that this test
  // puts in.
  ASSERT_TRUE(writer_->exec("ALTER TABLE velsar_roots ALTER COLUMN data DROP NOT NULL;"
                            "ALTER TABLE velsar_blobs ALTER COLUMN data DROP NOT NULL"));
  const BlobId null_id = digest("null blob");
  ASSERT_TRUE(writer_->put_blob_row(null_id.text(), std::nullopt));
  ASSERT_TRUE(writer_->put_root_row("db:null", std::nullopt));
  // Bytes that do not hash to their id: refused as a blob, returned unchecked as a root.
  const BlobId wrong_id = digest("what the id names");
  ASSERT_TRUE(writer_->put_blob_row(wrong_id.text(), "other bytes"));
  ASSERT_TRUE(writer_->put_root_row("db:other", "other bytes"));
  PostgresBlobStore store = open();

  auto null_blob = block_on(store.get(null_id));
  ASSERT_FALSE(null_blob);
  // Returning nullopt here would tell the caller that the blob does not exist, although its row
  // does.
  EXPECT_EQ(null_blob.error(), StoreError::postgres("column \"data\" is NULL"));
  auto null_root = block_on(store.get_root("db:null"));
  ASSERT_FALSE(null_root);
  EXPECT_EQ(null_root.error(), StoreError::postgres("column \"data\" is NULL"));
  EXPECT_EQ(null_root.error().message(), "PostgreSQL store failed: column \"data\" is NULL");

  auto mismatch = block_on(store.get(wrong_id));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), StoreError::digest_mismatch(wrong_id));
  // Roots are looked up by name, so there is no digest to check the bytes against.
  EXPECT_EQ(*block_on(store.get_root("db:other")), std::optional<std::string>("other bytes"));
}

TEST_F(PostgresStoreTest, TablesOfAnotherShapeAreStatementFailures) {
  struct Case {
    std::string schema;  // run after dropping the writer's tables
    std::string text_part;
  };
  // An empty schema leaves the table dropped. The other two tables can be queried without a server
  // error, so it is the store that must notice the wrong column type and the second row.
  const std::vector<Case> cases = {
      {"", "velsar_roots"},  // no table at all
      {"CREATE TABLE velsar_roots (name text, data text);"
       "INSERT INTO velsar_roots VALUES ('db:x', 'text')",
       "expected bytea"},
      {"CREATE TABLE velsar_roots (name text, data bytea);"
       "INSERT INTO velsar_roots VALUES ('db:x', 'a'), ('db:x', 'b')",
       "rows where at most one was expected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    // IF EXISTS matters from the second case on: the first leaves no table behind, so a bare DROP
    // would fail there.
    ASSERT_TRUE(writer_->exec("DROP TABLE IF EXISTS velsar_roots"));
    if (!c.schema.empty()) {
      ASSERT_TRUE(writer_->exec(c.schema));
    }
    // Opening succeeds even with the table missing; the shape of the tables comes up only when
    // something is read.
    PostgresBlobStore store = open();
    auto read = block_on(store.get_root("db:x"));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), StoreError::Kind::Postgres);
    EXPECT_NE(read.error().message().find(c.text_part), std::string::npos) << read.error().message();
    // The connection is still good for the next read.
    auto again = block_on(store.get_root("db:x"));
    ASSERT_FALSE(again);
    // Getting the same error twice shows that nothing of the first result is left on the
    // connection to confuse the second read.
    EXPECT_EQ(again.error(), read.error());
  }
}

TEST_F(PostgresStoreTest, PublishedSnapshotReadsBackThroughTheStore) {
  std::vector<core::Datom> datoms;
  const auto tx = core::tx_entity_id(3);
  // Two datoms for each of 30 entities make 60. At one key per datom and 7 keys per segment that
  // is eight full segments and one of 4, so the manifest has to list several children.
  for (core::EntityId e = 1; e <= 30; ++e) {
    datoms.push_back({e, 10, core::Value::of_long(static_cast<std::int64_t>(e)), tx, true});
    datoms.push_back({e, 11, core::Value::of_str("n" + std::to_string(e)), tx, true});
  }
  velsar::standin::PublishOptions options;
  options.keys_per_segment = 7;
  auto published = velsar::standin::publish_snapshot(*writer_, "x", datoms, 3, "meta", options);
  ASSERT_TRUE(published) << published.error().message();
  PostgresBlobStore store = open();

  auto record_bytes = block_on(store.get_root(db_root_name("x")));
  ASSERT_TRUE(record_bytes && *record_bytes);
  auto record = DbRoot::decode(**record_bytes);
  ASSERT_TRUE(record && record->roots);
  EXPECT_EQ(record->basis_t, 3u);
  EXPECT_EQ(*block_on(store.get_root(meta_root_name("x"))), std::optional<std::string>("meta"));
  // The first root leads to the EAVT manifest, which lists its segments, which hold the keys: the
  // test follows ids from one blob to the next.
  auto manifest = block_on(store.get((*record->roots)[0]));
  ASSERT_TRUE(manifest && *manifest);
  auto children = snapshot::decode_index_manifest(**manifest);
  ASSERT_TRUE(children);
  EXPECT_EQ(*children, published->eavt_segments);
  std::vector<std::string> keys;
  for (const auto& child : *children) {
    auto bytes = block_on(store.get(child));
    ASSERT_TRUE(bytes && *bytes);
    auto segment = snapshot::decode_segment_keys(**bytes);
    ASSERT_TRUE(segment);
    keys.insert(keys.end(), segment->begin(), segment->end());
  }
  // Keys are gathered in manifest order and compared as one list, so a missing, repeated or
  // misplaced segment shows up here.
  EXPECT_EQ(keys, published->eavt_keys);
}

TEST_F(PostgresStoreTest, WithEveryConnectionBusyReadsWaitAndAreServedInArrivalOrder) {
  ASSERT_TRUE(writer_->put_root("db:x", "x"));
  PostgresBlobStore store = open();
  const std::size_t max = PostgresBlobStore::max_connections();
  std::vector<std::optional<PooledConnection>> held;
  for (std::size_t i = 0; i < max; ++i) {
    auto c = *block_on([](PostgresBlobStore s) -> asio::awaitable<std::optional<
                                                   std::expected<PooledConnection, StoreError>>> {
      co_return co_await s.client();
    }(store));
    ASSERT_TRUE(c) << c.error().message();
    held.emplace_back(std::move(*c));
  }
  // The connection that open() made is reused by the first check-out, so the count ends at max and
  // not one above it.
  EXPECT_EQ(store.pool().open(), max);

  // Three callers queue up in order; an aborted fourth leaves the queue. Each keeps the
  // connection it gets, so every connection given back serves exactly one waiter.
  struct Got {
    // The waiters fill the lists from runtime tasks while the test reads them, so both sides take
    // this lock.
    std::mutex mu;
    std::vector<int> order;
    std::vector<PooledConnection> kept;
  } got;
  auto take = [](PostgresBlobStore s, int n, Got* got) -> asio::awaitable<void> {
    auto c = co_await s.client();
    if (!c) {
      EXPECT_EQ(n, 99);  // aborted while waiting: no connection taken
      co_return;
    }
    std::lock_guard lock(got->mu);
    got->order.push_back(n);
    got->kept.push_back(std::move(*c));
  };
  std::vector<runtime::TaskHandle> tasks;
  for (int n = 0; n < 3; ++n) {
    tasks.push_back(runtime::spawn(take(store, n, &got)));
    // Each task must be seen in the queue before the next is spawned, or the scheduler could let
    // them arrive in another order.
    ASSERT_TRUE(eventually([&] { return store.pool().waiting() == static_cast<std::size_t>(n + 1); }));
  }
  runtime::TaskHandle aborted = runtime::spawn(take(store, 99, &got));
  ASSERT_TRUE(eventually([&] { return store.pool().waiting() == 4; }));
  aborted.abort();
  ASSERT_TRUE(eventually([&] { return aborted.finished(); }));
  EXPECT_EQ(store.pool().waiting(), 3u);

  // One connection comes back at a time: first one of the test's, then the one the previous
  // waiter got.
  auto give_back_kept = [&](std::size_t i) {
    // Declared outside the locked block so that it is destroyed after the lock is released. Giving
    // the connection back can wake a waiter, and that waiter takes the same lock.
    PooledConnection c;
    {
      std::lock_guard lock(got.mu);
      c = std::move(got.kept[i]);
    }
  };
  const std::vector<int> all = {0, 1, 2};
  for (int n = 0; n < 3; ++n) {
    // For n = 0 the connection comes from held; for n = 1 and n = 2 from kept[0] and kept[1].
    // Afterwards kept[2] is still out together with the max - 1 in held, so no connection is free
    // for the read below.
    if (n == 0) {
      held.pop_back();
    } else {
      give_back_kept(n - 1);
    }
    ASSERT_TRUE(eventually([&] { return tasks[n].finished(); }));
    std::lock_guard lock(got.mu);
    EXPECT_EQ(got.order, std::vector<int>(all.begin(), all.begin() + n + 1));
    EXPECT_EQ(store.pool().waiting(), static_cast<std::size_t>(2 - n));
  }

  // A read waits the same way and completes when a connection is given back.
  auto read = [](PostgresBlobStore s) -> asio::awaitable<void> {
    EXPECT_EQ(*co_await s.get_root("db:x"), std::optional<std::string>("x"));
  };
  runtime::TaskHandle reader = runtime::spawn(read(store));
  ASSERT_TRUE(eventually([&] { return store.pool().waiting() == 1; }));
  EXPECT_FALSE(reader.finished());
  give_back_kept(2);
  ASSERT_TRUE(eventually([&] { return reader.finished(); }));
  EXPECT_EQ(store.pool().waiting(), 0u);
  EXPECT_EQ(store.pool().open(), max);
}

TEST_F(PostgresStoreTest, AReadAbortedMidStatementDropsItsConnection) {
  // A root whose statement runs until the test ends it.
  ASSERT_TRUE(writer_->exec("DROP TABLE velsar_roots;"
                            "CREATE VIEW velsar_roots AS SELECT 'db:slow'::text AS name, "
                            "(SELECT 'x'::bytea FROM pg_sleep(600)) AS data"));
  const BlobId id = *writer_->put_blob("blob");
  PostgresBlobStore store = open("sslmode=disable application_name=aborted_read");
  ASSERT_EQ(store.pool().open(), 1u);
  auto read = [](PostgresBlobStore s) -> asio::awaitable<void> {
    (void)co_await s.get_root("db:slow");
    ADD_FAILURE() << "the read was not aborted";
  };
  runtime::TaskHandle task = runtime::spawn(read(store));
  // Waiting for the state active makes sure the abort lands while the server is working on the
  // statement. An earlier abort could leave the connection unused, and the test would prove
  // nothing.
  ASSERT_TRUE(eventually([&] {
    PGconn* c = PQconnectdb(server_->conninfo("postgres", "sslmode=disable").c_str());
    PGresult* r = PQexec(c, "SELECT 1 FROM pg_stat_activity WHERE application_name = "
                            "'aborted_read' AND state = 'active'");
    const bool running = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1;
    PQclear(r);
    PQfinish(c);
    return running;
  }));
  task.abort();
  ASSERT_TRUE(eventually([&] { return task.finished(); }));
  // The connection was in the middle of a statement: it is closed, not put back.
  EXPECT_EQ(store.pool().open(), 0u);
  // Put back, the connection would hand its next user the rest of an unfinished statement.
  EXPECT_EQ(store.pool().idle(), 0u);
  // This read has to open a fresh connection, which then returns to the pool because its statement
  // completed.
  EXPECT_EQ(*block_on(store.get(id)), std::optional<std::string>("blob"));
  EXPECT_EQ(store.pool().idle(), 1u);
}

TEST_F(PostgresStoreTest, AServerThatIsDownFailsOpeningAndReadsWorkOnceItIsBack) {
  ASSERT_TRUE(writer_->put_root("db:x", "x"));
  test::TcpRelay relay(server_->host, static_cast<std::uint16_t>(std::stoi(server_->port)));
  relay.start();
  const std::string via_relay = "host=127.0.0.1 port=" + std::to_string(relay.port()) +
                                " user=" + server_->user + " password=" + server_->password +
                                " dbname=" + db_->name() + " sslmode=disable";
  // The relay was started only to learn its port, which went into the string; the later starts
  // must listen on that same port.
  relay.stop();

  auto refused = connect_existing(via_relay);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), StoreError::Kind::Pool);
  EXPECT_TRUE(refused.error().message().starts_with("PostgreSQL connection pool failed: "));

  relay.start();
  auto store = connect_existing(via_relay);
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ(store->pool().idle(), 1u);  // the check-out's connection stays open
  EXPECT_EQ(*block_on(store->get_root("db:x")), std::optional<std::string>("x"));

  relay.stop();  // the server goes away: the idle connection is closed under the pool
  // The dead connection is noticed and a new one tried, so the error is one of the pool and not of
  // the statement, and the dead connection no longer counts as open.
  auto down = block_on(store->get_root("db:x"));
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().kind(), StoreError::Kind::Pool);
  EXPECT_EQ(store->pool().open(), 0u);

  relay.start();
  EXPECT_EQ(*block_on(store->get_root("db:x")), std::optional<std::string>("x"));
  EXPECT_EQ(store->pool().open(), 1u);
}

TEST_F(PostgresStoreTest, TlsIsVerifiedAgainstTheRootsWheneverItIsUsed) {
  struct Case {
    std::string extra;
    const char* roots;  // SSL_CERT_FILE: "ca" or "other"
    bool connects;
    std::optional<bool> tls;  // when it connects
    std::string error_part;   // when it does not
  };
  // Under allow the plain attempt comes first and succeeds, so tls is false even with good roots.
  // The last case gives hostaddr so that no lookup of the name is needed and the certificate check
  // is what fails.
  const std::vector<Case> cases = {
      {"host=localhost sslmode=verify-full", "ca", true, true, ""},
      {"host=127.0.0.1 sslmode=verify-full", "ca", true, true, ""},
      {"host=localhost sslmode=require", "ca", true, true, ""},
      {"host=localhost sslmode=prefer", "ca", true, true, ""},
      {"host=localhost", "ca", true, true, ""},
      {"host=localhost sslmode=allow", "ca", true, false, ""},
      {"host=localhost sslmode=verify-full", "other", false, {}, "certificate verify failed"},
      {"host=localhost sslmode=verify-ca", "other", false, {}, "certificate verify failed"},
      // libpq alone would take any certificate under require.
      {"host=localhost sslmode=require", "other", false, {}, "certificate verify failed"},
      // Under prefer an unverified server is never used over TLS: plain is the fallback.
      {"host=localhost sslmode=prefer", "other", true, false, ""},
      // The certificate is the right one but the name is not on it.
      {"host=wrong.example hostaddr=127.0.0.1 sslmode=require", "ca", false, {},
       "does not match host name \"wrong.example\""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra + " roots " + c.roots);
    // Set before the store is created, since the roots are read at that point; it overrides the
    // value from SetUp until the end of this case.
    ScopedEnv roots("SSL_CERT_FILE", std::string(c.roots) == "ca" ? server_->ca.c_str()
                                                                   : server_->other_ca.c_str());
    // Each case gets its own name, so a session of an earlier case that the server has not yet
    // cleared away cannot be picked up.
    const std::string app = "tls_case_" + std::to_string(n++);
    // The server's own part of the string replaces host; later keywords win in libpq's parsing.
    auto store = connect_existing("port=" + server_->port + " user=" + server_->user +
                                  " password=" + server_->password + " dbname=" + db_->name() +
                                  " application_name=" + app + " " + c.extra);
    ASSERT_EQ(store.has_value(), c.connects) << (store ? "" : store.error().message());
    if (c.connects) {
      // The store is still in scope, so its idle connection is there for the server to report.
      EXPECT_EQ(session_uses_tls(app), c.tls);
    } else {
      EXPECT_EQ(store.error().kind(), StoreError::Kind::Pool);
      EXPECT_NE(store.error().message().find(c.error_part), std::string::npos)
          << store.error().message();
      EXPECT_EQ(store.error().message().find(server_->password), std::string::npos);
    }
  }
}

TEST_F(PostgresStoreTest, ThePasswordNeverShowsInAnError) {
  // The right password is contained in the wrong one, so searching an error for the right one also
  // finds a full copy of the wrong one.
  const std::string wrong = "Wr0ng-" + server_->password;
  // A repeated keyword takes its last value, so appending password= replaces the one conninfo()
  // has already written.
  const std::vector<std::string> strings = {
      // Wrong password, in both forms.
      db_->conninfo("sslmode=disable password=" + wrong),
      "postgresql://" + server_->user + ":" + wrong + "@127.0.0.1:" + server_->port + "/" +
          db_->name() + "?sslmode=disable",
      // Unknown database, unknown user, refused keyword, unparsable string.
      server_->conninfo("no_such_db", "sslmode=disable"),
      "host=127.0.0.1 port=" + server_->port + " user=nobody password=" + wrong +
          " dbname=x sslmode=disable",
      db_->conninfo("sslkey=/k password=" + wrong),
      db_->conninfo("password=" + wrong + " junk"),
  };
  for (const auto& s : strings) {
    auto store = connect_existing(s);
    ASSERT_FALSE(store);
    const std::string text = store.error().message();
    SCOPED_TRACE(text);
    EXPECT_EQ(text.find(server_->password), std::string::npos);
    EXPECT_EQ(text.find(wrong), std::string::npos);
    EXPECT_EQ(text.find("sslmode"), std::string::npos);  // nor the string itself
  }
}

TEST_F(PostgresStoreTest, PgEnvironmentVariablesAreNotRead) {
  ASSERT_TRUE(writer_->put_root("db:x", "x"));
  // Every one of these would break or redirect the connection if libpq read it.
  ScopedEnv a("PGPORT", "1"), b("PGUSER", "nobody"), c("PGSSLMODE", "verify-full"),
      d("PGOPTIONS", "-c search_path=nowhere"), e("PGCONNECT_TIMEOUT", "x"),
      f("PGSSLROOTCERT", "/nonexistent"), g("PGCLIENTENCODING", "nonsense"),
      h("PGTARGETSESSIONATTRS", "read-only"), i("PGPASSFILE", "/nonexistent");
  EXPECT_EQ(*block_on(open().get_root("db:x")), std::optional<std::string>("x"));

  // The password is not taken from PGPASSWORD either.
  ScopedEnv pw("PGPASSWORD", server_->password.c_str());
  // The variable holds the right password, so reading it would make this connect. The read above
  // worked under the same other variables, which leaves the missing password as the reason for the
  // failure.
  auto without = connect_existing("host=127.0.0.1 port=" + server_->port + " user=" +
                                  server_->user + " dbname=" + db_->name() + " sslmode=disable");
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().kind(), StoreError::Kind::Pool);
}

TEST_F(PostgresStoreTest, HostListsMixSocketDirectoriesAndNames) {
  ASSERT_TRUE(writer_->put_root("db:x", "x"));
  const std::string base = " user=" + server_->user + " password=" + server_->password +
                           " dbname=" + db_->name() + " sslmode=disable";
  // The lists come with a single port, which serves for each host. A host that fails, such as the
  // missing socket directory, must only move the attempt on to the next.
  for (const std::string& hosts : std::vector<std::string>{server_->socket_dir, "/nonexistent," + server_->socket_dir,
                                   std::string("/nonexistent,localhost"),
                                   "localhost," + server_->socket_dir}) {
    SCOPED_TRACE(hosts);
    auto store = connect_existing("host=" + hosts + " port=" + server_->port + base);
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_EQ(*block_on(store->get_root("db:x")), std::optional<std::string>("x"));
  }
}

TEST_F(PostgresStoreTest, AMissingUserIsTheUserVariable) {
  ScopedEnv user("USER", server_->user.c_str());
  auto store = connect_existing("host=127.0.0.1 port=" + server_->port + " password=" +
                                server_->password + " dbname=" + db_->name() + " sslmode=disable");
  EXPECT_TRUE(store) << store.error().message();
}

TEST_F(PostgresStoreTest, DiscoveryOpensThePostgresStoreAndReadsThroughIt) {
  ASSERT_TRUE(writer_->put_root("db:x", "root of x"));
  const BlobId id = *writer_->put_blob("blob");
  auto boxed = [](DiscoveredStoreSpec spec)
      -> asio::awaitable<std::optional<std::expected<DiscoveredStore, StoreError>>> {
    co_return co_await spec.open_existing();
  };
  auto opened = *block_on(boxed(DiscoveredStoreSpec{DiscoveredStoreSpec::Postgres{conninfo()}}));
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_TRUE(std::holds_alternative<DiscoveredStore::Postgres>(opened->value()));
  EXPECT_EQ(*block_on(opened->get_root("db:x")), std::optional<std::string>("root of x"));
  EXPECT_EQ(*block_on(opened->get(id)), std::optional<std::string>("blob"));

  // Opening through discovery makes a real connection, so a server that is down shows up here and
  // not at the first read.
  auto down = *block_on(boxed(DiscoveredStoreSpec{DiscoveredStoreSpec::Postgres{
      "host=127.0.0.1 port=1 dbname=x password=p sslmode=disable"}}));
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().kind(), StoreError::Kind::Pool);
}

}  // namespace
}  // namespace velsar::store
