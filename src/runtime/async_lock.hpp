// AsyncLock: a one-permit asynchronous lock. `co_await lock.acquire()` suspends the task (not the
// thread) until the permit is free and returns a guard that holds it; destroying the guard
// releases it. Waiters get the permit in the order they asked for it: a release hands it straight
// to the first waiter, so a task arriving later cannot overtake one that waits.
//
// A cancelled acquire (through its Asio cancellation slot, for example by aborting its task) leaves
// the queue at once and returns no guard. A permit handed over just before the cancellation still
// reaches the task, which releases it as it unwinds.
//
// Lifetime: guards and pending acquires share the lock's state, so the AsyncLock object may be
// destroyed while they exist. Thread safety: every member may be called from any thread at once.
#pragma once

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/use_awaitable.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/completion.hpp"
#include "runtime/runtime.hpp"
#include "runtime/waiter_list.hpp"

namespace velsar::runtime {

class AsyncLock {
  struct State;

 public:
  // Holds the permit until destroyed or moved from.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

   private:
    friend class AsyncLock;
    explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void release() {
      if (state_) AsyncLock::release(std::exchange(state_, nullptr));
    }
    std::shared_ptr<State> state_;
  };

  AsyncLock() : state_(std::make_shared<State>()) {}
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;

  // Waits for the permit. Returns nullopt when the wait is cancelled.
  asio::awaitable<std::optional<Guard>> acquire() {
    std::shared_ptr<State> state = state_;
    // Captures by reference only: g++ 12 may destroy a temporary of a co_await expression twice,
    // which must not be a lambda owning a reference count.
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable),
                                            void(std::optional<Guard>)>(
        [&state](auto handler) { wait(state, std::move(handler)); }, asio::use_awaitable);
  }

  // Takes the permit if it is free, without waiting.
  std::optional<Guard> try_acquire() {
    std::lock_guard lock(state_->mu);
    if (state_->held) return std::nullopt;
    state_->held = true;
    return Guard(state_);
  }

  // The number of pending acquires (for tests and diagnostics).
  std::size_t waiter_count() const {
    std::lock_guard lock(state_->mu);
    return state_->waiters.size();
  }

 private:
  using Waiters = detail::WaiterList<std::optional<Guard>>;

  struct State {
    std::mutex mu;
    bool held = false;
    Waiters waiters;
  };

  // Passes the permit to the first waiter, or frees it.
  static void release(std::shared_ptr<State> state) {
    detail::Completion<std::optional<Guard>> next;
    {
      std::lock_guard lock(state->mu);
      if (state->waiters.empty()) {
        state->held = false;
        return;
      }
      next = state->waiters.pop_front();
    }
    // The permit travels inside the guard: should the completion be dropped unrun, the guard's
    // destruction passes the permit on.
    next.post(std::optional<Guard>(Guard(std::move(state))));
  }

  template <class Handler>
  static void wait(const std::shared_ptr<State>& state, Handler handler) {
    detail::wait_or_queue(
        state, std::move(handler),
        [&]() -> std::optional<std::optional<Guard>> {
          if (state->held) return std::nullopt;
          state->held = true;
          return std::optional<Guard>(Guard(state));
        });
  }

  std::shared_ptr<State> state_;
};

}  // namespace velsar::runtime
