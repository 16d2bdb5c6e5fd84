#include "python/courier.hpp"

#include <Python.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>

#include "python/bridge.hpp"

namespace velsar::python {

namespace {

// Big enough for results nested to the conversion's depth limit with room to spare.
constexpr std::size_t kCourierStackBytes = 16u << 20;

struct Courier {
  std::mutex mutex;  // never held while taking the interpreter lock
  std::condition_variable ready;
  std::deque<CourierJob>* queue = new std::deque<CourierJob>();
};

// The current process's courier: set once its thread has started. Never destroyed, since the
// thread may run while the process exits. A child made by fork has no courier thread; its first
// post starts one of its own, and the parent's courier (with the jobs it had not run) is left
// behind untouched. `g_start` serialises the start and is re-made in the child.
std::atomic<Courier*> g_courier{nullptr};
std::mutex g_start;

void after_fork_in_child() {
  g_courier.store(nullptr, std::memory_order_relaxed);
  new (&g_start) std::mutex();
}

void* courier_main(void* arg) {
  Courier& c = *static_cast<Courier*>(arg);
  // One thread state for the thread's whole life, rather than one per batch.
  PyGILState_Ensure();
  PyThreadState* state = PyEval_SaveThread();
  for (;;) {
    std::deque<CourierJob>* batch = nullptr;
    {
      std::unique_lock lock(c.mutex);
      c.ready.wait(lock, [&] { return !c.queue->empty(); });
      batch = c.queue;
      c.queue = new std::deque<CourierJob>();
    }
    // The batch is held by a plain pointer: if the interpreter ends this thread while it waits
    // for the lock or runs a job, nothing of the batch is destroyed without the lock.
    if (interpreter_finalizing()) continue;  // dropped, not destroyed
    PyEval_RestoreThread(state);
    for (CourierJob& job : *batch) job();
    delete batch;
    state = PyEval_SaveThread();
  }
  return nullptr;
}

bool start_courier(Courier* c) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, kCourierStackBytes);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, &courier_main, c);
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  pthread_setname_np(thread, "velsar-courier");
  return true;
}

}  // namespace

bool courier_start() {
  if (g_courier.load(std::memory_order_acquire)) return true;
  std::lock_guard lock(g_start);
  if (g_courier.load(std::memory_order_relaxed)) return true;
  static const bool registered = pthread_atfork(nullptr, nullptr, &after_fork_in_child) == 0;
  (void)registered;
  auto* c = new Courier();
  if (!start_courier(c)) {
    delete c;
    return false;
  }
  g_courier.store(c, std::memory_order_release);
  return true;
}

void courier_post(CourierJob job) {
  Courier& c = *g_courier.load(std::memory_order_acquire);
  {
    std::lock_guard lock(c.mutex);
    c.queue->push_back(std::move(job));
  }
  c.ready.notify_one();
}

}  // namespace velsar::python
