// WaiterList<Result>: the queue of suspended waits of a synchronisation primitive (a watch, a
// lock), each held as a Completion<Result>, in arrival order. Removing one, for a cancelled wait,
// takes constant time.
//
// Thread safety: none of its own. Every member must be called with the owning primitive's mutex
// held; completions taken out are posted after that mutex is released.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <utility>
#include <vector>

#include "runtime/completion.hpp"

namespace velsar::runtime::detail {

template <class Result>
class WaiterList {
  struct Node {
    Completion<Result> done;
    typename std::list<std::shared_ptr<Node>>::iterator position;
    bool linked = false;
  };

 public:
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

}  // namespace velsar::runtime::detail
