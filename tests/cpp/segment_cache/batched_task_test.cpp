// BatchedTask: requests gather into runs on the blocking pool, a request made during a run asks
// for one more, and stop() cancels what waits and waits for what runs.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "store/batched_task.hpp"
#include "tests/cpp/support/block_on.hpp"

namespace velsar::store {
namespace {

using runtime::support::eventually;
using namespace std::chrono_literals;

TEST(BatchedTask, RequestsWithinTheIntervalShareOneRun) {
  std::atomic<int> runs{0};
  BatchedTask task(1h, [&] { ++runs; });
  task.request();  // nothing ran before: at once
  ASSERT_TRUE(eventually([&] { return runs.load() == 1; }));
  for (int i = 0; i < 100; ++i) task.request();  // an hour away
  task.stop();
  task.request();
  EXPECT_EQ(runs.load(), 1);
}

// A gate the task waits at, opened by the test.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  bool entered = false;
  void pass() {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  void wait_entered() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(BatchedTask, ARequestDuringARunAsksForAnother) {
  Gate gate;
  std::atomic<int> runs{0};
  BatchedTask task(0s, [&] {
    if (++runs == 1) gate.pass();
  });
  task.request();
  gate.wait_entered();
  task.request();
  task.request();
  gate.release();
  EXPECT_TRUE(eventually([&] { return runs.load() == 2; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runs.load(), 2);
}

TEST(BatchedTask, StopWaitsForARunInProgress) {
  Gate gate;
  std::atomic<bool> finished{false};
  BatchedTask task(0s, [&] {
    gate.pass();
    finished = true;
  });
  task.request();
  gate.wait_entered();
  std::thread opener([&] {
    std::this_thread::sleep_for(50ms);
    gate.release();
  });
  task.stop();
  EXPECT_TRUE(finished.load());
  opener.join();
}

}  // namespace
}  // namespace velsar::store
