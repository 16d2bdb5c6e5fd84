#include "python/courier.hpp"

#include <Python.h>
#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>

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

// Leaked on purpose: the thread may run while the process exits.
Courier& courier() {
  static Courier* instance = new Courier();
  return *instance;
}

void* courier_main(void*) {
  Courier& c = courier();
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

bool start_courier() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, kCourierStackBytes);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, &courier_main, nullptr);
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  pthread_setname_np(thread, "velsar-courier");
  return true;
}

}  // namespace

bool courier_start() {
  static std::mutex mutex;
  static bool started = false;
  std::lock_guard lock(mutex);
  if (!started) started = start_courier();
  return started;
}

void courier_post(CourierJob job) {
  Courier& c = courier();
  {
    std::lock_guard lock(c.mutex);
    c.queue->push_back(std::move(job));
  }
  c.ready.notify_one();
}

}  // namespace velsar::python
