// The asyncio bridge: runs work on the process-wide run time and hands its result to an asyncio
// future of the loop that called.
//
// At the call (interpreter lock held, on the caller's thread): the running loop
// (asyncio.get_running_loop(), kept per thread by running_loop.hpp; its RuntimeError is raised at
// once when none runs), the current context (contextvars.copy_context()) and a future of that
// loop (loop.create_future()) are taken; the work is spawned on the run time; cancelling the
// future aborts the work at its next suspension (a read waiting on the blocking pool, running in
// place there, or run there as a plain function, gets its stop signal at once), and a result it
// still returns is dropped without building anything. When the work finishes, the thread that
// finished it (a run-time worker, or a blocking-pool thread for work placed there), as the last
// thing it does for the task, takes the interpreter lock (unless the interpreter is finalising),
// builds the Python result with the Deliver, and posts it to the loop with
// loop.call_soon_threadsafe in the captured context; a loop closed meanwhile drops it.
// So a call wakes one thread to do its work and the loop's thread to take its result; the loop's
// next call, made while that thread is still finishing, is kept for that thread rather than
// waking another (WorkerPool::ending_job).
//
// A worker takes the interpreter lock only for that, from a plain job of the run time (never
// inside a coroutine or a work's own call), and holds what it delivers by plain pointers, so a
// worker that the interpreter ends while it waits for the lock during finalisation leaves the
// result behind unreleased. References dropped by an aborted work go to the courier (courier.hpp). Nobody
// touches a Python object once the interpreter is finalising.
#pragma once

#include <Python.h>

#include <asio/awaitable.hpp>

#include <functional>
#include <stop_token>

#include "python/py_ref.hpp"
#include "runtime/runtime.hpp"

namespace velsar::python {

// Builds the work's Python result, called on the worker thread with the interpreter lock held:
// a new reference, or a null PyRef with the exception to deliver set. It holds no Python
// reference: it is destroyed without the lock, after the result has been handed to the loop (or
// when the work is aborted), so what it holds is freed off the interpreter lock.
using Deliver = std::move_only_function<PyRef()>;

// REQUIRES: the interpreter lock is held. Returns a new reference to the future, or nullptr with
// the exception set (no running loop, or a failure of the loop's calls); no work is started then.
// `where` places the work (runtime::spawn): work that mostly runs blocking work (a read of a local
// database) goes to the blocking pool, whose thread then runs it in place and delivers its
// result itself, so the call wakes one thread there and the loop's thread on the way back.
PyObject* spawn_awaitable(asio::awaitable<Deliver> work,
                          runtime::Placement where = runtime::Placement::run_time);

// Work that is one plain function call (a read of a local database): it runs on a thread of the
// pool `where` names with the stop token that a cancellation of the future raises, and returns
// the Deliver of its result. Called at most once, never once the future is cancelled before it
// starts; destroyed before the result is built.
using DirectWork = std::move_only_function<Deliver(const std::stop_token&)>;

// As above, for work that is a plain function: it is posted straight to the pool's thread that
// runs it (runtime::spawn of a plain job: no strand, coroutine or cancellation slot), which then
// delivers its result itself. Cancelling the future raises the work's stop token at once. An
// exception that escapes the work is delivered as SystemError.
PyObject* spawn_awaitable(DirectWork work, runtime::Placement where);

// Whether the interpreter is finalising; a worker must not take the interpreter lock then.
bool interpreter_finalizing();

}  // namespace velsar::python
