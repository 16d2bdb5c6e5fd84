// The local client's overhead and the write path's round trips.
//
// Queries: the people20k queries of query_bench, each run two ways in the same program: through
// LocalDbBackend::query from a caller thread (argument copies, the hop to the blocking pool and
// back, :in binding, the result and shape code), and the engine called directly on the caller
// thread (parse and run). The ratio of the two is the client's overhead.
//
// Transact: round trips of one-entity transactions through a LocalPeer against the stand-in
// transactor on loopback, each waiting until the replica has applied it; one at a time and 32 at
// once.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <future>
#include <initializer_list>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/people20k.hpp"
#include "bench/people20k_queries.hpp"
#include "client/local_db_backend.hpp"
#include "client/local_peer.hpp"
#include "query/parse/parser.hpp"
#include "query/run.hpp"
#include "runtime/runtime.hpp"
#include "testing/dev_server.hpp"
#include "testing/stand_in_transactor.hpp"
#include "tests/cpp/support/block_on.hpp"

namespace {

using velsar::core::Edn;
namespace client = velsar::client;
namespace core = velsar::core;
namespace query = velsar::query;
namespace runtime = velsar::runtime;
namespace standin = velsar::standin;
using velsar::bench::people20k::people;

using namespace velsar::bench::people20k::edn;
using velsar::bench::people20k::Query;
using velsar::bench::people20k::query_of;

template <class T>
T wait(asio::awaitable<T> op) {
  return velsar::runtime::support::spawn_future(asio::make_strand(runtime::io_context()),
                                                std::move(op))
      .get();
}

template <class T>
asio::awaitable<std::optional<client::ClientResult<T>>> boxed(client::Pending<T> op) {
  co_return co_await std::move(op);
}

// state.range(0): the query (1..4 q1..q4, 5 qpred1, 6 qpred2, 7 agg).
void BM_engine(benchmark::State& state) {
  const Query q = query_of(static_cast<int>(state.range(0)));
  std::vector<query::QInput> inputs{query::QInput::db(people())};
  for (const Edn& x : q.inputs) inputs.push_back(query::QInput::edn(x));
  for (auto _ : state) {
    auto parsed = query::parse_query(q.q);
    auto result = query::run(*parsed, inputs);
    if (!result) return state.SkipWithError(result.error().message().c_str());
    benchmark::DoNotOptimize(result->result);
  }
}

void BM_local_backend(benchmark::State& state) {
  const Query q = query_of(static_cast<int>(state.range(0)));
  const client::Db handle(client::ViewSelector::current(),
                          client::LocalDbBackend::make(*people(), "people"));
  for (auto _ : state) {
    auto r = wait(boxed(handle.query_edn_with_fuel(q.q, q.inputs, std::nullopt)));
    if (!*r) return state.SkipWithError((*r).error().message().c_str());
    benchmark::DoNotOptimize((*r)->result);
  }
}

BENCHMARK(BM_engine)->DenseRange(1, 7)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_local_backend)->DenseRange(1, 7)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- transact round trips ----

struct Stand {
  std::shared_ptr<standin::StandInTransactor> transactor;
  std::unique_ptr<standin::DevServer> server;
  std::shared_ptr<client::LocalPeer> peer;
};

Stand& stand() {
  static Stand* s = [] {
    auto* s = new Stand;  // lives until exit, with the run time
    standin::StandInOptions options;
    options.database = "bench";
    options.heartbeat_interval_ms = 0;
    s->transactor = *standin::StandInTransactor::create(std::move(options));
    s->server = std::move(*standin::DevServer::start(s->transactor, {}));
    velsar::peer::ConnectConfig config;
    config.endpoints = {s->server->endpoint()};
    config.database = "bench";
    s->peer = std::move(**wait(boxed(client::LocalPeer::connect(std::move(config)))));
    auto def = Edn::map({{kw("db/ident"), kw("b/n")},
                         {kw("db/valueType"), kw("db.type/long")},
                         {kw("db/cardinality"), kw("db.cardinality/one")}});
    (void)wait(boxed(s->peer->transact({def})));
    return s;
  }();
  return *s;
}

std::atomic<std::int64_t> next_n{0};

std::vector<Edn> one_entity() { return {Edn::map({{kw("b/n"), lng(next_n.fetch_add(1))}})}; }

void BM_transact_round_trip(benchmark::State& state) {
  Stand& s = stand();
  for (auto _ : state) {
    auto r = wait(boxed(s.peer->transact(one_entity())));
    if (!*r) return state.SkipWithError((*r).error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

asio::awaitable<void> transact_n(std::shared_ptr<client::LocalPeer> peer, std::int64_t n,
                                 std::latch& done, std::atomic<bool>& failed) {
  for (std::int64_t i = 0; i < n; ++i) {
    if (!co_await peer->transact(one_entity())) failed = true;
  }
  done.count_down();
}

// 32 tasks with 10 round trips each per iteration.
void BM_transact_32_tasks(benchmark::State& state) {
  Stand& s = stand();
  constexpr int kTasks = 32, kEach = 10;
  for (auto _ : state) {
    std::latch done(kTasks);
    std::atomic<bool> failed{false};
    for (int i = 0; i < kTasks; ++i) runtime::spawn(transact_n(s.peer, kEach, done, failed));
    done.wait();
    if (failed) return state.SkipWithError("a transact failed");
  }
  state.SetItemsProcessed(state.iterations() * kTasks * kEach);
}

BENCHMARK(BM_transact_round_trip)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_transact_32_tasks)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
