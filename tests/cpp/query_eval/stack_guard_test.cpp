#include "query/eval/stack_guard.hpp"

#include <ucontext.h>

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace velsar::query {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// glibc keeps a new thread's static thread-local storage at the top of its stack block, taken
// from the size asked for. This block makes that part large in every build, as the per-thread
// state of ThreadSanitizer does in its builds; run_with_stack must still give the full size.
thread_local char t_large_tls[512 * 1024];

TEST(StackGuard, HeadroomIsKnownOnTheMainThreadAndBelowItsStack) {
  const std::optional<std::size_t> left = stack_headroom();
  ASSERT_TRUE(left.has_value());
  EXPECT_GT(*left, kStackMargin);
  EXPECT_TRUE(may_nest_deeper(0, 0));  // with known bounds the count does not matter
}

TEST(StackGuard, HeadroomFollowsTheThreadsOwnStack) {
  for (std::size_t size : {kMiB, 64 * kMiB}) {
    SCOPED_TRACE(size);
    std::optional<std::size_t> left;
    ASSERT_TRUE(run_with_stack(size, [&] {
      static_cast<volatile char*>(t_large_tls)[0] = 1;  // keeps the block from being dropped
      left = stack_headroom();
    }));
    ASSERT_TRUE(left.has_value());
    EXPECT_LE(*left, size);
    EXPECT_GT(*left, size - 64 * 1024);  // little is used before the function runs
  }
}

// Deeper frames leave less headroom; the guard refuses once less than the margin is left.
[[gnu::noinline]] std::size_t depth_until_refused(std::size_t depth) {
  volatile char frame[1024];
  frame[0] = 0;
  if (!may_nest_deeper(depth, 1)) return depth;
  const std::size_t deepest = depth_until_refused(depth + 1);
  return deepest + frame[0];  // reading the frame after the call keeps it from being a loop
}

TEST(StackGuard, RefusesBeforeTheStackRunsOut) {
  std::size_t depth = 0;
  ASSERT_TRUE(run_with_stack(kMiB, [&] { depth = depth_until_refused(0); }));
  // About (1 MiB - margin) / 1 KiB levels; far more than the fallback count of 1.
  EXPECT_GT(depth, 100u);
  EXPECT_LT(depth, kMiB / 1024);
}

TEST(StackGuard, RunWithStackRethrowsAndReportsFailureToStart) {
  EXPECT_THROW(run_with_stack(kMiB, [] { throw std::runtime_error("x"); }), std::runtime_error);
  bool ran = false;
  EXPECT_FALSE(run_with_stack(std::size_t{1} << 62, [&] { ran = true; }));
  EXPECT_FALSE(ran);
}

#if !defined(__SANITIZE_ADDRESS__)
// On a stack the thread does not own (a switched coroutine stack), the headroom is unknown and
// the fixed count decides. Not under AddressSanitizer, which cannot follow swapcontext.
struct Switched {
  std::optional<std::size_t> left;
  bool first = false;
  bool at_limit = true;
};
Switched* g_switched = nullptr;

void on_foreign_stack() {
  g_switched->left = stack_headroom();
  g_switched->first = may_nest_deeper(0, 1);
  g_switched->at_limit = may_nest_deeper(1, 1);
}

TEST(StackGuard, ForeignStackFallsBackToTheCount) {
  Switched result;
  g_switched = &result;
  std::vector<char> stack(256 * 1024);
  ucontext_t main_ctx;
  ucontext_t co_ctx;
  ASSERT_EQ(getcontext(&co_ctx), 0);
  co_ctx.uc_stack.ss_sp = stack.data();
  co_ctx.uc_stack.ss_size = stack.size();
  co_ctx.uc_link = &main_ctx;
  makecontext(&co_ctx, on_foreign_stack, 0);
  ASSERT_EQ(swapcontext(&main_ctx, &co_ctx), 0);
  g_switched = nullptr;
  EXPECT_FALSE(result.left.has_value());
  EXPECT_TRUE(result.first);
  EXPECT_FALSE(result.at_limit);
}
#endif

}  // namespace
}  // namespace velsar::query
