#include "runtime/worker_pool.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

#include "runtime/forced_unwind.hpp"

namespace velsar::runtime {

// One thread inside run(). Owned by the pool (workers_) and freed with it: a thread ended inside a
// job leaves it behind, and so does stop(), with whatever continuations it had queued.
struct WorkerPool::Worker {
  // 1 once the thread may go on. A bare futex rather than std::binary_semaphore, whose wait spins
  // and yields the processor a few times first: an idle worker's next job is rarely that close,
  // and the spinning only takes processor time from the threads that have work.
  std::atomic<std::uint32_t> woken{0};
  Job handed;              // set under mu_ by the post that took this worker off idle_ or ending_
  bool ending = false;     // guarded by mu_: on ending_
  bool announced = false;  // used by this thread only: ending_job() was called in the current job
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
thread_local WorkerPool* t_pool = nullptr;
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
    // A job promised to this thread while its last job ended runs next, unless continuations
    // queued here would keep it waiting: it goes to another thread then.
    Job job = self->announced ? take_promised(*self) : Job();
    if (job && !self->local.empty()) post(std::exchange(job, nullptr), false);
    if (!job && !self->local.empty()) {
      job = take_front(self->local);
    } else if (!job) {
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
    // A thread ended inside a job after announcing its end must not keep what it was promised.
    struct Ended {
      WorkerPool& pool;
      Worker& self;
      bool returned = false;
      ~Ended() {
        if (!returned && self.announced) {
          if (Job promised = pool.take_promised(self)) pool.post(std::move(promised), false);
        }
      }
    } ended{*this, *self};
    try {
      job();
    } catch (...) {
      rethrow_if_forced_unwind();  // the thread is being ended: swallowing that would abort
    }
    ended.returned = true;
  }
}

// Takes `self` off ending_ and returns the job a post promised it, if any.
WorkerPool::Job WorkerPool::take_promised(Worker& self) {
  self.announced = false;
  std::lock_guard lock(mu_);
  if (self.ending) {
    self.ending = false;
    std::erase(ending_, &self);
  }
  return std::move(self.handed);
}

void WorkerPool::ending_job() {
  WorkerPool* pool = t_pool;
  if (pool == nullptr) return;
  auto* self = static_cast<Worker*>(t_worker);
  self->announced = true;
  std::lock_guard lock(pool->mu_);
  if (self->ending || self->handed || pool->stopped_.load(std::memory_order_relaxed)) return;
  self->ending = true;
  pool->ending_.push_back(self);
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
    if (!stopped_.load(std::memory_order_relaxed) && !ending_.empty()) {
      // Taken by that thread when its job returns: nobody to wake.
      Worker* ending = ending_.back();
      ending_.pop_back();
      ending->ending = false;
      ending->handed = std::move(job);
    } else if (!stopped_.load(std::memory_order_relaxed) && !idle_.empty()) {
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
