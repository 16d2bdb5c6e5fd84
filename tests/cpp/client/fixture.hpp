// A LocalPeer connected to the stand-in server, for the client tests. Operations are awaited on
// the run time from the test thread with block_on.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/local_peer.hpp"
#include "tests/cpp/support/block_on.hpp"
#include "tests/cpp/support/edn_builders.hpp"
#include "tests/cpp/support/stand_in_server.hpp"

namespace velsar::client::test {

using core::Edn;
using velsar::test::edn_map;
using velsar::test::kw;
using velsar::test::lng;
using velsar::test::str;
using velsar::test::sym;
using velsar::test::tagged;
using velsar::test::vec;
using runtime::support::block_on;
using runtime::support::eventually;

template <class T>
asio::awaitable<std::optional<ClientResult<T>>> boxed(Pending<T> op) {
  co_return co_await std::move(op);
}

// Runs a pending operation to its end on the run time and returns its result.
template <class T>
ClientResult<T> await(Pending<T> op) {
  return *block_on(boxed(std::move(op)));
}

// Expects success and returns the value.
template <class T>
T ok(Pending<T> op) {
  auto r = await(std::move(op));
  if (!r) {
    ADD_FAILURE() << r.error().message();
    std::abort();
  }
  return std::move(*r);
}

inline Edn attribute(std::string_view ident, std::string_view type, bool many = false,
                     std::optional<std::string_view> unique = std::nullopt, bool indexed = false) {
  Edn::Entries e{{kw("db/ident"), kw(ident)},
                 {kw("db/valueType"), kw(std::string("db.type/") + std::string(type))},
                 {kw("db/cardinality"), kw(many ? "db.cardinality/many" : "db.cardinality/one")}};
  if (unique) e.emplace_back(kw("db/unique"), kw(std::string("db.unique/") + std::string(*unique)));
  if (indexed) e.emplace_back(kw("db/index"), Edn::bool_(true));
  return Edn::map(std::move(e));
}

class PeerFixture : public velsar::test::StandInServerFixture {
 protected:
  static peer::ConnectConfig fast_config(std::vector<std::string> endpoints) {
    peer::ConnectConfig config;
    config.endpoints = std::move(endpoints);
    config.database = "db";
    config.initial_backoff = std::chrono::milliseconds(1);
    config.max_backoff = std::chrono::milliseconds(4);
    return config;
  }

  // Connects a peer with `config` (fast_config of the server by default).
  void connect(std::optional<peer::ConnectConfig> config = std::nullopt) {
    auto p = await(LocalPeer::connect(config ? std::move(*config)
                                             : fast_config({server->endpoint()})));
    ASSERT_TRUE(p) << p.error().message();
    peer = std::move(*p);
  }

  TransactReport transact(std::vector<Edn> forms) { return ok(peer->transact(std::move(forms))); }

  std::shared_ptr<LocalPeer> peer;
};

}  // namespace velsar::client::test
