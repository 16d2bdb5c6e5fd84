// BatchedTask: runs a task on the run time's blocking pool after it has been asked for, at most
// once per interval, however often it is asked for. Requests that arrive while the task waits or
// runs are served by that run or the next one, so the task's work is done in batches.
//
// The segment cache writes its index this way: every change asks for a write, and the index
// reaches the file at most once a second.
//
// Thread safety: request() and stop() may be called from any thread at once, also from inside
// the task (a request made while the task runs asks for one more run).
// Lifetime: stop() (or the destructor) waits for a run in progress; after it no run starts, so the
// task may refer to its owner, which stops the BatchedTask before it lets go of what the task uses.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace velsar::store {

class BatchedTask {
 public:
  // REQUIRES: `task` is callable and does not throw.
  BatchedTask(std::chrono::steady_clock::duration interval, std::function<void()> task);
  ~BatchedTask();
  BatchedTask(const BatchedTask&) = delete;
  BatchedTask& operator=(const BatchedTask&) = delete;

  // Asks for a run: unless one is already waiting, one starts on the blocking pool at the
  // interval's end after the previous run started (at once when that is past). Does nothing once
  // stopped.
  void request();

  // Cancels a waiting run and waits for a run in progress to finish; no run starts afterwards.
  // Idempotent. REQUIRES: not called from inside the task.
  void stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace velsar::store
