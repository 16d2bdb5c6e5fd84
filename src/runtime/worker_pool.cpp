#include "runtime/worker_pool.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

#include "runtime/forced_unwind.hpp"

namespace velsar::runtime {

// One thread inside run(). Owned by the pool (workers_) and freed with it: a thread ended inside a
// job leaves it behind, and so does stop(), with whatever continuations it had queued.
struct WorkerPool::Worker {
  // 1 once the thread may go on. A bare futex rather than std::binary_semaphore, whose wait spins
  // and yields the processor a few times first: an idle worker's next job is rarely that close,
  // and the spinning only takes processor time from the threads that have work.
  std::atomic<std::uint32_t> woken{0};
  Job handed;              // set under mu_ by the post that took this worker off idle_
  std::deque<Job> local;   // continuations this thread posted; used by this thread only

  void wait() {
    while (woken.exchange(0, std::memory_order_acquire) == 0) {
      syscall(SYS_futex, &woken, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
    }
  }
  void wake() {
    woken.store(1, std::memory_order_release);
    syscall(SYS_futex, &woken, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
};

namespace {

// The pool run by this thread, and this thread's place in it.
thread_local const WorkerPool* t_pool = nullptr;
thread_local void* t_worker = nullptr;

template <class Queue>
WorkerPool::Job take_front(Queue& queue) {
  WorkerPool::Job job = std::move(queue.front());
  queue.pop_front();
  return job;
}

}  // namespace

bool WorkerPool::running_in_this_thread() const noexcept { return t_pool == this; }

WorkerPool::~WorkerPool() {
  for (Worker* w : workers_) delete w;
}

void WorkerPool::run() {
  auto* self = new Worker();
  {
    std::lock_guard lock(mu_);
    workers_.push_back(self);
  }
  t_pool = this;
  t_worker = self;
  for (;;) {
    if (stopped_.load(std::memory_order_acquire)) return;
    Job job;
    if (!self->local.empty()) {
      job = take_front(self->local);
    } else {
      std::unique_lock lock(mu_);
      if (stopped_.load(std::memory_order_relaxed)) return;
      if (!queue_.empty()) {
        job = take_front(queue_);
      } else {
        idle_.push_back(self);
        lock.unlock();
        self->wait();
        job = std::move(self->handed);
        if (!job) return;  // woken by stop()
      }
    }
    try {
      job();
    } catch (...) {
      rethrow_if_forced_unwind();  // the thread is being ended: swallowing that would abort
    }
  }
}

void WorkerPool::stop() {
  std::vector<Worker*> woken;
  {
    std::lock_guard lock(mu_);
    stopped_.store(true, std::memory_order_release);
    woken.swap(idle_);
  }
  for (Worker* w : woken) w->wake();
}

void WorkerPool::post(Job job, bool continuation) {
  if (continuation && t_pool == this) {
    static_cast<Worker*>(t_worker)->local.push_back(std::move(job));
    return;
  }
  Worker* woken = nullptr;
  {
    std::lock_guard lock(mu_);
    if (!stopped_.load(std::memory_order_relaxed) && !idle_.empty()) {
      woken = idle_.back();
      idle_.pop_back();
      woken->handed = std::move(job);
    } else {
      queue_.push_back(std::move(job));  // after stop(): kept, never run
    }
  }
  if (woken) woken->wake();
}

std::size_t WorkerPool::idle_threads() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

}  // namespace velsar::runtime
