// The PostgreSQL server that scripts/with-postgres starts for tests and benchmarks, as its
// environment variables describe it, and fresh databases on it.
//
// Test-side only: connections made here use libpq directly and synchronously, with the
// password in the connection string.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velsar::standin {

struct PgTestServer {
  std::string host;        // 127.0.0.1
  std::string port;
  std::string socket_dir;
  std::string user;
  std::string password;
  std::string ca;          // PEM file of the authority that signed the server's certificate
  std::string other_ca;    // PEM file of an unrelated authority

  // The server of VELSAR_PG_* ; none when VELSAR_PG_PORT is not set.
  static std::optional<PgTestServer> from_environment();

  // Why no server is available, when none is: the reason scripts/with-postgres gave
  // (VELSAR_PG_MISSING), or a text saying whether the server binaries are installed.
  // `skip` is set to true only when the binaries are missing, the one case where tests that need
  // the server may skip.
  static std::string missing_reason(bool& skip);

  // A key-value connection string for `dbname` on 127.0.0.1 with the user and password,
  // followed by `extra` (more keywords).
  std::string conninfo(std::string_view dbname, std::string_view extra = "") const;

  // Creates a database with a new unique name and returns the name.
  std::expected<std::string, std::string> create_database() const;
  // Drops the database (closing its other sessions first). Failures are ignored.
  void drop_database(std::string_view name) const;
  // Runs `sql` on database `dbname` as the test user; the error text on failure.
  std::expected<void, std::string> exec(std::string_view dbname, std::string_view sql) const;
};

// A database made for one test and dropped when this goes.
class PgTestDatabase {
 public:
  static std::expected<PgTestDatabase, std::string> create(const PgTestServer& server);
  PgTestDatabase(PgTestDatabase&& other) noexcept
      : server_(std::move(other.server_)), name_(std::exchange(other.name_, {})) {}
  PgTestDatabase& operator=(PgTestDatabase&&) = delete;
  ~PgTestDatabase();

  const std::string& name() const { return name_; }
  std::string conninfo(std::string_view extra = "") const { return server_.conninfo(name_, extra); }
  std::expected<void, std::string> exec(std::string_view sql) const { return server_.exec(name_, sql); }

 private:
  PgTestDatabase(PgTestServer server, std::string name)
      : server_(std::move(server)), name_(std::move(name)) {}
  PgTestServer server_;
  std::string name_;
};

}  // namespace velsar::standin
