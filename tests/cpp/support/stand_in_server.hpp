// A stand-in transactor for the database "db" served over loopback gRPC, started before each test
// and stopped after it: the server the client and binding suites connect their peers to.
//
// A test changes the transactor or the server by overriding options() or server_options(); a
// test whose SetUp adds steps calls the fixture's SetUp first and stops on its fatal failure.
// `server` goes before `transactor` (members are destroyed in reverse order), so no call reaches
// a transactor that is gone.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "testing/dev_server.hpp"
#include "testing/stand_in_transactor.hpp"

namespace velsar::test {

class StandInServerFixture : public ::testing::Test {
 protected:
  // The database "db", without heartbeats.
  virtual standin::StandInOptions options() const {
    standin::StandInOptions o;
    o.database = "db";
    o.heartbeat_interval_ms = 0;
    return o;
  }
  // Plain loopback on a free port, no token.
  virtual standin::DevServerOptions server_options() const { return {}; }

  void SetUp() override {
    auto t = standin::StandInTransactor::create(options());
    ASSERT_TRUE(t) << t.error();
    transactor = *t;
    auto s = standin::DevServer::start(transactor, server_options());
    ASSERT_TRUE(s) << s.error();
    server = std::move(*s);
  }

  std::shared_ptr<standin::StandInTransactor> transactor;
  std::unique_ptr<standin::DevServer> server;
};

}  // namespace velsar::test
