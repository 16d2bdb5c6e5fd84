#include "python/python_runtime.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <thread>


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

// Imports and looks up the twelve objects in their fixed order. Returns nullptr with the
// exception set on the first failure, releasing what was taken. What it holds meanwhile is held
// by plain pointers, not PyRefs: the finalising interpreter may end this thread inside an import
// (where it waits for the interpreter lock), and PyRefs destroyed by that unwinding would release
// their objects without the lock; plain pointers are left behind instead.
PythonRuntime* fill() {
  PyObject* held[17];
  std::size_t count = 0;
  auto take = [&](PyObject* object) {
    if (object) held[count++] = object;
    return object;
  };
  auto failed = [&]() -> PythonRuntime* {
    while (count > 0) Py_DECREF(held[--count]);
    return nullptr;
  };
  PyObject* values = take(PyImport_ImportModule("velsar.values"));
  if (!values) return failed();
  PyObject* datetime_module = take(PyImport_ImportModule("datetime"));
  if (!datetime_module) return failed();
  PyObject* api = take(PyImport_ImportModule("velsar._api"));
  if (!api) return failed();
  // The lookups in their fixed order; the twelve kept are marked.
  struct Lookup {
    PyObject* const* owner;
    const char* name;
  };
  PyObject* timezone = nullptr;
  PyObject* uuid_module = nullptr;
  PyObject* found[14] = {};
  const Lookup lookups[] = {
      {&values, "Keyword"},  {&values, "Symbol"},         {&values, "EntityId"},
      {&values, "EdnList"},  {&values, "Tagged"},         {&datetime_module, "datetime"},
      {&datetime_module, "timezone"}, {&timezone, "utc"}, {nullptr, "uuid"},
      {&uuid_module, "UUID"}, {&api, "_unix_millis"},     {&api, "_TxReportData"},
      {&api, "Datom"},       {&api, "DbStats"},
  };
  for (std::size_t i = 0; i < std::size(lookups); ++i) {
    const Lookup& l = lookups[i];
    found[i] = take(l.owner ? PyObject_GetAttrString(*l.owner, l.name)
                            : PyImport_ImportModule(l.name));
    if (!found[i]) return failed();
    if (i == 6) timezone = found[i];
    if (i == 8) uuid_module = found[i];
  }
  bool plain = true;
  for (std::size_t i : {0, 1, 2, 3, 4, 5, 9}) plain = plain && Py_IS_TYPE(found[i], &PyType_Type);
  // The twelve references are kept for the life of the process; the modules and the timezone
  // class only served the lookups.
  auto* filled = new PythonRuntime{found[0], found[1], found[2], found[3],  found[4],  found[5],
                                   found[7], found[9], found[10], found[11], found[12], found[13],
                                   plain};
  for (PyObject* served : {values, datetime_module, api, timezone, uuid_module}) Py_DECREF(served);
  return filled;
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
