// A thread of the run time or of the blocking pool ended with pthread_exit inside a task (as the
// interpreter ends threads that wait for it during its shutdown) goes away without taking the
// process with it, and the run time keeps working on its other threads.
//
// Each case runs in a fresh child process (a death test in the "threadsafe" style re-runs this
// binary), so the run time there starts with all its threads.
#include <gtest/gtest.h>
#include <pthread.h>

#include <asio/post.hpp>
#include <cstdlib>
#include <future>
#include <optional>

#include "runtime/runtime.hpp"
#include "tests/cpp/support/block_on.hpp"

namespace velsar::runtime {
namespace {

using support::block_on;

// Set once the thread that touched it has ended: thread-local objects are destroyed after the
// thread's stack has been unwound, so the unwinding has got through the run time's code by then.
std::promise<void> thread_gone;

struct ThreadEndMarker {
  ~ThreadEndMarker() { thread_gone.set_value(); }
};

[[noreturn]] void end_this_thread() {
  thread_local ThreadEndMarker marker;
  (void)marker;
  pthread_exit(nullptr);
}

asio::awaitable<void> blocking_exit() {
  auto fn = [] { end_this_thread(); };
  co_await run_blocking(std::move(fn));
}

asio::awaitable<std::optional<int>> still_working() {
  auto fn = [] { return 42; };
  co_return co_await run_blocking(std::move(fn));
}

asio::awaitable<void> still_working_task() { co_await still_working(); }

// The io_context's own threads, the run time's workers, and the blocking pool.
enum class Where { kWorker, kRunTimeWorker, kBlockingPool };

void end_a_thread_then_work(Where where) {
  std::future<void> gone = thread_gone.get_future();
  if (where == Where::kWorker) {
    asio::post(io_context(), [] { end_this_thread(); });
  } else if (where == Where::kRunTimeWorker) {
    asio::post(executor(), [] { end_this_thread(); });
  } else {
    (void)spawn(blocking_exit());
  }
  gone.wait();
  if (block_on(still_working()) != 42) std::_Exit(2);
  // A task of the run time still runs on the workers left.
  if (!block_on(spawn(still_working_task()).join())) std::_Exit(3);
  std::_Exit(0);
}

TEST(ThreadExit, AThreadEndedInsideATaskDoesNotAbortTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (Where where : {Where::kWorker, Where::kRunTimeWorker, Where::kBlockingPool}) {
    EXPECT_EXIT(end_a_thread_then_work(where), ::testing::ExitedWithCode(0), "")
        << static_cast<int>(where);
  }
}

}  // namespace
}  // namespace velsar::runtime
