// Watch<T>: a latest-value channel. It holds one value and a version that counts the sends; tasks
// wait for the version to move past the one they have seen and then read the latest value.
// Intermediate values may be skipped: a waiter learns only that something changed since `seen`,
// and what the value is now.
//
// Copies of a Watch share one state (value, version, waiters), so a Watch is handed around by
// value; the state lives as long as any copy or any pending wait.
//
// Thread safety: every member may be called from any thread at once. `send` never runs a waiter:
// each woken waiter is posted to its own executor. A wait that is cancelled (through its Asio
// cancellation slot, for example by aborting its task) leaves the waiter list at once, so no
// waiter is left behind.
#pragma once

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/use_awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/completion.hpp"
#include "runtime/runtime.hpp"
#include "runtime/waiter_list.hpp"

namespace velsar::runtime {

template <class T>
class Watch {
 public:
  // A value together with the version it was sent as (0 for the initial value).
  struct Snapshot {
    T value;
    std::uint64_t version;
  };

  explicit Watch(T initial) : state_(std::make_shared<State>(std::move(initial))) {}

  // Replaces the value, advances the version and wakes every waiter with the new snapshot.
  void send(T value) {
    std::vector<detail::Completion<std::optional<Snapshot>>> woken;
    std::optional<Snapshot> now;
    {
      std::lock_guard lock(state_->mu);
      state_->value = std::move(value);
      ++state_->version;
      now.emplace(Snapshot{state_->value, state_->version});
      woken = state_->waiters.take_all();
    }
    for (auto& w : woken) w.post(now);
  }

  // The latest value.
  T get() const {
    std::lock_guard lock(state_->mu);
    return state_->value;
  }

  // The latest value and its version.
  Snapshot snapshot() const {
    std::lock_guard lock(state_->mu);
    return Snapshot{state_->value, state_->version};
  }

  // Waits until the version differs from `seen` and returns the latest snapshot; returns at once
  // when it differs already. Returns nullopt when the wait is cancelled.
  asio::awaitable<std::optional<Snapshot>> changed(std::uint64_t seen) const {
    std::shared_ptr<State> state = state_;
    // Captures by reference only: g++ 12 may destroy a temporary of a co_await expression twice,
    // which must not be a lambda owning a reference count.
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable),
                                            void(std::optional<Snapshot>)>(
        [&state, seen](auto handler) { wait(state, seen, std::move(handler)); },
        asio::use_awaitable);
  }

  // The number of pending waits (for tests and diagnostics).
  std::size_t waiter_count() const {
    std::lock_guard lock(state_->mu);
    return state_->waiters.size();
  }

 private:
  using Waiters = detail::WaiterList<std::optional<Snapshot>>;

  struct State {
    explicit State(T v) : value(std::move(v)) {}
    std::mutex mu;
    T value;
    std::uint64_t version = 0;
    Waiters waiters;
  };

  template <class Handler>
  static void wait(const std::shared_ptr<State>& state, std::uint64_t seen, Handler handler) {
    detail::wait_or_queue(
        state, std::move(handler),
        [&]() -> std::optional<std::optional<Snapshot>> {
          if (state->version == seen) return std::nullopt;
          return std::optional<Snapshot>(Snapshot{state->value, state->version});
        });
  }

  std::shared_ptr<State> state_;
};

}  // namespace velsar::runtime
