// The process-wide asynchronous run time: a few worker threads that run its tasks, a blocking
// pool for work that waits (file reads, blocking database calls), both WorkerPools
// (worker_pool.hpp), an asio::io_context run by threads of its own as the reactor that serves
// their timers and descriptors, sleeps, and tasks spawned with a handle that can abort them.
//
// All are created on the first call of any function here and are never destroyed (a thread may
// still run one of their handlers while the process exits). At exit they are stopped in order
// (shutdown(), registered with std::atexit when they are made, so it runs before the destructors of
// the static objects of the libraries loaded earlier, Asio's and gRPC's among them, before
// OpenSSL's own clean-up, and in an interpreter after it has finalised). Every thread of the run
// time and of the blocking pool has a 64 MiB stack (see runtime.cpp for why).
//
// Fork: a child process made by fork() has none of the parent's threads. The first use of the
// run time in the child makes a new one there; the parent's is left untouched (not run, joined or
// destroyed: its locks may have been held by threads that do not exist in the child). Anything
// the parent made on its run time (tasks, timers, strands, executors taken before the fork) is
// dead in the child; process_epoch() lets its owners tell.
//
// Conventions for code running on the run time:
// - Asynchronous operations are asio::awaitable coroutines; they are lazy (nothing happens until
//   awaited) and report failures as values (std::expected, std::optional, bool), not exceptions.
// - Cancellation uses Asio cancellation slots. Once a task is cancelled (aborted), Asio makes the
//   task's next co_await throw asio::system_error(operation_aborted); that unwinds the task,
//   and spawn() swallows it. An operation that is pending when the cancellation arrives completes
//   at once with its "cancelled" value (sleep_for returns false, a watch wait returns nullopt).
// - A task runs on its own strand, so its code never runs on two threads at once, and its
//   cancellation is delivered only while it is suspended.
// - Two compiler traps: a coroutine lambda must take what it uses as parameters, not captures
//   (the lambda object dies before the coroutine runs); and a lambda that owns a value (a
//   shared_ptr, a string) captured by copy must not be a temporary inside a co_await expression,
//   such as the initiation passed to asio::async_initiate: g++ 12 destroys such a temporary twice.
//   Capture by reference there (the coroutine frame outlives the expression) or name it first.
//
// Thread safety: every function here may be called from any thread.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "runtime/completion.hpp"
#include "runtime/forced_unwind.hpp"
#include "runtime/worker_pool.hpp"

namespace velsar::runtime {

// The run time's io_context, started on first use: the reactor behind executor() and
// blocking_pool(). What is posted to it directly runs on its own threads, not on the workers.
asio::io_context& io_context();

// An executor of the run time's workers, which hands a job posted from outside to the worker that
// went idle last. Its timers and descriptors are served by io_context() and complete on the
// workers.
asio::any_io_executor executor();

// The executor of the blocking pool, started on first use: a WorkerPool (worker_pool.hpp) run by
// several threads of its own, which hands a job posted from outside to the thread that went idle
// last. Work posted here may block for as long as it likes without holding up the run time. Its
// timers are served by the run time's io_context and complete on the pool.
WorkerPool::Executor blocking_pool();

// Runs `fn()` on the blocking pool and resumes the awaiting coroutine on its own executor with
// `fn`'s result. The wait cannot be cut short: a cancellation that arrives meanwhile takes effect
// at the awaiting task's next suspension after `fn` has returned. An exception thrown by `fn` is
// rethrown in the awaiting coroutine. When `fn` ends its thread (pthread_exit), the thread goes
// and the awaiting coroutine is never resumed.
// REQUIRES: the result type is void or move-constructible.
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(F fn);

// Which process the current run time belongs to: 0 in the process that first used it, one more
// in each child made by fork (counted from the parent's value). An object that keeps the epoch
// at which it was made belongs to the parent when the values differ.
std::uint64_t process_epoch();

// Whether this process was forked (directly or through earlier generations) from a process
// whose gRPC was running at the fork (it had a channel or server open, or had not finished
// shutting gRPC down). gRPC's threads do not exist in such a child and its calls would never
// complete there, so nothing may open a channel. False in a process not made by fork and in a
// child forked from a process without gRPC running (which starts gRPC afresh).
bool grpc_inherited_through_fork();

// Stops the run time and then the blocking pool, and waits up to `limit` for all their threads
// to end. Handlers not run by then are never run; work running on the blocking pool finishes
// first (its completion is not run). Returns true when every thread has ended. Does nothing (and
// returns true) when this process has made no run time. After it, work handed to the run time is
// never run: it is meant for the end of the process only. Idempotent.
// REQUIRES: not called on a thread of the run time or of the blocking pool.
bool shutdown(std::chrono::nanoseconds limit = std::chrono::seconds(2));

// run_blocking for work that can end early: `fn` is called with a std::stop_token whose stop is
// requested when the awaiting coroutine is cancelled (its task aborted) while `fn` runs or
// waits for a pool thread. `fn` reads the token where it likes and returns what it returns for
// a stop; the wait still lasts until `fn` has returned, so the token, `fn` and what it refers to
// are never used after the await. An uncancelled call behaves as run_blocking.
template <class F>
asio::awaitable<std::invoke_result_t<F, std::stop_token>> run_blocking_stoppable(F fn);

// In place: when the awaiting coroutine is the first step of a task spawned with
// Placement::blocking_pool (from its start up to its first suspension), run_blocking and
// run_blocking_stoppable call `fn` at once on the task's own thread, which is a blocking-pool
// thread, instead of handing it to another one: no thread is woken and the coroutine carries on
// without suspending. The stop token `fn` gets is then the task's own, raised by
// TaskHandle::abort() at the call, from any thread, while `fn` runs. Elsewhere they hand `fn`
// over as described above.

// Sleeps for `duration` (a zero or negative duration still suspends once). Returns true when the
// time has passed, false when the wait was cancelled, which ends it at once.
asio::awaitable<bool> sleep_for(std::chrono::nanoseconds duration);

// Where spawn() runs a task.
enum class Placement : std::uint8_t {
  run_time,       // the run time's workers: tasks that wait on I/O, timers and other tasks
  blocking_pool,  // the blocking pool: a task whose first step runs blocking work in place
};

// A plain function run as a task (the second spawn below): it gets the stop token that the
// handle's abort() raises.
using StoppableJob = std::move_only_function<void(const std::stop_token&)>;

// The handle of a spawned task. Copies refer to the same task; dropping every handle leaves the
// task running (it is not joined or aborted). A default-constructed handle refers to no task: it
// counts as finished and abort() does nothing.
class TaskHandle {
 public:
  TaskHandle() = default;

