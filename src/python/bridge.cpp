#include "python/bridge.hpp"

#include <memory>
#include <utility>

#include "python/courier.hpp"
#include "python/raise_ffi_error.hpp"
#include "runtime/runtime.hpp"

namespace velsar::python {

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing();
#else
  return _Py_IsFinalizing();
#endif
}

namespace {

// The loop, future and context of one call. Created with the interpreter lock; released by the
// courier, with the lock, whichever thread drops the last owner.
struct Target {
  PyRef loop;
  PyRef future;
  PyRef context;

  Target() = default;
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;
  // REQUIRES: the interpreter lock is held.
  void release() {
    loop = PyRef();
    future = PyRef();
    context = PyRef();
  }

  // Dropped on a run-time worker (an aborted task): the references go to the courier, which
  // releases them with the interpreter lock.
  ~Target() {
    if (!loop && !future && !context) return;
    PyObject* refs[] = {loop.release(), future.release(), context.release()};
    courier_post([a = refs[0], b = refs[1], c = refs[2]] {
      Py_XDECREF(a);
      Py_XDECREF(b);
      Py_XDECREF(c);
    });
  }
};

// resolve(future, failed, value): run on the loop's thread. A future already done (cancelled)
// keeps its state.
PyObject* resolve(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3) {
    PyErr_SetString(PyExc_TypeError, "resolve() takes 3 arguments");
    return nullptr;
  }
  PyRef done = PyRef::steal(PyObject_CallMethod(args[0], "done", nullptr));
  if (!done) return nullptr;
  const int is_done = PyObject_IsTrue(done.get());
  if (is_done < 0) return nullptr;
  if (is_done) Py_RETURN_NONE;
  const char* method = args[1] == Py_True ? "set_exception" : "set_result";
  return PyObject_CallMethod(args[0], method, "O", args[2]);
}

PyMethodDef kResolve = {"_velsar_resolve",
                        reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(resolve)),
                        METH_FASTCALL, nullptr};

constexpr const char* kTaskCapsule = "velsar.TaskHandle";

void delete_task_capsule(PyObject* capsule) {
  delete static_cast<runtime::TaskHandle*>(PyCapsule_GetPointer(capsule, kTaskCapsule));
}

// The future's done callback: a cancelled future aborts its work.
PyObject* on_future_done(PyObject* capsule, PyObject* future) {
  PyRef cancelled = PyRef::steal(PyObject_CallMethod(future, "cancelled", nullptr));
  if (!cancelled) return nullptr;
  if (cancelled.get() == Py_True) {
    auto* task = static_cast<runtime::TaskHandle*>(PyCapsule_GetPointer(capsule, kTaskCapsule));
    if (!task) return nullptr;
    task->abort();
  }
  Py_RETURN_NONE;
}

PyMethodDef kOnDone = {"_velsar_on_done", on_future_done, METH_O, nullptr};

// Builds the result and posts it to the loop; runs on the courier with the interpreter lock.
// Python references are held in plain pointers and released right after the calls that use
// them, so a courier ended inside a call leaves them behind instead of releasing them unlocked.
void deliver_result(Target& target, Deliver& deliver) {
  PyObject* result = deliver ? deliver().release() : Py_NewRef(Py_None);
  const bool failed = result == nullptr;
  if (failed) result = fetch_exception().release();
  deliver = nullptr;
  if (!result) {  // not even the exception could be built
    PyErr_Clear();
    target.release();
    return;
  }
  // Made once and kept for the life of the process.
  static PyObject* const resolver = PyCFunction_New(&kResolve, nullptr);
  static PyObject* const kwnames = Py_BuildValue("(s)", "context");
  PyObject* call_soon = PyObject_GetAttrString(target.loop.get(), "call_soon_threadsafe");
  if (resolver && call_soon && kwnames) {
    PyObject* args[] = {resolver, target.future.get(), failed ? Py_True : Py_False, result,
                        target.context.get()};
    PyObject* posted = PyObject_Vectorcall(call_soon, args, 4, kwnames);
    Py_XDECREF(posted);
  }
  // A loop closed meanwhile refuses with RuntimeError: nobody waits for the result any more.
  PyErr_Clear();
  Py_XDECREF(call_soon);
  Py_DECREF(result);
  target.release();
}

asio::awaitable<void> run_and_deliver(std::shared_ptr<Target> target,
                                      asio::awaitable<Deliver> work) {
  Deliver deliver;
  try {
    deliver = co_await std::move(work);
  } catch (const std::bad_alloc&) {
    // Cancellation also unwinds through here (as asio::system_error) and must go on unwinding.
    deliver = [] { return PyRef::steal(PyErr_NoMemory()); };
  }
  courier_post([target = std::move(target), deliver = std::move(deliver)]() mutable {
    deliver_result(*target, deliver);
  });
}

}  // namespace

PyObject* spawn_awaitable(asio::awaitable<Deliver> work) {
  if (!courier_start()) {
    PyErr_SetString(PyExc_RuntimeError, "cannot start the velsar courier thread");
    return nullptr;
  }
  // asyncio.get_running_loop, looked up once and kept for the life of the process.
  static PyObject* get_running_loop = nullptr;
  if (!get_running_loop) {
    PyRef asyncio = PyRef::steal(PyImport_ImportModule("asyncio"));
    if (!asyncio) return nullptr;
    get_running_loop = PyObject_GetAttrString(asyncio.get(), "get_running_loop");
    if (!get_running_loop) return nullptr;
  }
  auto target = std::make_shared<Target>();
  target->loop = PyRef::steal(PyObject_CallNoArgs(get_running_loop));
  if (!target->loop) return nullptr;
  target->context = PyRef::steal(PyContext_CopyCurrent());
  if (!target->context) return nullptr;
  target->future = PyRef::steal(PyObject_CallMethod(target->loop.get(), "create_future", nullptr));
  if (!target->future) return nullptr;
  PyRef future = target->future;

  auto* handle = new runtime::TaskHandle();
  PyRef capsule = PyRef::steal(PyCapsule_New(handle, kTaskCapsule, delete_task_capsule));
  if (!capsule) {
    delete handle;
    return nullptr;
  }
  PyRef on_done = PyRef::steal(PyCFunction_New(&kOnDone, capsule.get()));
  if (!on_done) return nullptr;
  // A future whose callback cannot be added could never stop the work: abort it at once then.
  *handle = runtime::spawn(run_and_deliver(std::move(target), std::move(work)));
  PyRef added = PyRef::steal(PyObject_CallMethod(future.get(), "add_done_callback", "O", on_done.get()));
  if (!added) {
    handle->abort();
    return nullptr;
  }
  return future.release();
}

}  // namespace velsar::python
