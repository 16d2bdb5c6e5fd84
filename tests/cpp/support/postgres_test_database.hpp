// The database of one test on the PostgreSQL server that scripts/with-postgres starts.
//
// Without a server the test skips only when the server binaries are not installed; with them
// installed it fails, saying how to start one, so that a run that forgot the server is never
// green.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "testing/pg_test_server.hpp"

namespace velsar::test {

// Sets `server` to the server of the environment and `db` to a new database on it, dropped when
// `db` goes. Skips or fails the current test when there is no server, and fails it when the
// database cannot be made; `db` then stays empty and the caller returns.
// REQUIRES: called from a test's SetUp or body.
inline void open_test_database(std::optional<standin::PgTestServer>& server,
                               std::optional<standin::PgTestDatabase>& db) {
  server = standin::PgTestServer::from_environment();
  if (!server) {
    bool skip = false;
    const std::string why = standin::PgTestServer::missing_reason(skip);
    if (skip) GTEST_SKIP() << why;
    FAIL() << why;
  }
  auto made = standin::PgTestDatabase::create(*server);
  ASSERT_TRUE(made) << made.error();
  db.emplace(std::move(*made));
}

}  // namespace velsar::test
