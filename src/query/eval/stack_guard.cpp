#include "query/eval/stack_guard.hpp"

#include <dlfcn.h>
#include <limits.h>
#include <pthread.h>
#include <unistd.h>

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

// The part of a new thread's stack block that glibc keeps for the thread's static TLS and its
// descriptor, placed at the top of the block and so taken from the stack size asked for. It is
// small in most programs, but ThreadSanitizer keeps its per-thread state there (about 780 KB).
// glibc reports it only through __pthread_get_minstack (guard page + static TLS + the minimum
// stack), an internal function looked up at run time; where it is missing, nothing is added.
std::size_t reserved_for_static_tls(const pthread_attr_t& attr) {
  using MinStack = std::size_t (*)(const pthread_attr_t*);
  static const auto min_stack =
      reinterpret_cast<MinStack>(dlsym(RTLD_DEFAULT, "__pthread_get_minstack"));
  if (min_stack == nullptr) return 0;
  const std::size_t min = min_stack(&attr);
  const long page = sysconf(_SC_PAGESIZE);
  const std::size_t rest = PTHREAD_STACK_MIN + (page > 0 ? static_cast<std::size_t>(page) : 0);
  return min > rest ? min - rest : 0;
}

}  // namespace

bool run_with_stack(std::size_t stack_bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  ThreadJob job{&fn, nullptr};
  pthread_t thread;
  // The stack size set is the whole block, static TLS included; add that part so that `fn`
  // gets `stack_bytes` of stack.
  const std::size_t tls = reserved_for_static_tls(attr);
  const std::size_t block = stack_bytes <= SIZE_MAX - tls ? stack_bytes + tls : SIZE_MAX;
  const bool started = pthread_attr_setstacksize(&attr, block) == 0 &&
                       pthread_create(&thread, &attr, run_job, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!started) return false;
  pthread_join(thread, nullptr);
  if (job.error) std::rethrow_exception(job.error);
  return true;
}

}  // namespace velsar::query
