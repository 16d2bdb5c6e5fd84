#include "runtime/runtime.hpp"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/execution/relationship.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/require.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <grpc/grpc.h>
#include <openssl/crypto.h>

#include "runtime/forced_unwind.hpp"
#include "runtime/waiter_list.hpp"

namespace velsar::runtime {

namespace {

// Queries, rules and pulls recurse on the thread that runs them, and both the run time's workers
// and the blocking pool may run them. Their stack guards measure the headroom of the thread's own
// stack and refuse one more level with an error of their own when it runs short, so the stack
// size decides how deep a rule or pull may go before that error; 64 MiB lets the nesting bounds
// be reached with room to spare, also in sanitizer builds with their larger frames. The memory is
// only reserved: pages are committed as the stack grows into them.
constexpr std::size_t kWorkerStackBytes = 64u << 20;

// The threads of one run time, joined by shutdown(). Joinable rather than detached: the join is
// what orders a thread's end before its stack and thread-local storage are reused, and what lets
// shutdown() wait for it.
struct Threads {
  std::mutex mu;
  std::vector<pthread_t> started;  // guarded by `mu`
};

struct ThreadStart {
  std::function<void()> body;
};

void* thread_main(void* p) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(p));
  start->body();
  return nullptr;
}

// Starts a joinable thread with a big stack, falling back to the default stack size when that
// much cannot be reserved. Returns whether a thread was started.
bool start_thread(const char* name, Threads& threads, std::function<void()> body) {
  for (bool big : {true, false}) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    if (big) pthread_attr_setstacksize(&attr, kWorkerStackBytes);
    auto* start = new ThreadStart{body};
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, &thread_main, start);
    pthread_attr_destroy(&attr);
    if (rc == 0) {
      pthread_setname_np(thread, name);
      std::lock_guard lock(threads.mu);
      threads.started.push_back(thread);
      return true;
    }
    delete start;
  }
  return false;
}

// Starts `count` threads running `body`; the process cannot work without at least one.
void start_threads(const char* name, Threads& threads, unsigned count,
                   const std::function<void()>& body) {
  unsigned started = 0;
  for (unsigned i = 0; i < count; ++i) started += start_thread(name, threads, body) ? 1 : 0;
  if (started == 0) {
    std::fprintf(stderr, "velsar: cannot start any %s thread\n", name);
    std::abort();
  }
}

// Runs `context` until it is stopped. A handler that throws would end run(); the thread carries
// on with the next handler. A thread being ended (pthread_exit, which the interpreter uses on
// threads that wait for it during its shutdown, unwinds with abi::__forced_unwind) is let go:
// swallowing that unwind aborts the process.
void run_until_stopped(asio::io_context& context) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (...) {
      rethrow_if_forced_unwind();
    }
  }
}

unsigned hardware_threads() { return std::max(1u, std::thread::hardware_concurrency()); }

struct Runtime {
  Runtime() : work(asio::make_work_guard(io)), tasks(io), pool(io) {
    const unsigned workers = std::clamp(hardware_threads(), 2u, 4u);
    start_threads("velsar-io", threads, workers, [this] { run_until_stopped(io); });
    start_threads("velsar-rt", threads, workers, [this] { tasks.run(); });
    start_threads("velsar-blocking", threads, std::max(4u, hardware_threads()),
                  [this] { pool.run(); });
  }

  // The reactor: it serves the timers and descriptors of both pools, whose completions it hands
  // to the pool they belong to, and runs what is posted to io_context() itself. Its idle threads
  // are woken the io_context's way (the longest-waiting first, often one more to go on polling),
  // which is why the work itself runs on the pools.
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  // The run time's workers and the blocking pool, run by threads we start, so that they get our
  // stack size.
  WorkerPool tasks;
  WorkerPool pool;
  Threads threads;
};

// The current process's run time: made on first use, replaced by nothing after fork (the child
// makes its own on first use) and never destroyed, since a thread may still run a handler of it
// while the process exits. `g_make` serialises the making; both are re-made in a fork child,
// where no other thread exists yet.
std::atomic<Runtime*> g_runtime{nullptr};
std::mutex g_make;
std::atomic<std::uint64_t> g_epoch{0};

