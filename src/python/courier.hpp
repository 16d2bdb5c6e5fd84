// The courier: one thread of our own that runs work needing the interpreter lock for callers that
// must not take it themselves (log events, emitted from any thread, possibly under a lock; Python
// references that an aborted work drops on a run-time worker inside a coroutine).
//
// While the interpreter finalises, a thread that waits for the interpreter lock is ended by the
// interpreter (pthread_exit). The courier's thread runs no handler that catches, and holds what
// its current job owns in memory that is simply left behind if it is ended. Its jobs never own
// Python references in locals that outlive a call into Python.
//
// Started on the first post, never at import; never stopped. A child process made by fork starts
// a courier of its own on its first post; jobs the parent had not run are never run there. Jobs run in the order posted, each
// with the interpreter lock held; once the interpreter is finalising, jobs are dropped without
// being run or destroyed (their Python references are left to the dying interpreter).
// Thread safety: post may be called from any thread, with or without the interpreter lock.
#pragma once

#include <functional>

namespace velsar::python {

using CourierJob = std::move_only_function<void()>;

// Starts the courier's thread unless it runs already. Returns false when it cannot be started.
bool courier_start();

// REQUIRES: courier_start() returned true.
void courier_post(CourierJob job);

}  // namespace velsar::python
