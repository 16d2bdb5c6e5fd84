// Waiting helpers for the test suites and the benchmarks, on the run time.
//
// spawn_future: starts a coroutine on an executor and returns a std::future of its result. The
// future is set by the coroutine's completion on that executor, never through asio::use_future,
// whose promise executor is Asio's global system context: an exit handler destroys that context
// while a worker may still be signalling a future, a race at every exit.
// block_on: runs a coroutine on the run time (on a strand of its own) and waits for its result on
// the calling test thread. A coroutine that has not finished after a minute fails the test run
// outright: that is a guard against a hanging test, not a time limit of the behaviour under test.
// eventually: waits on the calling thread until a condition holds, with the same one-minute guard
// (returning false instead of aborting).
#pragma once

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <thread>
#include <type_traits>
#include <utility>

#include "runtime/runtime.hpp"

namespace velsar::runtime::support {

// REQUIRES: T is void or default-constructible (co_spawn's completion needs an empty value to
// pass with an exception).
template <class T, class Executor>
std::future<T> spawn_future(const Executor& executor, asio::awaitable<T> task) {
  std::promise<T> promise;
  std::future<T> future = promise.get_future();
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(executor, std::move(task),
                   [promise = std::move(promise)](std::exception_ptr e) mutable {
                     if (e) {
                       promise.set_exception(e);
                     } else {
                       promise.set_value();
                     }
                   });
  } else {
    asio::co_spawn(executor, std::move(task),
                   [promise = std::move(promise)](std::exception_ptr e, T value) mutable {
                     if (e) {
                       promise.set_exception(e);
                     } else {
                       promise.set_value(std::move(value));
                     }
                   });
  }
  return future;
}

template <class T>
T block_on(asio::awaitable<T> task) {
  std::future<T> result = spawn_future(asio::make_strand(io_context()), std::move(task));
  if (result.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
    std::fprintf(stderr, "block_on: the coroutine did not finish\n");
    std::abort();
  }
  return result.get();
}

template <class Pred>
bool eventually(Pred pred) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  // Sleeps between checks rather than spinning, so the threads the test waits for get the
  // processor; the pause grows from 50 µs to at most 5 ms, which keeps quick conditions quick.
  auto pause = std::chrono::microseconds(50);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(5000));
  }
  return true;
}

}  // namespace velsar::runtime::support
