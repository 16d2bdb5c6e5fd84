// The asyncio bridge: runs work on the process-wide run time and hands its result to an asyncio
// future of the loop that called.
//
// At the call (interpreter lock held, on the caller's thread): the running loop
// (asyncio.get_running_loop(), kept per thread by running_loop.hpp; its RuntimeError is raised at
// once when none runs), the current context (contextvars.copy_context()) and a future of that
// loop (loop.create_future()) are taken; the work is spawned on the run time; cancelling the
// future aborts the work at its next suspension (a read waiting on the blocking pool, running in
// place there, or run there as a plain function, gets its stop signal at once), and a result it
// still returns is dropped without building anything.
//
// The way back: the thread that finished the work (a run-time worker, or a blocking-pool thread
// for work placed there), as the last thing it does for the task, leaves the work's Deliver in
// the loop's mailbox, an eventfd that the loop watches (loop.add_reader, set up by the loop's
// first call), and writes the eventfd when the mailbox was empty. The loop's thread then builds
// each result with its Deliver and resolves its future in the captured context, in the order the
// results arrived. No worker takes the interpreter lock for a result, so none waits for the lock
// that the loop holds until it sleeps, and no Python object is touched off the loop's thread;
// a loop closed meanwhile never reads its mailbox, whose results a later call drops.
// So a call wakes one thread to do its work and, at most, the loop's thread to take its result;
// the loop's next call, made while that thread is still finishing, is kept for that thread
// rather than waking another (WorkerPool::ending_job). References dropped by an aborted work go
// to the courier (courier.hpp).
#pragma once

#include <Python.h>

#include <asio/awaitable.hpp>

#include <functional>
#include <stop_token>

#include "python/py_ref.hpp"
#include "runtime/runtime.hpp"

namespace velsar::python {

// Builds the work's Python result, called on the loop's thread with the interpreter lock held:
// a new reference, or a null PyRef with the exception to deliver set. It holds no Python
// reference, so a work that is aborted, or whose loop has closed, destroys it on any thread.
using Deliver = std::move_only_function<PyRef()>;

// REQUIRES: the interpreter lock is held. Returns a new reference to the future, or nullptr with
// the exception set (no running loop, or a failure of the loop's calls, add_reader among them on
// a loop's first call); no work is started then.
// `where` places the work (runtime::spawn): work that mostly runs blocking work (a read of a local
// database) goes to the blocking pool, whose thread then runs it in place and hands its result
// to the loop itself, so the call wakes one thread there and the loop's thread on the way back.
PyObject* spawn_awaitable(asio::awaitable<Deliver> work,
                          runtime::Placement where = runtime::Placement::run_time);

// Work that is one plain function call (a read of a local database): it runs on a thread of the
// pool `where` names with the stop token that a cancellation of the future raises, and returns
// the Deliver of its result. Called at most once, never once the future is cancelled before it
// starts; destroyed before the result is built.
using DirectWork = std::move_only_function<Deliver(const std::stop_token&)>;

// As above, for work that is a plain function: it is posted straight to the pool's thread that
// runs it (runtime::spawn of a plain job: no strand, coroutine or cancellation slot), which then
// hands its result to the loop itself. Cancelling the future raises the work's stop token at
// once. An exception that escapes the work is delivered as SystemError.
PyObject* spawn_awaitable(DirectWork work, runtime::Placement where);

// Called by a Deliver while it builds its result (on the loop's thread, with the interpreter
// lock held): the Deliver, with what it holds (the C++ value the result was built from), is then
// destroyed by a callback of the loop (loop.call_soon) rather than right after the future is
// resolved. The task awaiting the future was woken first, so it resumes first, and the
// destruction runs once the task has given the loop back: in a sequence of awaits, while the next
// call's work runs on another thread. Meant for a large value, whose destruction costs far more
// than the callback; nothing a caller sees changes (the value holds no Python object). When the
// callback cannot be scheduled, the Deliver is destroyed at once as usual. Does nothing called
// anywhere else.
void destroy_after_resume();

// Called by a Deliver while it builds its result (on the loop's thread, with the interpreter
// lock held): the Deliver, with the C++ value it holds, is then handed to the loop's next call
// (a few at a time; beyond that it is destroyed at once as usual) and destroyed by the thread
// that runs that call's work, once it has handed that call's result to the loop (so while the
// loop builds it). The value was made on such a thread: its memory goes back to a thread that
// makes values, without the loop's thread freeing it into the heap that thread allocates from
// meanwhile. Meant for a value of moderate size: it stays alive until the loop's next call ends
// its work, or until a later call finds the loop closed; nothing a caller sees changes. Does
// nothing called anywhere else.
void destroy_on_worker();

// Whether the interpreter is finalising; a thread of ours must not take the interpreter lock then.
bool interpreter_finalizing();

}  // namespace velsar::python
