// A stand-in transactor served over loopback gRPC, for the handle and discovery tests, and a
// helper that runs a binding operation to its end on the run time.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "ffi/handles.hpp"
#include "testing/dev_server.hpp"
#include "testing/stand_in_transactor.hpp"
#include "tests/cpp/support/block_on.hpp"

namespace velsar::ffi::test {

template <class T>
asio::awaitable<std::optional<T>> boxed(asio::awaitable<T> op) {
  co_return co_await std::move(op);
}

// Runs `op` to its end on the run time and returns its result.
template <class T>
T await(asio::awaitable<T> op) {
  return std::move(*runtime::testing::block_on(boxed(std::move(op))));
}

class ServerFixture : public ::testing::Test {
 protected:
  virtual testing::StandInOptions options() const {
    testing::StandInOptions o;
    o.database = "db";
    o.heartbeat_interval_ms = 0;
    return o;
  }
  void SetUp() override {
    auto t = testing::StandInTransactor::create(options());
    ASSERT_TRUE(t) << t.error();
    transactor = *t;
    auto s = testing::DevServer::start(transactor, server_options());
    ASSERT_TRUE(s) << s.error();
    server = std::move(*s);
  }
  virtual testing::DevServerOptions server_options() const { return {}; }

  PeerHandle connect(std::optional<StorageRequest> storage = std::nullopt) {
    auto h = await(PeerHandle::connect_local({server->endpoint()}, "db", std::nullopt,
                                             std::nullopt, std::move(storage)));
    if (!h) {
      ADD_FAILURE() << h.error().message();
      std::abort();
    }
    return std::move(*h);
  }

  std::shared_ptr<testing::StandInTransactor> transactor;
  std::unique_ptr<testing::DevServer> server;
};

}  // namespace velsar::ffi::test
