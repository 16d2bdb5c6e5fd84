// WaiterList<Result>: the queue of suspended waits of a synchronisation primitive (a watch, a
// lock, a task's joiners), each held as a Completion<Result>, in arrival order. Removing one, for a
// cancelled wait, takes constant time.
//
// wait_or_queue: the one way such a primitive starts a wait (see below).
//
// Thread safety: none of its own. Every member must be called with the owning primitive's mutex
// held; completions taken out are posted after that mutex is released.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/cancellation_type.hpp>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/completion.hpp"
#include "runtime/runtime.hpp"

namespace velsar::runtime::detail {

template <class Result>
class WaiterList {
  struct Node {
    Completion<Result> done;
    typename std::list<std::shared_ptr<Node>>::iterator position;
    bool linked = false;
  };

 public:
  using ResultType = Result;

  // Identifies a queued wait for `remove`; it does not keep the wait alive.
  using Ticket = std::weak_ptr<Node>;

  Ticket push(Completion<Result> done) {
    auto node = std::make_shared<Node>();
    node->done = std::move(done);
    nodes_.push_back(node);
    node->position = std::prev(nodes_.end());
    node->linked = true;
    return node;
  }

  // Takes the wait out of the list; returns an empty Completion when it is no longer there.
  Completion<Result> remove(const Ticket& ticket) {
    std::shared_ptr<Node> node = ticket.lock();
    if (!node || !node->linked) return {};
    node->linked = false;
    nodes_.erase(node->position);
    return std::move(node->done);
  }

  // Takes out the oldest wait. REQUIRES: not empty.
  Completion<Result> pop_front() {
    std::shared_ptr<Node> node = std::move(nodes_.front());
    nodes_.pop_front();
    node->linked = false;
    return std::move(node->done);
  }

  // Takes out every wait, oldest first.
  std::vector<Completion<Result>> take_all() {
    std::vector<Completion<Result>> all;
    all.reserve(nodes_.size());
    for (auto& node : nodes_) {
      node->linked = false;
      all.push_back(std::move(node->done));
    }
    nodes_.clear();
    return all;
  }

  bool empty() const { return nodes_.empty(); }
  std::size_t size() const { return nodes_.size(); }

 private:
  std::list<std::shared_ptr<Node>> nodes_;
};

// Starts a wait on the primitive whose shared state is `owner` (with members `std::mutex mu` and a
// WaiterList `waiters`). Under `owner->mu`, `ready()` decides: a result completes the wait at once,
// nullopt queues it. A queued wait whose Asio cancellation slot fires leaves the queue and
// completes with a value-initialised result (nullopt, false); one already taken out by a waker is
// left to that waker.
// REQUIRES: called from the initiation of an asynchronous operation, on the waiter's executor,
// which is where the waiter's cancellation is delivered too.
template <class Owner, class Handler, class Ready>
void wait_or_queue(const std::shared_ptr<Owner>& owner, Handler handler, Ready ready) {
  using Result = typename decltype(Owner::waiters)::ResultType;
  auto slot = asio::get_associated_cancellation_slot(handler);
  Completion<Result> done(std::move(handler), executor());
  typename decltype(Owner::waiters)::Ticket ticket;
  {
    std::unique_lock lock(owner->mu);
    std::optional<Result> now = ready();
    if (now) {
      lock.unlock();
      done.post(std::move(*now));
      return;
    }
    ticket = owner->waiters.push(std::move(done));
  }
  // Installed after the wait is queued: no cancellation can arrive in between (see REQUIRES).
  if (slot.is_connected()) {
    slot.assign([owner, ticket](asio::cancellation_type) {
      Completion<Result> removed;
      {
        std::lock_guard lock(owner->mu);
        removed = owner->waiters.remove(ticket);
      }
      if (removed) removed.post(Result{});
    });
  }
}

}  // namespace velsar::runtime::detail
