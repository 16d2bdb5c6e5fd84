#include "python/running_loop.hpp"

#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace velsar::python {

namespace {

// Forks that led to this process, counted in the child; a loop kept before a fork is not the
// child's running loop.
std::atomic<std::uint64_t> g_forks{0};

void count_fork_in_child() { g_forks.fetch_add(1, std::memory_order_relaxed); }

// What asyncio keeps for the thread's running loop went into the thread state's dict under this
// key up to 3.13; later interpreters keep it elsewhere, and every call asks asyncio then.
#if PY_VERSION_HEX < 0x030E0000
constexpr bool kAsyncioKeepsLoopInThreadDict = true;
#else
constexpr bool kAsyncioKeepsLoopInThreadDict = false;
#endif

struct Keys {
  PyObject* asyncio_loop;  // asyncio's entry in the thread state's dict
  PyObject* kept;          // ours: a tuple (asyncio's entry, loop, forks)
  PyObject* get_running_loop;
};

// Made once, with the interpreter lock, and kept for the life of the process.
const Keys* g_keys = nullptr;

// REQUIRES: the interpreter lock is held.
const Keys* keys() {
  if (g_keys) return g_keys;
  PyRef asyncio = PyRef::steal(PyImport_ImportModule("asyncio"));
  if (!asyncio) return nullptr;
  PyRef get_running_loop = PyRef::steal(PyObject_GetAttrString(asyncio.get(), "get_running_loop"));
  if (!get_running_loop) return nullptr;
  PyRef asyncio_loop = PyRef::steal(PyUnicode_InternFromString("__asyncio_running_event_loop__"));
  if (!asyncio_loop) return nullptr;
  PyRef kept = PyRef::steal(PyUnicode_InternFromString("_velsar_running_loop"));
  if (!kept) return nullptr;
  pthread_atfork(nullptr, nullptr, &count_fork_in_child);
  g_keys = new Keys{asyncio_loop.release(), kept.release(), get_running_loop.release()};
  return g_keys;
}

}  // namespace

PyRef running_loop() {
  const Keys* k = keys();
  if (!k) return {};
  // Borrowed from the thread state, which outlives this call.
  PyObject* dict = kAsyncioKeepsLoopInThreadDict ? PyThreadState_GetDict() : nullptr;
  PyObject* entry = dict ? PyDict_GetItemWithError(dict, k->asyncio_loop) : nullptr;
  if (PyErr_Occurred()) return {};
  const std::uint64_t forks = g_forks.load(std::memory_order_relaxed);
  if (entry) {
    PyObject* kept = PyDict_GetItemWithError(dict, k->kept);
    if (PyErr_Occurred()) return {};
    // The kept tuple holds asyncio's entry, so the entry compared is never a new object at the
    // address of a released one.
    if (kept && PyTuple_CheckExact(kept) && PyTuple_GET_SIZE(kept) == 3 &&
        PyTuple_GET_ITEM(kept, 0) == entry && PyLong_CheckExact(PyTuple_GET_ITEM(kept, 2)) &&
        PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(kept, 2)) == forks) {
      return PyRef::borrow(PyTuple_GET_ITEM(kept, 1));
    }
  }
  // Held across the call, which does not change the entry (it only reads it).
  PyRef held = PyRef::borrow(entry);
  PyRef loop = PyRef::steal(PyObject_CallNoArgs(k->get_running_loop));
  if (!loop || !entry) return loop;
  PyRef forks_value = PyRef::steal(PyLong_FromUnsignedLongLong(forks));
  PyRef kept = forks_value ? PyRef::steal(PyTuple_Pack(3, entry, loop.get(), forks_value.get()))
                           : PyRef();
  if (!kept || PyDict_SetItem(dict, k->kept, kept.get()) < 0) return {};
  return loop;
}

}  // namespace velsar::python
