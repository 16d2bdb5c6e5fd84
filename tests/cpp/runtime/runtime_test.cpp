#include "runtime/runtime.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>

#include "runtime/watch.hpp"
#include "tests/cpp/support/block_on.hpp"

namespace velsar::runtime {
namespace {

using support::block_on;
using namespace std::chrono_literals;

std::size_t this_thread_stack_bytes() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  std::size_t size = 0;
  pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  return size;
}

TEST(Runtime, WorkersAndBlockingPoolHave64MiBStacks) {
  const std::size_t worker = block_on([]() -> asio::awaitable<std::size_t> {
    co_return this_thread_stack_bytes();
  }());
  const std::size_t blocking = block_on(run_blocking([] { return this_thread_stack_bytes(); }));
  EXPECT_GE(worker, std::size_t{64} << 20);
  EXPECT_GE(blocking, std::size_t{64} << 20);
}

TEST(Runtime, RunBlockingRunsOffTheRunTimeAndReturnsTheResult) {
  const auto caller = std::this_thread::get_id();
  auto [value, runner, resumed] = block_on([]() -> asio::awaitable<std::tuple<std::string, std::thread::id, std::thread::id>> {
    std::thread::id runner;
    std::string value = co_await run_blocking([&runner] {
      runner = std::this_thread::get_id();
      return std::string("done");
    });
    co_return std::make_tuple(value, runner, std::this_thread::get_id());
  }());
  EXPECT_EQ(value, "done");
  EXPECT_NE(runner, caller);
  EXPECT_NE(runner, resumed);  // the pool thread is not a run-time worker
}

TEST(Runtime, RunBlockingWithoutResultAndWithMoveOnlyResult) {
  int calls = 0;
  block_on(run_blocking([&calls] { ++calls; }));
  EXPECT_EQ(calls, 1);
  auto p = block_on(run_blocking([] { return std::make_unique<int>(7); }));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(*p, 7);
}

TEST(Runtime, RunBlockingRethrowsInTheAwaitingCoroutine) {
  const std::string caught = block_on([]() -> asio::awaitable<std::string> {
    try {
      co_await run_blocking([]() -> int { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "";
  }());
  EXPECT_EQ(caught, "boom");
}

TEST(Runtime, SleepForShortOrNonPositiveDurationsCompleteWithTrue) {
  for (std::chrono::nanoseconds d : {std::chrono::nanoseconds(-5s), std::chrono::nanoseconds(0),
                                     std::chrono::nanoseconds(1ms)}) {
    EXPECT_TRUE(block_on(sleep_for(d))) << d.count();
  }
}

// A task that sleeps (for an hour, or for as long as the clock allows), then records whether the
// sleep ran to its end and tries one more suspension.
struct SleepProbe {
  std::atomic<bool> started{false};
  std::atomic<int> sleep_result{-1};
  std::atomic<bool> passed_next_suspension{false};
};

asio::awaitable<void> sleep_then_suspend(std::shared_ptr<SleepProbe> probe,
                                         std::chrono::nanoseconds d) {
  probe->started = true;
  const bool slept = co_await sleep_for(d);
  probe->sleep_result = slept ? 1 : 0;
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  probe->passed_next_suspension = true;
}

TEST(Runtime, AbortedSleepReturnsFalseAtOnceAndTheTaskStopsAtItsNextSuspension) {
  for (std::chrono::nanoseconds d : {std::chrono::nanoseconds(1h), std::chrono::nanoseconds::max()}) {
    auto probe = std::make_shared<SleepProbe>();
    TaskHandle task = spawn(sleep_then_suspend(probe, d));
    while (!probe->started) std::this_thread::yield();
    task.abort();
    // The sleep is an hour or more; finishing at all shows the abort cut it short.
    EXPECT_TRUE(block_on(task.join()));
    EXPECT_TRUE(task.finished());
    EXPECT_EQ(probe->sleep_result, 0);
    EXPECT_FALSE(probe->passed_next_suspension);
  }
}

TEST(Runtime, AnAbortAskedBeforeTheTaskHasStartedEndsItAtItsFirstSuspension) {
  // The abort is asked at once, from outside the run time, while the task's start may still be
  // queued: it must not get lost ahead of the start. Repeated to meet both orders of the race.
  for (int i = 0; i < 200; ++i) {
    auto probe = std::make_shared<SleepProbe>();
    TaskHandle task = spawn(sleep_then_suspend(probe, 1h));
    task.abort();
    // The sleep is an hour; finishing at all shows the abort reached the task.
    ASSERT_TRUE(block_on(task.join())) << i;
    EXPECT_TRUE(task.finished());
    EXPECT_NE(probe->sleep_result, 1) << i;
    EXPECT_FALSE(probe->passed_next_suspension) << i;
  }
}

TEST(Runtime, AnAbortAskedWhileTheTaskStartsIsNeverLost) {
  // The abort is asked after a delay that sweeps the time the task's start takes on a worker
  // (making its strand, binding its cancellation, running its first step), so that some aborts
  // arrive in the middle of the start rather than before or after it.
  for (int i = 0; i < 3000; ++i) {
    auto probe = std::make_shared<SleepProbe>();
    TaskHandle task = spawn(sleep_then_suspend(probe, 1h));
    volatile int spin = 0;
    while (spin < (i % 100) * 20) spin = spin + 1;
    task.abort();
    // The sleep is an hour; finishing at all shows the abort reached the task.
    ASSERT_TRUE(block_on(task.join())) << i;
    EXPECT_NE(probe->sleep_result, 1) << i;
  }
}

TEST(Runtime, AbortReachesATaskThatIsRunningWhenItIsAsked) {
  // The task is busy (not suspended) when the abort is asked for; the abort waits for the task's
  // next suspension and ends it there.
  struct Flags {
    std::atomic<bool> in_loop{false};
    std::atomic<bool> release{false};
    std::atomic<int> slept{-1};
    std::atomic<bool> after{false};
  } flags;
  TaskHandle task = spawn([](Flags& f) -> asio::awaitable<void> {
    f.in_loop = true;
    while (!f.release) std::this_thread::yield();
    f.slept = co_await sleep_for(1h) ? 1 : 0;
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    f.after = true;
  }(flags));
  while (!flags.in_loop) std::this_thread::yield();
  task.abort();
  flags.release = true;
  EXPECT_TRUE(block_on(task.join()));
  EXPECT_EQ(flags.slept, 0);
  EXPECT_FALSE(flags.after);
}

TEST(Runtime, TaskHandleStates) {
  TaskHandle none;
  EXPECT_TRUE(none.finished());
  none.abort();
  EXPECT_TRUE(block_on(none.join()));

  // A task that never suspends runs to its end; aborting it afterwards changes nothing.
  std::atomic<int> runs{0};
  TaskHandle quick = spawn([](std::atomic<int>& r) -> asio::awaitable<void> {
    ++r;
    co_return;
  }(runs));
  EXPECT_TRUE(block_on(quick.join()));
  quick.abort();
  quick.abort();
  EXPECT_TRUE(quick.finished());
  EXPECT_EQ(runs, 1);

  // An exception that escapes a task ends it and goes no further.
  TaskHandle throwing = spawn([]() -> asio::awaitable<void> {
    throw std::runtime_error("escaped");
    co_return;
  }());
  EXPECT_TRUE(block_on(throwing.join()));
  EXPECT_TRUE(throwing.finished());
}

// `then` runs once per task, however the task ends, after its handle says it has finished, on
// the thread that finished it, off the task's strand (it may block without holding the task up).
TEST(Runtime, ThenRunsOnceAfterTheTaskHoweverItEnds) {
  enum class End { kReturns, kThrows, kAborted };
  struct Case {
    const char* name;
    End end;
    Placement where;
  };
  const Case cases[] = {
      {"returns", End::kReturns, Placement::run_time},
      {"throws", End::kThrows, Placement::run_time},
      {"aborted", End::kAborted, Placement::run_time},
      {"returns on the blocking pool", End::kReturns, Placement::blocking_pool},
  };
  for (const Case& c : cases) {
    struct Seen {
      std::atomic<int> runs{0};
      std::atomic<std::thread::id> task_thread{};
      std::promise<std::thread::id> ran_on;
      std::promise<bool> task_finished_first;
    };
    auto seen = std::make_shared<Seen>();
    auto handle = std::make_shared<TaskHandle>();
    std::atomic<bool> handle_set{false};
    *handle = spawn(
        [](std::shared_ptr<Seen> s, End end) -> asio::awaitable<void> {
          s->task_thread = std::this_thread::get_id();
          if (end == End::kThrows) throw std::runtime_error("escaped");
          if (end == End::kAborted) co_await sleep_for(1h);
          s->task_thread = std::this_thread::get_id();
        }(seen, c.end),
        c.where,
        [seen, handle, &handle_set] {
          while (!handle_set) std::this_thread::yield();
          seen->task_finished_first.set_value(handle->finished());
          ++seen->runs;
          seen->ran_on.set_value(std::this_thread::get_id());
        });
    handle_set = true;
    if (c.end == End::kAborted) handle->abort();
    std::future<std::thread::id> ran_on = seen->ran_on.get_future();
    ASSERT_EQ(ran_on.wait_for(10s), std::future_status::ready) << c.name;
    // (An aborted task ends on whichever worker ran its cancellation.)
    if (c.end != End::kAborted) {
      EXPECT_EQ(ran_on.get(), seen->task_thread.load()) << c.name;
    }
    EXPECT_TRUE(seen->task_finished_first.get_future().get()) << c.name;
    EXPECT_TRUE(block_on(handle->join())) << c.name;
    EXPECT_EQ(seen->runs, 1) << c.name;
  }
}

TEST(Runtime, ACancelledJoinLeavesTheTaskRunning) {
  Watch<int> gate(0);
  TaskHandle waiting = spawn([](Watch<int> g) -> asio::awaitable<void> {
    co_await g.changed(0);
  }(gate));
  struct JoinProbe {
    std::atomic<bool> joining{false};
    std::atomic<int> joined{-1};
  } probe;
  TaskHandle joiner = spawn([](TaskHandle w, JoinProbe& p) -> asio::awaitable<void> {
    p.joining = true;
    // The abort is delivered on this task's strand, so it arrives only once join() is suspended.
    p.joined = co_await w.join() ? 1 : 0;
  }(waiting, probe));
  while (!probe.joining) std::this_thread::yield();
  joiner.abort();
  EXPECT_TRUE(block_on(joiner.join()));
  EXPECT_EQ(probe.joined, 0);
  EXPECT_FALSE(waiting.finished());
  gate.send(1);
  EXPECT_TRUE(block_on(waiting.join()));
}

// What a task placed on the blocking pool saw of the blocking work of its first step.
struct InPlaceProbe {
  std::thread::id task;
  std::thread::id work;
  std::size_t work_stack = 0;
  bool stoppable = false;
};

TEST(Runtime, ATaskOnTheBlockingPoolRunsTheBlockingWorkOfItsFirstStepInPlace) {
  InPlaceProbe probe;
  TaskHandle task = spawn(
      [](InPlaceProbe& p) -> asio::awaitable<void> {
        p.task = std::this_thread::get_id();
        co_await run_blocking_stoppable([&p](std::stop_token stop) {
          p.work = std::this_thread::get_id();
          p.work_stack = this_thread_stack_bytes();
          p.stoppable = stop.stop_possible();
        });
        // Later work is handed over as usual, and still comes back with its result.
        co_await sleep_for(0ns);
        EXPECT_EQ(co_await run_blocking([] { return 7; }), 7);
      }(probe),
      Placement::blocking_pool);
  EXPECT_TRUE(block_on(task.join()));
  EXPECT_EQ(probe.work, probe.task);
  EXPECT_GE(probe.work_stack, std::size_t{64} << 20);
  EXPECT_TRUE(probe.stoppable);
}

// Blocking work running in place holds the task's strand, so the abort cannot wait for the
// strand to reach it: the work's stop token is raised at the call.
TEST(Runtime, AbortRaisesTheStopOfBlockingWorkRunningInPlace) {
  std::promise<void> started;
  std::future<void> running = started.get_future();
  TaskHandle task = spawn(
      [](std::promise<void>& started) -> asio::awaitable<void> {
        co_await run_blocking_stoppable([&started](std::stop_token stop) {
          std::mutex mu;
          std::condition_variable_any wake;
          std::unique_lock lock(mu);
          started.set_value();
          wake.wait(lock, stop, [] { return false; });
        });
      }(started),
      Placement::blocking_pool);
  running.wait();
  task.abort();
  EXPECT_TRUE(block_on(task.join()));
}

// A plain job as a task: on the pool it names, with the stop token its handle raises, finished
// once it has returned and its state is gone, with `then` after it on the same thread.
TEST(Runtime, APlainJobRunsOnItsPoolAndThenRunsAfterIt) {
  const Placement places[] = {Placement::run_time, Placement::blocking_pool};
  for (Placement where : places) {
    struct Seen {
      std::atomic<std::thread::id> job{};
      std::atomic<bool> in_pool{false};
      std::atomic<bool> stoppable{false};
      std::promise<std::thread::id> then_on;
      std::promise<bool> finished_first;
      std::promise<bool> owned_gone_first;
    };
    auto seen = std::make_shared<Seen>();
    auto owned = std::make_shared<int>(1);
    std::weak_ptr<int> watch = owned;
    auto handle = std::make_shared<TaskHandle>();
    std::atomic<bool> handle_set{false};
    *handle = spawn(
        [seen, owned = std::move(owned), where](const std::stop_token& stop) {
          seen->job = std::this_thread::get_id();
          seen->in_pool = where == Placement::blocking_pool
                              ? blocking_pool().pool().running_in_this_thread()
                              : !blocking_pool().pool().running_in_this_thread();
          seen->stoppable = stop.stop_possible() && !stop.stop_requested();
        },
        where,
        [seen, handle, watch, &handle_set] {
          while (!handle_set) std::this_thread::yield();
          seen->finished_first.set_value(handle->finished());
          seen->owned_gone_first.set_value(watch.expired());
          seen->then_on.set_value(std::this_thread::get_id());
        });
    handle_set = true;
    std::future<std::thread::id> then_on = seen->then_on.get_future();
    ASSERT_EQ(then_on.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(then_on.get(), seen->job.load());
    EXPECT_TRUE(seen->in_pool);
    EXPECT_TRUE(seen->stoppable);
    EXPECT_TRUE(seen->finished_first.get_future().get());
    EXPECT_TRUE(seen->owned_gone_first.get_future().get());
    EXPECT_TRUE(block_on(handle->join()));
    handle->abort();  // after the end: nothing to do
  }
}

// The stop token of a plain job is raised by abort() at the call, whether the job runs already
// (it stops at once) or has not started; an exception that escapes a job ends it all the same.
TEST(Runtime, AbortRaisesTheStopOfAPlainJobAtOnce) {
  std::promise<void> started;
  std::future<void> running = started.get_future();
  TaskHandle waiting = spawn(
      [&started](const std::stop_token& stop) {
        std::mutex mu;
        std::condition_variable_any wake;
        std::unique_lock lock(mu);
        started.set_value();
        wake.wait(lock, stop, [] { return false; });
      },
      Placement::blocking_pool);
  running.wait();
  waiting.abort();
  EXPECT_TRUE(block_on(waiting.join()));

  TaskHandle throwing = spawn([](const std::stop_token&) { throw std::runtime_error("escaped"); },
                              Placement::run_time);
  EXPECT_TRUE(block_on(throwing.join()));
}

TEST(Runtime, AbortFromManyThreadsAtOnce) {
  TaskHandle task = spawn([]() -> asio::awaitable<void> {
    for (;;) co_await sleep_for(1h);
  }());
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([task] { task.abort(); });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(block_on(task.join()));
}

}  // namespace
}  // namespace velsar::runtime
