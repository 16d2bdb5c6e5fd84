/*
 * Drives a one-permit lock from the test thread and from coroutines spawned on the run time,
 * checking release by guard, hand-over in arrival order and mutual exclusion. The spawned tasks
 * borrow the test's locals by reference, and their handles are joined before the results are read.
 * Progress is observed through waiter_count() and joins rather than by sleeping.
 */
#include "runtime/async_lock.hpp"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/cpp/support/block_on.hpp"

namespace velsar::runtime {
namespace {

using support::block_on;
using support::eventually;

TEST(AsyncLock, OnePermitReleasedByTheGuard) {
  AsyncLock lock;
  std::optional<AsyncLock::Guard> g = lock.try_acquire();
  ASSERT_TRUE(g.has_value());
  EXPECT_FALSE(lock.try_acquire().has_value());
  AsyncLock::Guard moved = std::move(*g);
  g.reset();  // a moved-from guard holds nothing
  EXPECT_FALSE(lock.try_acquire().has_value());
  { AsyncLock::Guard gone = std::move(moved); }
  // The guard returned here is a temporary that dies with this statement, which frees the permit
  // for the acquire() below.
  EXPECT_TRUE(lock.try_acquire().has_value());
  EXPECT_TRUE(block_on(lock.acquire()).has_value());
}

// Records the order in which tasks got the permit.
struct Order {
  std::mutex mu;
  std::vector<int> got;
};

asio::awaitable<void> take_in_turn(AsyncLock& lock, Order& order, int id) {
  auto guard = co_await lock.acquire();
  if (!guard) co_return;
  std::lock_guard l(order.mu);
  order.got.push_back(id);
}

TEST(AsyncLock, WaitersGetThePermitInArrivalOrderAndACancelledOneIsSkipped) {
  AsyncLock lock;
  auto held = lock.try_acquire();
  Order order;
  std::vector<TaskHandle> tasks;
  for (int id = 0; id < 4; ++id) {
    tasks.push_back(spawn(take_in_turn(lock, order, id)));
    // Each task must be queued before the next is spawned, or the arrival order would be up to the
    // scheduler; for id 2 this waits for a count of 3.
    ASSERT_TRUE(eventually([&] { return lock.waiter_count() == static_cast<std::size_t>(id) + 1; }));
  }
  tasks[1].abort();
  ASSERT_TRUE(block_on(tasks[1].join()));
  EXPECT_EQ(lock.waiter_count(), 3u);
  held.reset();
  for (const TaskHandle& t : tasks) ASSERT_TRUE(block_on(t.join()));
  EXPECT_EQ(order.got, (std::vector<int>{0, 2, 3}));
  EXPECT_EQ(lock.waiter_count(), 0u);
  EXPECT_TRUE(lock.try_acquire().has_value());
}

TEST(AsyncLock, HoldersNeverOverlap) {
  AsyncLock lock;
  struct Counts {
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> entries{0};
  } counts;
  std::vector<TaskHandle> tasks;
  for (int i = 0; i < 64; ++i) {
    tasks.push_back(spawn([](AsyncLock& lock, Counts& c) -> asio::awaitable<void> {
      for (int round = 0; round < 20; ++round) {
        auto guard = co_await lock.acquire();
        if (c.inside.fetch_add(1) != 0) ++c.overlaps;
        ++c.entries;
        // Suspend while holding the permit so that other tasks run meanwhile.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        // The count drops while the guard is still held, since the guard dies at the end of the
        // round. Releasing first would let the next holder see 1 and report a false overlap.
        c.inside.fetch_sub(1);
      }
    }(lock, counts)));
  }
  for (const TaskHandle& t : tasks) ASSERT_TRUE(block_on(t.join()));
  EXPECT_EQ(counts.overlaps, 0);
  EXPECT_EQ(counts.entries, 64 * 20);
}

}  // namespace
}  // namespace velsar::runtime
