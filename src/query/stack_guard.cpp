#include "query/stack_guard.hpp"

#include <pthread.h>

#include <cstdint>
#include <exception>

namespace velsar::query {

namespace {

// The usable part of the calling thread's stack, [low, high), with the guard area excluded.
struct StackBounds {
  bool looked_up = false;
  bool known = false;
  std::uintptr_t low = 0;
  std::uintptr_t high = 0;
};

// Constant-initialised, so reading it needs no per-thread construction guard.
thread_local constinit StackBounds t_bounds;

StackBounds look_up_bounds() {
  StackBounds b;
  b.looked_up = true;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return b;
  void* addr = nullptr;
  std::size_t size = 0;
  std::size_t guard = 0;
  const bool ok = pthread_attr_getstack(&attr, &addr, &size) == 0 &&
                  pthread_attr_getguardsize(&attr, &guard) == 0;
  pthread_attr_destroy(&attr);
  if (!ok || addr == nullptr) return b;
  const auto base = reinterpret_cast<std::uintptr_t>(addr);
  // Whether or not the reported range already leaves out the guard area, skipping it again
  // only makes the headroom smaller.
  if (size <= guard || base > UINTPTR_MAX - size) return b;
  b.low = base + guard;
  b.high = base + size;
  b.known = true;
  return b;
}

}  // namespace

std::optional<std::size_t> stack_headroom() {
  if (!t_bounds.looked_up) t_bounds = look_up_bounds();
  if (!t_bounds.known) return std::nullopt;
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  if (here <= t_bounds.low || here > t_bounds.high) return std::nullopt;
  return here - t_bounds.low;
}

bool may_nest_deeper(std::size_t depth, std::size_t fallback_depth, std::size_t margin) {
  if (const std::optional<std::size_t> left = stack_headroom()) return *left >= margin;
  return depth < fallback_depth;
}

namespace {

struct ThreadJob {
  const std::function<void()>* fn;
  std::exception_ptr error;
};

void* run_job(void* p) {
  auto* job = static_cast<ThreadJob*>(p);
  try {
    (*job->fn)();
  } catch (...) {
    job->error = std::current_exception();
  }
  return nullptr;
}

}  // namespace

bool run_with_stack(std::size_t stack_bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  ThreadJob job{&fn, nullptr};
  pthread_t thread;
  const bool started = pthread_attr_setstacksize(&attr, stack_bytes) == 0 &&
                       pthread_create(&thread, &attr, run_job, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!started) return false;
  pthread_join(thread, nullptr);
  if (job.error) std::rethrow_exception(job.error);
  return true;
}

}  // namespace velsar::query
