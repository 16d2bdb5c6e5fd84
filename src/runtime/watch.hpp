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
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/completion.hpp"
#include "runtime/runtime.hpp"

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
    std::list<std::shared_ptr<Waiter>> woken;
    std::optional<Snapshot> now;
    {
      std::lock_guard lock(state_->mu);
      state_->value = std::move(value);
      ++state_->version;
      now.emplace(Snapshot{state_->value, state_->version});
      woken.swap(state_->waiters);
      for (auto& w : woken) w->linked = false;
    }
    for (auto& w : woken) w->done.post(now);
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
  struct Waiter {
    detail::Completion<std::optional<Snapshot>> done;
    typename std::list<std::shared_ptr<Waiter>>::iterator position;
    bool linked = false;  // guarded by State::mu
  };

  struct State {
    explicit State(T v) : value(std::move(v)) {}
    std::mutex mu;
    T value;
    std::uint64_t version = 0;
    std::list<std::shared_ptr<Waiter>> waiters;
  };

  // Removes `waiter` from the list if it is still there and completes it with nullopt.
  static void cancel(const std::shared_ptr<State>& state, const std::weak_ptr<Waiter>& weak) {
    std::shared_ptr<Waiter> waiter = weak.lock();
    if (!waiter) return;
    {
      std::lock_guard lock(state->mu);
      if (!waiter->linked) return;
      waiter->linked = false;
      state->waiters.erase(waiter->position);
    }
    waiter->done.post(std::nullopt);
  }

  template <class Handler>
  static void wait(const std::shared_ptr<State>& state, std::uint64_t seen, Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    detail::Completion<std::optional<Snapshot>> done(std::move(handler), executor());
    std::weak_ptr<Waiter> weak;
    {
      std::unique_lock lock(state->mu);
      if (state->version != seen) {
        Snapshot now{state->value, state->version};
        lock.unlock();
        done.post(std::optional<Snapshot>(std::move(now)));
        return;
      }
      auto waiter = std::make_shared<Waiter>();
      waiter->done = std::move(done);
      state->waiters.push_back(waiter);
      waiter->position = std::prev(state->waiters.end());
      waiter->linked = true;
      weak = waiter;
    }
    // Installed after the waiter is listed: the initiation runs on the waiter's executor, where
    // the cancellation is also delivered, so none can arrive in between. A send that wakes the
    // waiter meanwhile leaves it unlinked, and this handler then finds nothing to do.
    if (slot.is_connected()) {
      slot.assign([state, weak](asio::cancellation_type) { cancel(state, weak); });
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace velsar::runtime
