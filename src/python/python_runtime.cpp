#include "python/python_runtime.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "python/py_ref.hpp"

namespace velsar::python {

namespace {

std::atomic<const PythonRuntime*> g_runtime{nullptr};
// Guards g_filling and g_filler; never held while taking the interpreter lock. Both are never
// destroyed: a filler that the finalising interpreter ends (it waits for the interpreter lock
// inside an import) never finishes its fill, so threads may still wait here while the process
// exits, and destroying a condition variable with waiters would block the exit for good.
std::mutex* g_mutex = new std::mutex();
std::condition_variable* g_filled = new std::condition_variable();
bool g_filling = false;
std::thread::id g_filler;

// Runs in the child of fork, on its only thread. A fill that another thread of the parent was
// running does not exist here, and that thread may have held the mutex: the cell and its fill
// state are made anew, and the child fills its own cache on first need (the parent's references,
// still valid, are simply kept).
void after_fork_in_child() {
  g_runtime.store(nullptr, std::memory_order_relaxed);
  g_mutex = new std::mutex();
  g_filled = new std::condition_variable();
  g_filling = false;
  g_filler = std::thread::id();
}

PyRef attr(PyObject* owner, const char* name) {
  return PyRef::steal(PyObject_GetAttrString(owner, name));
}

// Imports and looks up the twelve objects in their fixed order. Returns nullptr with the
// exception set on the first failure, releasing what was taken.
PythonRuntime* fill() {
  PyRef values = PyRef::steal(PyImport_ImportModule("velsar.values"));
  if (!values) return nullptr;
  PyRef datetime_module = PyRef::steal(PyImport_ImportModule("datetime"));
  if (!datetime_module) return nullptr;
  PyRef api = PyRef::steal(PyImport_ImportModule("velsar._api"));
  if (!api) return nullptr;
  PyRef keyword = attr(values.get(), "Keyword");
  if (!keyword) return nullptr;
  PyRef symbol = attr(values.get(), "Symbol");
  if (!symbol) return nullptr;
  PyRef entity_id = attr(values.get(), "EntityId");
  if (!entity_id) return nullptr;
  PyRef edn_list = attr(values.get(), "EdnList");
  if (!edn_list) return nullptr;
  PyRef tagged = attr(values.get(), "Tagged");
  if (!tagged) return nullptr;
  PyRef datetime = attr(datetime_module.get(), "datetime");
  if (!datetime) return nullptr;
  PyRef timezone = attr(datetime_module.get(), "timezone");
  if (!timezone) return nullptr;
  PyRef utc = attr(timezone.get(), "utc");
  if (!utc) return nullptr;
  PyRef uuid_module = PyRef::steal(PyImport_ImportModule("uuid"));
  if (!uuid_module) return nullptr;
  PyRef uuid = attr(uuid_module.get(), "UUID");
  if (!uuid) return nullptr;
  PyRef unix_millis = attr(api.get(), "_unix_millis");
  if (!unix_millis) return nullptr;
  PyRef tx_report_data = attr(api.get(), "_TxReportData");
  if (!tx_report_data) return nullptr;
  PyRef datom = attr(api.get(), "Datom");
  if (!datom) return nullptr;
  PyRef db_stats = attr(api.get(), "DbStats");
  if (!db_stats) return nullptr;
  bool plain = true;
  for (PyObject* cls : {keyword.get(), symbol.get(), entity_id.get(), edn_list.get(), tagged.get(),
                        datetime.get(), uuid.get()}) {
    plain = plain && Py_IS_TYPE(cls, &PyType_Type);
  }
  // The references are kept for the life of the process.
  return new PythonRuntime{keyword.release(),     symbol.release(),      entity_id.release(),
                           edn_list.release(),    tagged.release(),      datetime.release(),
                           utc.release(),         uuid.release(),        unix_millis.release(),
                           tx_report_data.release(), datom.release(),     db_stats.release(),
                           plain};
}

}  // namespace

const PythonRuntime* python_runtime() {
  if (const PythonRuntime* rt = g_runtime.load(std::memory_order_acquire)) return rt;
  // Registered on the first fill, under the interpreter lock: a fork before it has nothing to
  // reset.
  static const bool registered = pthread_atfork(nullptr, nullptr, &after_fork_in_child) == 0;
  (void)registered;
  const auto self = std::this_thread::get_id();
  for (;;) {
    {
      std::unique_lock lock(*g_mutex);
      if (const PythonRuntime* rt = g_runtime.load(std::memory_order_acquire)) return rt;
      if (!g_filling) {
        g_filling = true;
        g_filler = self;
        break;
      }
      if (g_filler == self) {
        PyErr_SetString(PyExc_RuntimeError, kReentrantFillMessage);
        return nullptr;
      }
    }
    // Another thread fills; it needs the interpreter lock to do so, so wait without it. The
    // mutex is released before the interpreter lock is taken again.
    Py_BEGIN_ALLOW_THREADS
    {
      std::unique_lock lock(*g_mutex);
      g_filled->wait(lock, [] { return !g_filling; });
    }
    Py_END_ALLOW_THREADS
  }
  PythonRuntime* filled = fill();
  {
    std::lock_guard lock(*g_mutex);
    if (filled) g_runtime.store(filled, std::memory_order_release);
    g_filling = false;
  }
  g_filled->notify_all();
  return filled;
}

}  // namespace velsar::python
