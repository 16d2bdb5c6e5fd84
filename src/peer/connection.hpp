// Connection: a connected local peer: its shared state and the handle of its subscription task.
//
// Dropping a Connection aborts the task without joining it; the abort takes effect at the
// task's next wait (never while it holds a lock), after which the task releases its reference
// to Inner. Database values taken with db() stay valid after the drop.
//
// Thread safety: db() may be called from any thread; destruction must not race with other use.
#pragma once

#include <memory>

#include "db/db.hpp"
#include "peer/inner.hpp"
#include "runtime/runtime.hpp"

namespace velsar::peer {

class Connection {
 public:
  // REQUIRES: inner holds a PeerState; `task` runs the subscription loop over `inner`.
  Connection(std::shared_ptr<Inner> inner, runtime::TaskHandle task)
      : inner_(std::move(inner)), task_(std::move(task)) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A copy of the current database value, taken under the state lock. Cannot fail.
  db::Db db() const;

  const std::shared_ptr<Inner>& inner() const { return inner_; }

 private:
  std::shared_ptr<Inner> inner_;
  runtime::TaskHandle task_;
};

}  // namespace velsar::peer
