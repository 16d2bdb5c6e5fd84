// The remote peer's overhead per query: the people20k queries of client_bench run through a
// RemotePeer (the stand-in peer server on loopback gRPC: request encoding, the call, the server's
// local backend, chunked streaming and assembly) and through a LocalPeer replicating the same
// transactor, in the same program. The difference of the two times is the remote overhead.
//
// The data are the people20k people (name, last name, sex, age, salary; not the follows
// references, which no query here reads), transacted once through the remote peer, so both
// peers read the same replicated database.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>

#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/people20k.hpp"
#include "bench/people20k_queries.hpp"
#include "client/local_peer.hpp"
#include "client/remote_peer.hpp"
#include "query/values/boundary.hpp"
#include "runtime/runtime.hpp"
#include "testing/dev_server.hpp"
#include "testing/stand_in_transactor.hpp"
#include "tests/cpp/support/block_on.hpp"

namespace {

using velsar::core::Edn;
namespace client = velsar::client;
namespace core = velsar::core;
namespace runtime = velsar::runtime;
namespace standin = velsar::standin;
namespace people20k = velsar::bench::people20k;

using namespace velsar::bench::people20k::edn;
using velsar::bench::people20k::Query;
using velsar::bench::people20k::query_of;

template <class T>
asio::awaitable<std::optional<client::ClientResult<T>>> boxed(client::Pending<T> op) {
  co_return co_await std::move(op);
}

template <class T>
T wait_ok(client::Pending<T> op) {
  auto r = velsar::runtime::support::spawn_future(asio::make_strand(runtime::io_context()),
                                                  boxed(std::move(op)))
               .get();
  if (!*r) throw std::runtime_error((*r).error().message());
  return std::move(**r);
}

Edn attribute(const char* ident, const char* type) {
  return Edn::map(Edn::Entries{{kw("db/ident"), kw(ident)},
                               {kw("db/valueType"), kw(type)},
                               {kw("db/cardinality"), kw("db.cardinality/one")}});
}

// The people as transactions of 2,000 entity maps each.
std::vector<std::vector<Edn>> people_transactions() {
  const velsar::db::Db& db = *people20k::people();
  const std::map<core::EntityId, const char*> names = {
      {people20k::kName, "name"}, {people20k::kLastName, "last-name"}, {people20k::kSex, "sex"},
      {people20k::kAge, "age"},   {people20k::kSalary, "salary"}};
  std::map<core::EntityId, Edn::Entries> entities;
  for (const core::Datom& d : db.datoms_prefix(core::Index::Eavt, "")) {
    auto name = names.find(d.a);
    if (name == names.end()) continue;
    entities[d.e].emplace_back(kw(name->second), velsar::query::value_to_edn(db, d.v));
  }
  std::vector<std::vector<Edn>> txs(1);
  for (auto& [e, entries] : entities) {
    if (txs.back().size() == 2000) txs.emplace_back();
    txs.back().push_back(Edn::map(std::move(entries)));
  }
  return txs;
}

struct Setup {
  std::shared_ptr<standin::StandInTransactor> transactor;
  std::unique_ptr<standin::DevServer> server;
  std::shared_ptr<client::RemotePeer> remote;
  std::shared_ptr<client::LocalPeer> local;
  std::optional<client::Db> remote_db;
  std::optional<client::Db> local_db;
};

Setup& setup() {
  static Setup* s = [] {
    auto* s = new Setup();
    standin::StandInOptions options;
    options.database = "people";
    options.heartbeat_interval_ms = 0;
    s->transactor = *standin::StandInTransactor::create(options);
    standin::DevServerOptions server_options;
    server_options.peer_server = true;
    s->server = std::move(*standin::DevServer::start(s->transactor, server_options));
    s->remote = wait_ok(client::RemotePeer::connect(s->server->endpoint(), "people", std::nullopt,
                                                    std::nullopt));
    wait_ok(s->remote->transact({attribute("name", "db.type/string"),
                                 attribute("last-name", "db.type/string"),
                                 attribute("sex", "db.type/keyword"),
                                 attribute("age", "db.type/long"),
                                 attribute("salary", "db.type/long")}));
    for (auto& forms : people_transactions()) wait_ok(s->remote->transact(std::move(forms)));
    velsar::peer::ConnectConfig config;
    config.endpoints = {s->server->endpoint()};
    config.database = "people";
    s->local = wait_ok(client::LocalPeer::connect(std::move(config)));
    s->local_db.emplace(wait_ok(s->local->sync()));
    s->remote_db.emplace(wait_ok(s->remote->db()));
    return s;
  }();
  return *s;
}

void run_query(benchmark::State& state, const client::Db& db) {
  const Query q = query_of(static_cast<int>(state.range(0)));
  std::size_t rows = 0;
  // Once before timing: builds the replica's indexes on either side.
  wait_ok(db.query_edn_with_fuel(q.q, q.inputs, std::nullopt));
  for (auto _ : state) {
    auto r = wait_ok(db.query_edn_with_fuel(q.q, q.inputs, std::nullopt));
    rows = r.result.is_vector() ? r.result.as_vector().size() : 1;
    benchmark::DoNotOptimize(r.result);
  }
  state.counters["rows"] = static_cast<double>(rows);
}

// state.range(0): the query (1..4 q1..q4, 5 qpred1, 6 qpred2, 7 agg).
void BM_local_peer(benchmark::State& state) { run_query(state, *setup().local_db); }
void BM_remote_peer(benchmark::State& state) { run_query(state, *setup().remote_db); }

// What the peer server does per call, without the wire: a backend over the connection's current
// value, made anew for each query.
void BM_local_fresh_backend(benchmark::State& state) {
  const Query q = query_of(static_cast<int>(state.range(0)));
  const auto& connection = setup().local->connection();
  for (auto _ : state) {
    client::Db db = client::LocalPeer::snapshot_db(*connection, connection->db());
    benchmark::DoNotOptimize(wait_ok(db.query_edn_with_fuel(q.q, q.inputs, std::nullopt)).result);
  }
}

void BM_remote_stats(benchmark::State& state) {
  const client::Db& db = *setup().remote_db;
  for (auto _ : state) benchmark::DoNotOptimize(wait_ok(db.stats()));
}
void BM_local_stats(benchmark::State& state) {
  const client::Db& db = *setup().local_db;
  for (auto _ : state) benchmark::DoNotOptimize(wait_ok(db.stats()));
}

BENCHMARK(BM_local_peer)->DenseRange(1, 7)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_remote_peer)->DenseRange(1, 7)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_local_fresh_backend)->DenseRange(1, 7)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_local_stats)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_remote_stats)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
