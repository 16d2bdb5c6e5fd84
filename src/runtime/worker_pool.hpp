// WorkerPool: a set of threads that run posted jobs, handing each job posted from outside straight
// to the thread that went idle last.
//
// Why not an asio::io_context: the idle threads of an io_context all wait on one condition
// variable, which wakes the thread that has waited longest. A stream of short jobs posted one at
// a time (one per await of an event loop) then visits every thread in turn, each with cold caches
// and often on a processor that has gone to sleep. Here each idle thread waits on a semaphore of
// its own, on a stack of idle threads: a post wakes the top one, the thread that finished the
// previous job, and the others stay asleep.
//
// Jobs are run by the threads that call run(), until stop(). Where a post goes:
// - from a thread running this pool, marked as a continuation (Asio's
//   execution::relationship.continuation): queued on that thread, run right after its current job,
//   waking nobody;
// - otherwise: handed to a thread whose job has announced its end (ending_job(), below), which
//   takes it as soon as that job returns; failing that, to the idle thread that went idle last;
//   when every thread is busy, queued for the first one to finish its job.
//
// ending_job() is for a job whose last act wakes the thread that posts the next job (a result
// handed to an event loop, whose next call posts again): that post then finds the thread that is
// about to be free, as it would find a plain thread that serves a queue, instead of waking a
// second one while the first goes back to sleep. One post per announcement goes there; a thread
// that finds continuations queued on itself when its job returns hands the job it was promised on
// to an idle thread rather than making it wait.
//
// Executor is an Asio executor of the pool (for strands, co_spawn, post, dispatch, and as an
// asio::any_io_executor). With blocking.possibly (its default, as for an io_context's executor)
// execute() on a thread running this pool calls the function at once; with blocking.never it
// always posts. The pool is not an Asio execution context: its executor answers the context given
// at construction, whose services (timers, strands) then serve the pool's work, with their
// completions coming back to the pool through the executor.
//
// Lifetime: the pool must outlive every copy of its executor and every thread inside run(); the
// run time never destroys its pool. Thread safety: every member may be called from any thread.
#pragma once

#include <asio/execution.hpp>
#include <asio/execution_context.hpp>

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

namespace velsar::runtime {

class WorkerPool {
 public:
  using Job = std::move_only_function<void()>;
  class Executor;

  // `services` is the context the executor answers (see above); it must outlive the pool.
  explicit WorkerPool(asio::execution_context& services) : services_(services) {}
  // REQUIRES: no thread is inside run(). Destroys the jobs never run.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  Executor executor() noexcept;

  // Runs jobs on the calling thread until stop(). An exception that escapes a job is dropped; a
  // thread ended inside a job (pthread_exit) goes, leaving the jobs queued on it unrun.
  // REQUIRES: the calling thread is not already running a pool.
  void run();

  // run() returns on each thread once its current job ends. Jobs not started by then are never
  // run, and are destroyed only with the pool (a job may own what must not be released at exit:
  // the run time never destroys its pools); later posts too. Idempotent.
  void stop();

  // Queues `job` (see above).
  void post(Job job, bool continuation);

  // Announces that the job running on the calling thread is about to return without waiting for
  // anything more: the next post from outside to this thread's pool is kept for this thread (see
  // above). Does nothing on a thread that runs no pool.
  static void ending_job();

  // Whether the calling thread is inside run() of this pool.
  bool running_in_this_thread() const noexcept;

  // How many threads wait for a job now. For tests.
  std::size_t idle_threads() const;

  asio::execution_context& services() const noexcept { return services_; }

 private:
  struct Worker;

  Job take_promised(Worker& self);

  asio::execution_context& services_;
  mutable std::mutex mu_;
  std::deque<Job> queue_;       // guarded by mu_: jobs no idle thread could take
  std::vector<Worker*> idle_;   // guarded by mu_: the idle threads, the last to go idle on top
  std::vector<Worker*> ending_;  // guarded by mu_: threads whose job announced its end
  std::vector<Worker*> workers_;  // guarded by mu_: every thread that entered run(); owned
  std::atomic<bool> stopped_{false};  // written under mu_
};

class WorkerPool::Executor {
 public:
  explicit Executor(WorkerPool& pool) noexcept : pool_(&pool) {}

  template <class F>
  void execute(F&& f) const {
    if (!never_ && pool_->running_in_this_thread()) {
      std::decay_t<F> local(std::forward<F>(f));
      std::move(local)();
      return;
    }
    pool_->post(Job(std::forward<F>(f)), continuation_);
  }

  asio::execution_context& query(asio::execution::context_t) const noexcept {
    return pool_->services();
  }
  asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
    return never_ ? asio::execution::blocking_t(asio::execution::blocking.never)
                  : asio::execution::blocking_t(asio::execution::blocking.possibly);
  }
  asio::execution::relationship_t query(asio::execution::relationship_t) const noexcept {
    namespace ex = asio::execution;
    return continuation_ ? ex::relationship_t(ex::relationship.continuation)
                         : ex::relationship_t(ex::relationship.fork);
  }

  Executor require(asio::execution::blocking_t::never_t) const noexcept {
    return with(true, continuation_);
  }
  Executor require(asio::execution::blocking_t::possibly_t) const noexcept {
    return with(false, continuation_);
  }
  Executor require(asio::execution::relationship_t::fork_t) const noexcept {
    return with(never_, false);
  }
  Executor require(asio::execution::relationship_t::continuation_t) const noexcept {
    return with(never_, true);
  }

  WorkerPool& pool() const noexcept { return *pool_; }

  friend bool operator==(const Executor& a, const Executor& b) noexcept {
    return a.pool_ == b.pool_ && a.never_ == b.never_ && a.continuation_ == b.continuation_;
  }
  friend bool operator!=(const Executor& a, const Executor& b) noexcept { return !(a == b); }

 private:
  Executor with(bool never, bool continuation) const noexcept {
    Executor e(*pool_);
    e.never_ = never;
    e.continuation_ = continuation;
    return e;
  }

  WorkerPool* pool_;
  bool never_ = false;
  bool continuation_ = false;
};

inline WorkerPool::Executor WorkerPool::executor() noexcept { return Executor(*this); }

}  // namespace velsar::runtime
