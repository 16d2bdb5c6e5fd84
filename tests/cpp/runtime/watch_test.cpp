/*
 * Checks a versioned value from both sides: senders that replace it and coroutines that wait for
 * it to change. A fresh watch is at version 0 and each send adds one; changed(v) completes with
 * the latest snapshot once the version differs from v, or with no value when the wait is
 * cancelled. The waiting tests spawn a task, poll the waiter count until it is parked, then send
 * or abort, and join the task before reading what it recorded.
 */
#include "runtime/watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/cpp/support/block_on.hpp"

namespace velsar::runtime {
namespace {

using support::block_on;
using support::eventually;

TEST(Watch, SendAdvancesTheVersionAndCopiesShareTheState) {
  Watch<std::string> w("initial");
  Watch<std::string> copy = w;
  EXPECT_EQ(w.get(), "initial");
  EXPECT_EQ(w.snapshot().version, 0u);
  copy.send("one");
  copy.send("one");  // the same value again still counts as a change
  EXPECT_EQ(w.get(), "one");
  EXPECT_EQ(w.snapshot().version, 2u);
}

TEST(Watch, ChangedReturnsAtOnceWhenTheVersionMovedAndSkipsToTheLatest) {
  Watch<int> w(0);
  w.send(1);
  w.send(2);
  auto seen = block_on(w.changed(0));
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->value, 2);
  EXPECT_EQ(seen->version, 2u);
  // A version never sent (ahead of the watch) also differs, so it returns at once.
  EXPECT_TRUE(block_on(w.changed(7)).has_value());
  EXPECT_EQ(w.waiter_count(), 0u);
}

TEST(Watch, AWaiterWakesOnSendWithTheNewSnapshot) {
  Watch<int> w(10);
  std::atomic<int> woke_with{-1};
  // The watch and the result are passed as parameters, not captured: the lambda object dies at the
  // end of this statement, while parameters live in the coroutine frame.
  TaskHandle task = spawn([](Watch<int> w, std::atomic<int>& out) -> asio::awaitable<void> {
    auto s = co_await w.changed(0);
    out = s ? s->value : -2;
  }(w, woke_with));
  // Without this wait the send could come first, and changed(0) would return at once without ever
  // testing a wake-up.
  ASSERT_TRUE(eventually([&] { return w.waiter_count() == 1; }));
  w.send(11);
  EXPECT_TRUE(block_on(task.join()));
  EXPECT_EQ(woke_with, 11);
  EXPECT_EQ(w.waiter_count(), 0u);
}

TEST(Watch, ACancelledWaitLeavesNoWaiterBehind) {
  Watch<int> w(0);
  std::atomic<int> result{-1};
  TaskHandle task = spawn([](Watch<int> w, std::atomic<int>& out) -> asio::awaitable<void> {
    auto s = co_await w.changed(0);
    out = s ? 1 : 0;
  }(w, result));
  ASSERT_TRUE(eventually([&] { return w.waiter_count() == 1; }));
  task.abort();
  EXPECT_TRUE(block_on(task.join()));
  // 0 rather than the initial -1 shows that the coroutine resumed with an empty result after the
  // abort.
  EXPECT_EQ(result, 0);
  EXPECT_EQ(w.waiter_count(), 0u);
  w.send(1);  // nobody left to wake
  EXPECT_EQ(w.waiter_count(), 0u);
}

TEST(Watch, TenThousandConcurrentWaitsAllWakeOnce) {
  constexpr int kWaiters = 10'000;
  Watch<int> w(0);
  struct Tally {
    std::atomic<int> woken{0};
    std::atomic<int> wrong{0};
  } tally;
  std::vector<TaskHandle> tasks;
  tasks.reserve(kWaiters);
  for (int i = 0; i < kWaiters; ++i) {
    tasks.push_back(spawn([](Watch<int> w, Tally& t) -> asio::awaitable<void> {
      auto s = co_await w.changed(0);
      if (!s || s->value != 42 || s->version != 1) ++t.wrong;
      ++t.woken;
    }(w, tally)));
  }
  // All must be parked before the single send, since a late waiter would find version 1 and return
  // without waiting.
  ASSERT_TRUE(eventually([&] { return w.waiter_count() == kWaiters; }));
  w.send(42);
  for (const TaskHandle& t : tasks) ASSERT_TRUE(block_on(t.join()));
  EXPECT_EQ(tally.woken, kWaiters);
  EXPECT_EQ(tally.wrong, 0);
  EXPECT_EQ(w.waiter_count(), 0u);
}

TEST(Watch, WaitersFollowingConcurrentSendersSeeIncreasingVersionsUpToTheLast) {
  // Model: the version counts sends, so with 4 senders of 500 values each every waiter's chain of
  // observed versions rises strictly and ends at 2000, and the value it ends with is one a
  // sender sent last.
  constexpr int kSenders = 4;
  constexpr int kSends = 500;
  constexpr std::uint64_t kLast = kSenders * kSends;
  Watch<int> w(-1);
  struct Result {
    std::atomic<bool> increasing{true};
    std::atomic<std::uint64_t> last{0};
  };
  // Sized once and never grown, because the tasks hold references to the elements.
  std::vector<Result> results(8);
  std::vector<TaskHandle> waiters;
  for (Result& r : results) {
    waiters.push_back(spawn([](Watch<int> w, Result& r, std::uint64_t last) -> asio::awaitable<void> {
      std::uint64_t seen = 0;
      while (seen < last) {
        // Sends made between two waits are merged: with seen at 3 and the watch at 9, this returns
        // 9 at once.
        auto s = co_await w.changed(seen);
        // Leaves last at 0, so the check against kLast fails.
        if (!s) co_return;
        if (s->version <= seen) r.increasing = false;
        seen = s->version;
      }
      r.last = seen;
    }(w, r, kLast)));
  }
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; ++t) {
    senders.emplace_back([&w, t] {
      for (int i = 0; i < kSends; ++i) w.send(t * kSends + i);
    });
  }
  for (auto& s : senders) s.join();
  for (const TaskHandle& t : waiters) ASSERT_TRUE(block_on(t.join()));
  for (const Result& r : results) {
    EXPECT_TRUE(r.increasing);
    EXPECT_EQ(r.last, kLast);
  }
  const int final_value = w.get();
  // Each sender sends in ascending order, so the last send overall is some sender's final value:
  // 499, 999, 1499 or 1999, each 499 modulo 500.
  EXPECT_EQ(final_value % kSends, kSends - 1);
}

}  // namespace
}  // namespace velsar::runtime