// gRPC keeps process-wide state (its executor, timer and polling threads, its pollers) that it
// starts on first use and stops when the last channel or server goes. A child forked while that
// state is running inherits it without its threads, and gRPC then never completes a call there.
// Whether it was running is read just before each fork (a parent with no channel left has shut it
// down and a child starts it afresh) and stays set in all later generations.
bool g_grpc_running_at_fork = false;
std::atomic<bool> g_grpc_inherited{false};

void before_fork() { g_grpc_running_at_fork = grpc_is_initialized() != 0; }

void shutdown_at_exit() { shutdown(); }

// Runs in the child of fork, on its only thread. The parent's run time is left as it was: its
// threads do not exist here, and its locks may have been held by them at the fork, so nothing
// of it is touched, joined or destroyed.
void after_fork_in_child() {
  if (g_grpc_running_at_fork) g_grpc_inherited.store(true, std::memory_order_relaxed);
  g_runtime.store(nullptr, std::memory_order_relaxed);
  new (&g_make) std::mutex();
  g_epoch.fetch_add(1, std::memory_order_relaxed);
}

Runtime& instance() {
  if (Runtime* rt = g_runtime.load(std::memory_order_acquire)) return *rt;
  std::lock_guard lock(g_make);
  if (Runtime* rt = g_runtime.load(std::memory_order_relaxed)) return *rt;
  static const bool registered = [] {
    pthread_atfork(&before_fork, nullptr, &after_fork_in_child);
    // OpenSSL frees its global state at exit, and a thread's own state (its error queue) when the
    // thread ends, but only while the global state is still there. Our threads use it (TLS
    // channels, trust roots), so they must end first: initialising OpenSSL here registers its
    // exit handler before ours, and exit handlers run in reverse order. (A call without options
    // returns at once, registering nothing; error strings are what OpenSSL loads on first use.)
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    std::atexit(&shutdown_at_exit);
    return true;
  }();
  (void)registered;
  auto* rt = new Runtime();
  g_runtime.store(rt, std::memory_order_release);
  return *rt;
}

}  // namespace

asio::io_context& io_context() { return instance().io; }

asio::any_io_executor executor() { return instance().tasks.executor(); }

WorkerPool::Executor blocking_pool() { return instance().pool.executor(); }

std::uint64_t process_epoch() { return g_epoch.load(std::memory_order_relaxed); }

bool grpc_inherited_through_fork() { return g_grpc_inherited.load(std::memory_order_relaxed); }

bool shutdown(std::chrono::nanoseconds limit) {
  Runtime* rt = nullptr;
  std::vector<pthread_t> threads;
  {
    std::lock_guard making(g_make);
    rt = g_runtime.load(std::memory_order_relaxed);
    if (!rt) return true;
    // The run time stops first, then the blocking pool: a blocking call still running finishes
    // and posts its completion to the stopped run time, where it is never run.
    rt->work.reset();
    rt->io.stop();
    rt->tasks.stop();
    rt->pool.stop();
    std::lock_guard lock(rt->threads.mu);
    threads.swap(rt->threads.started);  // each thread is joined (or given up) once
  }
  timespec until{};
  clock_gettime(CLOCK_REALTIME, &until);
  const auto end = std::chrono::seconds(until.tv_sec) + std::chrono::nanoseconds(until.tv_nsec) +
                   std::min<std::chrono::nanoseconds>(limit, std::chrono::hours(24));
  until.tv_sec = static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(end).count());
  until.tv_nsec = static_cast<long>((end - std::chrono::seconds(until.tv_sec)).count());
  bool all = true;
  for (pthread_t thread : threads) {
    if (pthread_timedjoin_np(thread, nullptr, &until) != 0) {
      pthread_detach(thread);  // still busy (a blocking call): left to end with the process
      all = false;
    }
  }
  return all;
}

