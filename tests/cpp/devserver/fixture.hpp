// A stand-in transactor served over real loopback gRPC, with the generated synchronous stubs as
// its client, for the development server's tests.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "core/edn.hpp"
#include "protocol/codec.hpp"
#include "testing/dev_server.hpp"
#include "testing/stand_in_transactor.hpp"
#include "tests/cpp/support/edn_builders.hpp"
#include "velsar/v1/velsar.grpc.pb.h"

namespace velsar::standin::devserver_test {

using core::Edn;
using velsar::test::edn_map;
using velsar::test::kw;
using velsar::test::lng;
using velsar::test::str;
using velsar::test::tagged;
using velsar::test::vec;

// Guards against a hang, never a measure of speed: every call and stream read gives up after it.
inline constexpr auto kHangGuard = std::chrono::seconds(30);

inline void guard(grpc::ClientContext& ctx) {
  ctx.set_deadline(std::chrono::system_clock::now() + kHangGuard);
}

// One open Subscribe call read item by item.
struct Subscription {
  std::unique_ptr<grpc::ClientContext> ctx;
  std::unique_ptr<grpc::ClientReader<v1::SubscribeItem>> reader;

  // The next item, or none at the end of the stream.
  std::optional<v1::SubscribeItem> next() {
    v1::SubscribeItem item;
    if (!reader->Read(&item)) return std::nullopt;
    return item;
  }
  // The next item that is not a heartbeat.
  std::optional<v1::SubscribeItem> next_skipping_heartbeats() {
    while (auto item = next()) {
      if (!item->has_heartbeat()) return item;
    }
    return std::nullopt;
  }
  grpc::Status finish() { return reader->Finish(); }
};

class DevServerFixture : public ::testing::Test {
 protected:
  static StandInOptions default_options() {
    StandInOptions o;
    o.database = "db";
    o.heartbeat_interval_ms = 0;
    return o;
  }

  void start(StandInOptions options = default_options(), DevServerOptions server_options = {}) {
    auto t = StandInTransactor::create(std::move(options));
    ASSERT_TRUE(t) << t.error();
    transactor = *t;
    serve(std::move(server_options));
  }

  // Starts a server over the current transactor (again, after stop()).
  void serve(DevServerOptions server_options = {}) {
    auto s = DevServer::start(transactor, std::move(server_options));
    ASSERT_TRUE(s) << s.error();
    server = std::move(*s);
    channel = grpc::CreateChannel(server->address(), grpc::InsecureChannelCredentials());
    stub = v1::Transactor::NewStub(channel);
    catalog = v1::Catalog::NewStub(channel);
  }

  grpc::Status transact(const Edn& forms, v1::TransactResponse* response = nullptr,
                        const std::string& database = "db") {
    v1::TransactRequest request;
    request.set_database(database);
    request.set_protocol_version(2);
    request.set_tx_data(protocol::encode_edn(forms));
    v1::TransactResponse local;
    grpc::ClientContext ctx;
    guard(ctx);
    return stub->Transact(&ctx, request, response ? response : &local);
  }

  // Transacts and expects success; returns the response.
  v1::TransactResponse ok(const Edn& forms) {
    v1::TransactResponse response;
    grpc::Status status = transact(forms, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return response;
  }

  Subscription subscribe(std::uint64_t basis_t, const std::string& database = "db") {
    v1::SubscribeRequest request;
    request.set_database(database);
    request.set_protocol_version(2);
    request.set_basis_t(basis_t);
    Subscription s;
    s.ctx = std::make_unique<grpc::ClientContext>();
    guard(*s.ctx);
    s.reader = stub->Subscribe(s.ctx.get(), request);
    return s;
  }

  // A schema of a few attributes most tests use.
  void define_people() {
    ok(vec({edn_map({{kw("db/ident"), kw("person/name")},
                     {kw("db/valueType"), kw("db.type/string")},
                     {kw("db/cardinality"), kw("db.cardinality/one")},
                     {kw("db/unique"), kw("db.unique/identity")}}),
            edn_map({{kw("db/ident"), kw("person/age")},
                     {kw("db/valueType"), kw("db.type/long")},
                     {kw("db/cardinality"), kw("db.cardinality/one")}}),
            edn_map({{kw("db/ident"), kw("person/friend")},
                     {kw("db/valueType"), kw("db.type/ref")},
                     {kw("db/cardinality"), kw("db.cardinality/many")}}),
            edn_map({{kw("db/ident"), kw("person/tag")},
                     {kw("db/valueType"), kw("db.type/keyword")},
                     {kw("db/cardinality"), kw("db.cardinality/many")}})}));
  }

  std::shared_ptr<StandInTransactor> transactor;
  std::unique_ptr<DevServer> server;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<v1::Transactor::Stub> stub;
  std::unique_ptr<v1::Catalog::Stub> catalog;
};

// The tempid map of a response.
inline std::map<std::string, std::int64_t> tempids(const v1::TransactResponse& r) {
  std::map<std::string, std::int64_t> out;
  auto e = protocol::decode_edn(r.tempids());
  EXPECT_TRUE(e && e->is_map());
  if (!e || !e->is_map()) return out;
  for (const auto& [k, v] : e->as_map()) out[k.as_str()] = v.as_long();
  return out;
}

}  // namespace velsar::standin::devserver_test
