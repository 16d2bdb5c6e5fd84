#include "runtime/runtime.hpp"

#include <cxxabi.h>
#include <pthread.h>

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
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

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

struct ThreadStart {
  std::function<void()> body;
};

void* thread_main(void* p) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(p));
  start->body();
  return nullptr;
}

// Starts a detached thread with a big stack, falling back to the default stack size when that
// much cannot be reserved. Returns whether a thread was started.
bool start_thread(const char* name, std::function<void()> body) {
  for (bool big : {true, false}) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (big) pthread_attr_setstacksize(&attr, kWorkerStackBytes);
    auto* start = new ThreadStart{body};
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, &thread_main, start);
    pthread_attr_destroy(&attr);
    if (rc == 0) {
      pthread_setname_np(thread, name);
      return true;
    }
    delete start;
  }
  return false;
}

// Starts `count` threads running `body`; the process cannot work without at least one.
void start_threads(const char* name, unsigned count, const std::function<void()>& body) {
  unsigned started = 0;
  for (unsigned i = 0; i < count; ++i) started += start_thread(name, body) ? 1 : 0;
  if (started == 0) {
    std::fprintf(stderr, "velsar: cannot start any %s thread\n", name);
    std::abort();
  }
}

// Runs `context` for good. A handler that throws would end run(); the thread carries on with the
// next handler. A thread being ended (pthread_exit, which the interpreter uses on threads that wait
// for it during its shutdown, unwinds with abi::__forced_unwind) is let go: swallowing that unwind
// aborts the process.
void run_forever(asio::io_context& context) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
    }
  }
}

unsigned hardware_threads() { return std::max(1u, std::thread::hardware_concurrency()); }

struct Runtime {
  Runtime() : work(asio::make_work_guard(io)), pool_work(asio::make_work_guard(pool)) {
    start_threads("velsar-rt", std::clamp(hardware_threads(), 2u, 4u), [this] { run_forever(io); });
    start_threads("velsar-blocking", std::max(4u, hardware_threads()),
                  [this] { run_forever(pool); });
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  // The blocking pool is an io_context of its own run by threads we start, not an
  // asio::thread_pool, so that its threads get our stack size.
  asio::io_context pool;
  asio::executor_work_guard<asio::io_context::executor_type> pool_work;
};

Runtime& instance() {
  // Never destroyed: worker threads may still be running handlers while the process exits.
  static Runtime* runtime = new Runtime();
  return *runtime;
}

}  // namespace

asio::io_context& io_context() { return instance().io; }

asio::any_io_executor executor() { return instance().io.get_executor(); }

asio::io_context& blocking_pool() { return instance().pool; }

asio::awaitable<bool> sleep_for(std::chrono::nanoseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Asio saturates an expiry beyond the clock's range.
  timer.expires_after(duration);
  auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  co_return !ec;
}

struct TaskHandle::State {
  explicit State(asio::strand<asio::io_context::executor_type> s) : strand(std::move(s)) {}
  asio::strand<asio::io_context::executor_type> strand;
  // Emitted only on the strand, and only before `finished` is set there.
  asio::cancellation_signal signal;
  std::atomic<bool> finished{false};
  std::mutex mu;
  detail::WaiterList<bool> waiters;  // the pending joins; guarded by `mu`
};

void TaskHandle::abort() const {
  if (!state_ || state_->finished.load(std::memory_order_acquire)) return;
  asio::post(state_->strand, [state = state_] {
    if (!state->finished.load(std::memory_order_relaxed)) {
      state->signal.emit(asio::cancellation_type::terminal);
    }
  });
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

// Marks the task finished and wakes its joiners. Runs on the task's strand, once.
void finish(TaskHandle::State& state) {
  std::vector<detail::Completion<bool>> joiners;
  {
    std::lock_guard lock(state.mu);
    state.finished.store(true, std::memory_order_release);
    joiners = state.waiters.take_all();
  }
  for (auto& j : joiners) j.post(true);
}

}  // namespace

TaskHandle spawn(asio::awaitable<void> task) {
  // The strand's posts are continuations: one made on a worker (the completion handler queued
  // behind the task's last step, the strand handing itself on to its next handler, a waker run
  // on a worker) goes to that worker's own queue and runs there after its current handler, rather
  // than waking an idle worker for a step that cannot run in parallel anyway. A post from any
  // other thread still wakes a worker.
  auto state = std::make_shared<TaskHandle::State>(asio::make_strand(
      asio::require(io_context().get_executor(), asio::execution::relationship.continuation)));
  // The caller only hands the start to the strand, as co_spawn itself would (dispatch: inline on
  // a worker, queued from any other thread): the coroutine machinery (its frames, the
  // cancellation handler, the strand's queue entries) is then made on the worker that runs the
  // task, where Asio recycles it, rather than on a caller's thread that frees none of it, and the
  // task's first step follows at once in the same handler. The completion handler runs on the
  // strand (it has no executor of its own), after the task's last step, so `finished` is set on
  // the strand and a later abort finds it.
  asio::dispatch(state->strand, [state, task = std::move(task)]() mutable {
    try {
      asio::co_spawn(state->strand, std::move(task),
                     asio::bind_cancellation_slot(state->signal.slot(),
                                                  [state](std::exception_ptr) { finish(*state); }));
    } catch (const std::bad_alloc&) {
      finish(*state);  // the task never started
    }
  });
  return TaskHandle(std::move(state));
}

}  // namespace velsar::runtime