asio::awaitable<bool> sleep_for(std::chrono::nanoseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Asio saturates an expiry beyond the clock's range.
  timer.expires_after(duration);
  auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  co_return !ec;
}

struct TaskHandle::State {
  State(bool coroutine, bool stoppable)
      : coroutine(coroutine),
        stop(stoppable ? std::stop_source() : std::stop_source(std::nostopstate)) {}
  const bool coroutine;  // a coroutine task, rather than a plain job
  // The coroutine task's strand, of the run time or of the blocking pool, made by the thread that
  // starts the task and published (under `mu`) once the task's cancellation is bound, after its
  // first step. None for a plain job.
  asio::any_io_executor strand;
  bool abort_asked = false;  // guarded by `mu`: an abort asked before the strand was published
  // Raised by abort() at the call; read by the work a task on the blocking pool runs in place,
  // and by a plain job. No state (nothing to raise) for a coroutine task of the run time.
  std::stop_source stop;
  const std::stop_token stop_token = stop.get_token();
  // Emitted only on the strand, and only before `finished` is set there.
  asio::cancellation_signal signal;
  std::atomic<bool> finished{false};
  std::mutex mu;
  detail::WaiterList<bool> waiters;  // the pending joins; guarded by `mu`
  // spawn()'s `then` and the pool it runs on; taken on the strand by finish(). For a plain job,
  // taken by the job itself, which runs it.
  WorkerPool::Job then;
  WorkerPool* then_pool = nullptr;
  // A plain job, until it has run.
  StoppableJob job;
  // A coroutine task, until it is started.
  asio::awaitable<void> task;
};

namespace {

// Posts the cancellation to the task's strand, where it reaches the task at its current or next
// suspension.
void cancel_on_strand(const std::shared_ptr<TaskHandle::State>& state) {
  asio::post(state->strand, [state] {
    if (!state->finished.load(std::memory_order_relaxed)) {
      state->signal.emit(asio::cancellation_type::terminal);
    }
  });
}

}  // namespace

void TaskHandle::abort() const {
  if (!state_ || state_->finished.load(std::memory_order_acquire)) return;
  if (state_->stop.stop_possible()) state_->stop.request_stop();
  if (!state_->coroutine) return;  // a plain job: its stop token is all it reads
  {
    std::lock_guard lock(state_->mu);
    if (!state_->strand) {
      state_->abort_asked = true;  // cancelled by the thread that starts it
      return;
    }
  }
  cancel_on_strand(state_);
}

bool TaskHandle::finished() const {
  return !state_ || state_->finished.load(std::memory_order_acquire);
}

asio::awaitable<bool> TaskHandle::join() const {
  if (finished()) co_return true;
  const std::shared_ptr<State>& state = state_;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      [&state](auto handler) {
        detail::wait_or_queue(
            state, std::move(handler),
            [&]() -> std::optional<bool> {
              if (state->finished.load(std::memory_order_relaxed)) return true;
              return std::nullopt;
            });
      },
      asio::use_awaitable);
}

namespace {

// Marks the task finished, wakes its joiners and queues its `then`. Runs on the task's strand,
// once. `then` is queued on this thread as a continuation: behind what the thread has queued
// already (the strand's own wind-down), waking no other thread.
void finish(TaskHandle::State& state) {
  std::vector<detail::Completion<bool>> joiners;
  {
    std::lock_guard lock(state.mu);
    state.finished.store(true, std::memory_order_release);
    joiners = state.waiters.take_all();
  }
  for (auto& j : joiners) j.post(true);
  if (state.then) state.then_pool->post(std::move(state.then), true);
}

}  // namespace

namespace detail {

namespace {
// See in_place_stop(): set while a task placed on the blocking pool takes its first step.
thread_local const std::stop_token* t_in_place_stop = nullptr;
}  // namespace

const std::stop_token* in_place_stop() { return t_in_place_stop; }

}  // namespace detail