  // Asks the task to stop: the cancellation is posted to the task's strand (or, asked before the
  // task has started, kept and posted right behind its start), so it reaches the task at its
  // current or next suspension, where the pending operation ends and Asio unwinds the task.
  // Work the task runs in place (see run_blocking), and a plain job, get their stop request at
  // once, here.
  // Callable from any thread, any number of times; does nothing once the task has finished.
  void abort() const;

  // Whether the task has run to its end (normally, by an exception, or by an abort).
  bool finished() const;

  // Waits until the task has finished. Returns false when this wait was cancelled first (the task
  // itself is not affected).
  asio::awaitable<bool> join() const;

  struct State;

 private:
  friend TaskHandle spawn(asio::awaitable<void> task, Placement where, WorkerPool::Job then);
  friend TaskHandle spawn(StoppableJob job, Placement where, WorkerPool::Job then);
  explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Starts `task` on a strand of its own, of the run time's workers or of the blocking pool, and
// returns its handle. Called from a thread outside that pool, the start is one post: the strand
// and the coroutine's frames are made on the pool's thread that runs the task. Called on one of
// the pool's threads, the task starts at once and runs up to its first suspension before spawn
// returns. An exception that escapes the task ends it and is dropped. A task placed on
// the blocking pool should spend its time in the work it runs in place (see run_blocking) rather
// than in waits: it holds a pool thread only while a step runs, but the pool is where blocking
// work queues.
//
// `then`, when given, runs once the task has finished (however it ended, and after its handle
// says so), as a plain job of its own on the thread that finished it, outside the task's strand
// and frames: the last thing the task's thread does for it. It is never run when the run time
// has been shut down first.
TaskHandle spawn(asio::awaitable<void> task, Placement where = Placement::run_time,
                 WorkerPool::Job then = nullptr);

// Runs `job` as a task of its own without the coroutine machinery: it is posted straight to the
// run time's workers or the blocking pool (as a post from outside: to the thread whose job
// announced its end, else to the idle thread that went idle last), with no strand, coroutine
// frame or cancellation slot, for work that is one plain function call. abort() raises the
// job's stop token at the call, from any thread, whether the job runs or waits for a thread; a
// job aborted before it starts still runs and finds its token raised. An exception that escapes
// `job` ends it and is dropped. The handle says finished once `job` has returned and what it
// owned is destroyed; then `then`, when given, runs right after on the same thread, as the last
// thing the task's thread does for it (as for the coroutine form). A thread ended inside `job`
// or `then` (pthread_exit) leaves the task unfinished.
TaskHandle spawn(StoppableJob job, Placement where, WorkerPool::Job then = nullptr);

// ---- implementation ----

namespace detail {

// The stop token of the task whose first step runs on this thread, when that task was placed on
// the blocking pool; nullptr anywhere else (see run_blocking).
const std::stop_token* in_place_stop();

// run_blocking's body; with a `stop` source, a cancellation of the awaiting coroutine requests
// its stop.
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_on_pool(F fn, const std::stop_source* stop) {
  using R = std::invoke_result_t<F>;
  // The coroutine frame holds `fn` and `result` until the completion resumes it, and the wait is
  // not cancellable, so the pool thread may use both by reference.
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
  // Asio rethrows a non-null exception_ptr of the completion in the awaiting coroutine.
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
      [&fn, &result, stop](auto handler) {
        // The cancellation handler holds the shared stop state alone, so it may outlive this
        // frame until the completion clears the slot (completion.hpp).
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (stop != nullptr && slot.is_connected()) {
          slot.assign([source = *stop](asio::cancellation_type) mutable { source.request_stop(); });
        }
        detail::Completion<std::exception_ptr> done(std::move(handler), executor());
        asio::post(blocking_pool(), [&fn, &result, done = std::move(done)]() mutable {
          std::exception_ptr failure;
          try {
            if constexpr (std::is_void_v<R>) {
              fn();
            } else {
              result.emplace(fn());
            }
          } catch (...) {
            // A pool thread being ended (pthread_exit) unwinds on; the awaiting coroutine is
            // never resumed.
            rethrow_if_forced_unwind();
            failure = std::current_exception();
          }
          done.post(std::move(failure));
        });
      },
      asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace detail

template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(F fn) {
  if (detail::in_place_stop() != nullptr) co_return fn();
  co_return co_await detail::run_on_pool(std::move(fn), nullptr);
}

template <class F>
asio::awaitable<std::invoke_result_t<F, std::stop_token>> run_blocking_stoppable(F fn) {
  if (const std::stop_token* in_place = detail::in_place_stop()) co_return fn(*in_place);
  std::stop_source stop;
  auto work = [&fn, token = stop.get_token()] { return fn(token); };
  co_return co_await detail::run_on_pool(std::move(work), &stop);
}

}  // namespace velsar::runtime
