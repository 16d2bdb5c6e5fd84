// The run time's overheads against what it is built on.
//
// - Task: a spawned no-op task awaited with join(), against a bare asio::post to the run time's
//   io_context and back (co_await asio::post). Each batch runs inside one coroutine on the run
//   time; the figure per item is one spawn-and-join or one post round trip. Aim: <= 2x the post.
// - Task start: the processor time of spawning a no-op task, run to its end, on a worker: a batch
//   spawned by one job on the run time's workers, where each starts at once and its `then` follows
//   on the same thread, so no thread is woken in between. What a remote call of the Python binding
//   spends on the coroutine machinery beyond its two thread hops.
// - Watch: a send-to-wake round trip between two tasks (send on one watch, the other task wakes and
//   sends on a second watch, the first wakes), against two bare post round trips (the same number
//   of hops). Aim: <= 2x.
// - gRPC: a unary call of 64 bytes on loopback through the coroutine bridge, against the
//   synchronous gRPC call path that generated stubs use (BlockingUnaryCall over raw bytes), on
//   the same server. Aim: <= 1.2x.
#include <benchmark/benchmark.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/byte_buffer.h>

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <future>
#include <memory>
#include <string>

#include "runtime/grpc_call.hpp"
#include "runtime/runtime.hpp"
#include "runtime/watch.hpp"
#include "tests/cpp/runtime/test_service.hpp"
#include "tests/cpp/support/block_on.hpp"

namespace {

using velsar::runtime::io_context;

constexpr int kBatch = 1000;

template <class T>
T run_on_runtime(asio::awaitable<T> task) {
  return velsar::runtime::support::spawn_future(asio::make_strand(io_context()), std::move(task))
      .get();
}

asio::awaitable<void> post_round_trips(int n) {
  for (int i = 0; i < n; ++i) {
    co_await asio::post(io_context().get_executor(), asio::use_awaitable);
  }
}

void BM_PostRoundTrip(benchmark::State& state) {
  for (auto _ : state) run_on_runtime(post_round_trips(kBatch));
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_PostRoundTrip)->UseRealTime();

asio::awaitable<void> noop() { co_return; }

asio::awaitable<void> spawn_and_join(int n) {
  for (int i = 0; i < n; ++i) co_await velsar::runtime::spawn(noop()).join();
}

void BM_SpawnAndJoinNoop(benchmark::State& state) {
  for (auto _ : state) run_on_runtime(spawn_and_join(kBatch));
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_SpawnAndJoinNoop)->UseRealTime();

// Spawns `n` no-op tasks from one job on the run time's workers and waits until the last one's
// `then` has run.
void spawn_on_worker(int n) {
  std::promise<void> done;
  asio::post(velsar::runtime::executor(), [n, &done] {
    auto left = std::make_shared<int>(n);
    for (int i = 0; i < n; ++i) {
      velsar::runtime::spawn(noop(), velsar::runtime::Placement::run_time, [left, &done] {
        if (--*left == 0) done.set_value();
      });
    }
  });
  done.get_future().wait();
}

void BM_SpawnNoopOnWorker(benchmark::State& state) {
  for (auto _ : state) spawn_on_worker(kBatch);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_SpawnNoopOnWorker)->UseRealTime();

void BM_TwoPostRoundTrips(benchmark::State& state) {
  for (auto _ : state) run_on_runtime(post_round_trips(2 * kBatch));
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_TwoPostRoundTrips)->UseRealTime();

using velsar::runtime::Watch;

// Answers every value on `ping` sent after version `seen` by sending it on `pong`, until it sees
// -1.
asio::awaitable<void> echo(Watch<int> ping, Watch<int> pong, std::uint64_t seen) {
  for (;;) {
    auto s = co_await ping.changed(seen);
    if (!s) co_return;
    seen = s->version;
    if (s->value < 0) co_return;
    pong.send(s->value);
  }
}

asio::awaitable<void> watch_round_trips(Watch<int> ping, Watch<int> pong, int n) {
  std::uint64_t seen = pong.snapshot().version;
  for (int i = 0; i < n; ++i) {
    ping.send(i);
    auto s = co_await pong.changed(seen);
    if (!s) co_return;
    seen = s->version;
  }
}

void BM_WatchRoundTrip(benchmark::State& state) {
  Watch<int> ping(0);
  Watch<int> pong(0);
  velsar::runtime::TaskHandle echoer =
      velsar::runtime::spawn(echo(ping, pong, ping.snapshot().version));
  for (auto _ : state) run_on_runtime(watch_round_trips(ping, pong, kBatch));
  state.SetItemsProcessed(state.iterations() * kBatch);
  ping.send(-1);
  run_on_runtime(echoer.join());
}
BENCHMARK(BM_WatchRoundTrip)->UseRealTime();

struct Loopback {
  velsar::runtime::support::TestServer server;
  std::shared_ptr<grpc::Channel> channel = server.channel();
  std::string method = velsar::runtime::support::method("Echo");
  std::string request = std::string(64, 'r');
};

Loopback& loopback() {
  static Loopback* l = new Loopback();
  return *l;
}

asio::awaitable<bool> bridge_calls(int n) {
  Loopback& l = loopback();
  for (int i = 0; i < n; ++i) {
    velsar::runtime::UnaryOutcome out =
        co_await velsar::runtime::unary_call(l.channel, l.method, l.request, {});
    if (!out.status.ok() || !out.reply) co_return false;
  }
  co_return true;
}

constexpr int kCallBatch = 100;

void BM_UnaryBridge(benchmark::State& state) {
  run_on_runtime(bridge_calls(10));  // connect first
  for (auto _ : state) {
    if (!run_on_runtime(bridge_calls(kCallBatch))) state.SkipWithError("call failed");
  }
  state.SetItemsProcessed(state.iterations() * kCallBatch);
}
BENCHMARK(BM_UnaryBridge)->UseRealTime();

void BM_UnarySyncStub(benchmark::State& state) {
  Loopback& l = loopback();
  const grpc::internal::RpcMethod method(l.method.c_str(), grpc::internal::RpcMethod::NORMAL_RPC);
  grpc::Slice slice(l.request.data(), l.request.size());
  const grpc::ByteBuffer request(&slice, 1);
  auto call = [&] {
    grpc::ClientContext context;
    grpc::ByteBuffer reply;
    return grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
               l.channel.get(), method, &context, request, &reply)
        .ok();
  };
  for (int i = 0; i < 10; ++i) call();  // connect first
  for (auto _ : state) {
    for (int i = 0; i < kCallBatch; ++i) {
      if (!call()) state.SkipWithError("call failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * kCallBatch);
}
BENCHMARK(BM_UnarySyncStub)->UseRealTime();

}  // namespace
