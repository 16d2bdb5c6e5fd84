// Stack headroom: how much of the calling thread's stack is left below the current frame, so
// that the recursive evaluators (nested clause lists, nested rule calls) can refuse one more
// level with an error instead of overflowing the stack.
//
// The bounds of each thread's stack are looked up once (pthread_getattr_np) and cached in a
// thread-local; every function here is safe to call from any thread and touches only the
// calling thread's state. When the bounds cannot be known (the lookup fails, or the code runs
// on a stack that is not the thread's own, such as a user-switched coroutine stack), callers
// fall back to a fixed count of levels.
//
// run_with_stack runs a function on a fresh thread with a stack of a chosen size: for callers
// that need deep recursion (a rule walking a long chain of links) on a thread whose own stack
// is small.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>

namespace velsar::query {

// The headroom one more level of evaluation needs: more than the deepest stack use between two
// headroom checks (one level of clause evaluation with everything it calls that does not check
// again: data-pattern scans, sorting, planning, built-in functions, converting values), with a
// wide allowance for sanitizer builds, whose frames are several times larger.
inline constexpr std::size_t kStackMargin = 256 * 1024;

// The bytes of the calling thread's stack left below the caller's frame, or none when the
// thread's stack bounds are unknown or the current frame lies outside them.
std::optional<std::size_t> stack_headroom();

// Whether one more level of nesting may start. With known stack bounds: whether at least
// `margin` bytes are left below the caller's frame (`depth` is not used). Without them:
// whether `depth`, the levels already entered, is below `fallback_depth`.
// REQUIRES: `margin` is at least kStackMargin.
bool may_nest_deeper(std::size_t depth, std::size_t fallback_depth,
                     std::size_t margin = kStackMargin);

// Runs `fn` on a new thread whose stack holds `stack_bytes` (rounded up as the system
// requires; the thread's static thread-local storage, which glibc keeps in the same block, is
// reserved on top) and waits for it to finish. An exception thrown by `fn` is rethrown here. Returns
// false, without running `fn`, when the thread cannot be created (for example the memory for
// the stack cannot be reserved).
// REQUIRES: `stack_bytes` is at least the system's minimum thread stack size.
bool run_with_stack(std::size_t stack_bytes, const std::function<void()>& fn);

}  // namespace velsar::query
