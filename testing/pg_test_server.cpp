/*
 * Describes a PostgreSQL server from environment variables and makes throwaway databases on it.
 * Each statement runs through exec() on a connection of its own, opened and closed within the
 * call, so the server object holds only strings and can be copied. PgTestDatabase pairs
 * create_database() with drop_database() in its destructor.
 */
#include "testing/pg_test_server.hpp"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "store/pg_settings.hpp"

namespace velsar::standin {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

struct ConnFinish {
  void operator()(PGconn* c) const { PQfinish(c); }
};

}  // namespace

std::optional<PgTestServer> PgTestServer::from_environment() {
  if (env("VELSAR_PG_PORT").empty()) return std::nullopt;
  return PgTestServer{env("VELSAR_PG_HOST"), env("VELSAR_PG_PORT"), env("VELSAR_PG_SOCKET_DIR"),
                      env("VELSAR_PG_USER"), env("VELSAR_PG_PASSWORD"), env("VELSAR_PG_CA"),
                      env("VELSAR_PG_OTHER_CA")};
}

std::string PgTestServer::missing_reason(bool& skip) {
  // A reason given by the environment wins and allows the skip without a look at the disk.
  if (std::string why = env("VELSAR_PG_MISSING"); !why.empty()) {
    skip = true;
    return why;
  }
  std::error_code ec;
  bool installed = false;
  // With the error code, a missing directory yields an empty range and not an exception, so
  // installed stays false; one version with initdb is enough to make it true.
  for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
    installed |= std::filesystem::exists(entry.path() / "bin" / "initdb", ec);
  }
  skip = !installed;
  return installed ? "the PostgreSQL server binaries are installed but no server was started: run "
                     "the tests under scripts/with-postgres (scripts/test does)"
                   : "the PostgreSQL server binaries (initdb, pg_ctl) are not installed";
}

std::string PgTestServer::conninfo(std::string_view dbname, std::string_view extra) const {
  std::string out;
  store::append_param(out, "host", host);
  store::append_param(out, "port", port);
  store::append_param(out, "user", user);
  store::append_param(out, "password", password);
  store::append_param(out, "dbname", dbname);
  if (!extra.empty()) {
    out += ' ';
    out += extra;
  }
  return out;
}

std::expected<void, std::string> PgTestServer::exec(std::string_view dbname,
                                                    std::string_view sql) const {
  std::unique_ptr<PGconn, ConnFinish> conn(
      PQconnectdb(conninfo(dbname, "sslmode=disable").c_str()));
  if (PQstatus(conn.get()) != CONNECTION_OK) return std::unexpected(PQerrorMessage(conn.get()));
  PGresult* r = PQexec(conn.get(), std::string(sql).c_str());
  const ExecStatusType status = PQresultStatus(r);
  // The text belongs to the result, so it is copied before PQclear.
  std::string err = PQresultErrorMessage(r);
  PQclear(r);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return std::unexpected(err);
  return {};
}

std::expected<std::string, std::string> PgTestServer::create_database() const {
  static std::atomic<int> counter{0};
  // Process 4711 makes t_4711_0, then t_4711_1. The process id keeps test processes that run at
  // the same time apart, and the name needs no quoting in SQL.
  const std::string name =
      "t_" + std::to_string(::getpid()) + "_" + std::to_string(counter.fetch_add(1));
  // CREATE DATABASE cannot run inside a transaction block, so it is sent as the only statement.
  if (auto r = exec("postgres", "CREATE DATABASE " + name); !r) return std::unexpected(r.error());
  return name;
}

void PgTestServer::drop_database(std::string_view name) const {
  (void)exec("postgres", "DROP DATABASE IF EXISTS " + std::string(name) + " WITH (FORCE)");
}

std::expected<PgTestDatabase, std::string> PgTestDatabase::create(const PgTestServer& server) {
  auto name = server.create_database();
  if (!name) return std::unexpected(name.error());
  return PgTestDatabase(server, std::move(*name));
}

PgTestDatabase::~PgTestDatabase() {
  // A moved-from object has an empty name and leaves the drop to its successor.
  if (!name_.empty()) server_.drop_database(name_);
}

}  // namespace velsar::standin
