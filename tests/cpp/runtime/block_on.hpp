// Waiting helpers for the run-time tests.
//
// block_on: runs a coroutine on the run time (on a strand of its own) and waits for its result on
// the calling test thread. A coroutine that has not finished after a minute fails the test run
// outright: that is a guard against a hanging test, not a time limit of the behaviour under test.
// eventually: waits on the calling thread until a condition holds, with the same one-minute guard
// (returning false instead of aborting).
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "runtime/runtime.hpp"

namespace velsar::runtime::testing {

template <class T>
T block_on(asio::awaitable<T> task) {
  std::future<T> result =
      asio::co_spawn(asio::make_strand(io_context()), std::move(task), asio::use_future);
  if (result.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
    std::fprintf(stderr, "block_on: the coroutine did not finish\n");
    std::abort();
  }
  return result.get();
}

template <class Pred>
bool eventually(Pred pred) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace velsar::runtime::testing