namespace {

// Starts a coroutine task on the thread that runs it, a thread of its pool.
void start_task(const std::shared_ptr<TaskHandle::State>& state, WorkerPool& pool) {
  // The strand's posts are continuations: one made on a worker (the completion handler queued
  // behind the task's last step, the strand handing itself on to its next handler, a waker run
  // on a worker) goes to that worker's own queue and runs there after its current handler, rather
  // than waking an idle worker for a step that cannot run in parallel anyway. A post from any
  // other thread still wakes a worker.
  auto strand =
      asio::any_io_executor(asio::make_strand(
          asio::require(pool.executor(), asio::execution::relationship.continuation)));
  // Handed to the strand as co_spawn itself would (dispatch: inline here, a thread of the task's
  // pool), so the task's first step follows at once in this handler. The completion handler runs
  // on the strand (it has no executor of its own), after the task's last step, so `finished` is
  // set on the strand and a later abort finds it. Asio runs the task's first step within
  // co_spawn, up to its first suspension: the step in which a task on the blocking pool runs its
  // blocking work in place (run_blocking).
  asio::dispatch(strand, [state, strand]() mutable {
    struct InPlace {
      const std::stop_token* saved = detail::t_in_place_stop;
      ~InPlace() { detail::t_in_place_stop = saved; }
    } in_place;
    detail::t_in_place_stop = state->stop.stop_possible() ? &state->stop_token : nullptr;
    try {
      asio::co_spawn(strand, std::move(state->task),
                     asio::bind_cancellation_slot(state->signal.slot(),
                                                  [state](std::exception_ptr) { finish(*state); }));
    } catch (const std::bad_alloc&) {
      finish(*state);  // the task never started
    }
  });
  // Only now, with the task's cancellation bound to its signal, may an abort post to the strand:
  // an emit that reached the strand ahead of co_spawn would find nothing to cancel and be lost.
  // An abort asked until here was kept, and reaches the task behind its start, as one asked
  // just after it would.
  bool abort_asked = false;
  {
    std::lock_guard lock(state->mu);
    state->strand = strand;
    abort_asked = state->abort_asked;
  }
  if (abort_asked) cancel_on_strand(state);
}

}  // namespace

TaskHandle spawn(asio::awaitable<void> task, Placement where, WorkerPool::Job then) {
  Runtime& rt = instance();
  WorkerPool& pool = where == Placement::blocking_pool ? rt.pool : rt.tasks;
  auto state = std::make_shared<TaskHandle::State>(true, where == Placement::blocking_pool);
  state->task = std::move(task);
  if (then) {
    state->then = std::move(then);
    state->then_pool = &pool;
  }
  // The caller only hands the start to a thread of the task's pool, which makes the task's strand
  // and the coroutine machinery (its frames, the cancellation handler) there: a call from outside
  // the pool (an event loop's thread) does one post and no more. On a thread of the pool it
  // starts at once.
  if (pool.running_in_this_thread()) {
    start_task(state, pool);
  } else {
    pool.post([state, &pool] { start_task(state, pool); }, false);
  }
  return TaskHandle(std::move(state));
}

TaskHandle spawn(StoppableJob job, Placement where, WorkerPool::Job then) {
  Runtime& rt = instance();
  WorkerPool& pool = where == Placement::blocking_pool ? rt.pool : rt.tasks;
  auto state = std::make_shared<TaskHandle::State>(false, true);
  // The job and `then` wait in the state, so the job posted holds the state alone and needs no
  // allocation of its own. `then` runs in the same job, after `finish`, so nothing is posted or
  // woken for it; `job` is destroyed before either, so what it owns is gone once the handle says
  // finished.
  state->job = std::move(job);
  state->then = std::move(then);
  pool.post(
      [state] {
        try {
          state->job(state->stop_token);
        } catch (...) {
          rethrow_if_forced_unwind();  // the thread is being ended: let it go
        }
        state->job = nullptr;
        WorkerPool::Job then = std::move(state->then);
        state->then = nullptr;
        finish(*state);
        if (then) then();
      },
      false);
  return TaskHandle(std::move(state));
}

}  // namespace velsar::runtime
