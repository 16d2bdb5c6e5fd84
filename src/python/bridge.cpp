#include "python/bridge.hpp"

#include <atomic>
#include <iterator>
#include <memory>
#include <new>
#include <utility>

#include <asio/this_coro.hpp>

#include "python/courier.hpp"
#include "python/raise_ffi_error.hpp"
#include "python/running_loop.hpp"
#include "runtime/forced_unwind.hpp"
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

// Method names, interned once (under the interpreter lock, by the first spawn) and kept for the
// life of the process.
struct Names {
  PyObject* cancelled;
  PyObject* set_result;
  PyObject* set_exception;
  PyObject* create_future;
  PyObject* add_done_callback;
  PyObject* remove_done_callback;
  PyObject* call_soon_threadsafe;
  PyObject* context;  // the keyword-names tuple ("context",)
};

const Names* g_names = nullptr;

// REQUIRES: the interpreter lock is held.
bool init_names() {
  if (g_names) return true;
  auto* n = new Names{};
  PyObject** slots[] = {&n->cancelled,         &n->set_result,           &n->set_exception,
                        &n->create_future,     &n->add_done_callback,    &n->remove_done_callback,
                        &n->call_soon_threadsafe};
  const char* texts[] = {"cancelled",     "set_result",        "set_exception",
                         "create_future", "add_done_callback", "remove_done_callback",
                         "call_soon_threadsafe"};
  for (std::size_t i = 0; i < std::size(slots); ++i) {
    *slots[i] = PyUnicode_InternFromString(texts[i]);
    if (!*slots[i]) return false;  // the partial set is left: made again on the next call
  }
  n->context = Py_BuildValue("(s)", "context");
  if (!n->context) return false;
  g_names = n;
  return true;
}

PyObject* call_method(PyObject* self, PyObject* name) {
  return PyObject_VectorcallMethod(name, &self, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

PyObject* call_method(PyObject* self, PyObject* name, PyObject* arg) {
  PyObject* args[] = {self, arg};
  return PyObject_VectorcallMethod(name, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

// The future's done callback, one small object per call: a cancelled future aborts its work
// through it, and the worker that finishes the work reads through it whether the future was
// cancelled, to build nothing then. It refers to no Python object, so the collector does not
// track it.
struct CallObject {
  PyObject_HEAD
  runtime::TaskHandle task;  // set and read on the loop's thread only
  std::atomic<bool> cancelled;
};

bool cancelled(PyObject* call) {
  return reinterpret_cast<CallObject*>(call)->cancelled.load(std::memory_order_relaxed);
}

// The loop, future and context of one call. Created with the interpreter lock; released with the
// lock by the worker that delivers the result, or, when an aborted work drops it, by the courier.
struct Target {
  PyRef loop;
  PyRef future;
  PyRef context;
  PyRef on_done;  // the future's done callback (a CallObject), removed again when a result is set

  Target() = default;
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;
  // REQUIRES: the interpreter lock is held.
  void release() {
    loop = PyRef();
    future = PyRef();
    context = PyRef();
    on_done = PyRef();
  }

  // Dropped on a run-time worker (an aborted task): the references go to the courier, which
  // releases them with the interpreter lock.
  ~Target() {
    if (!loop && !future && !context && !on_done) return;
    PyObject* refs[] = {loop.release(), future.release(), context.release(), on_done.release()};
    courier_post([a = refs[0], b = refs[1], c = refs[2], d = refs[3]] {
      Py_XDECREF(a);
      Py_XDECREF(b);
      Py_XDECREF(c);
      Py_XDECREF(d);
    });
  }
};

// resolve(future, failed, value, on_done): run on the loop's thread. The done callback, which
// only matters for a cancellation, is removed first, so the loop does not run it for the result.
// A future already done (cancelled) keeps its state: finishing a future hands its callbacks to
// the loop and forgets them, so the callback is found and removed exactly while the future is
// not done.
PyObject* resolve(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 4) {
    PyErr_SetString(PyExc_TypeError, "resolve() takes 4 arguments");
    return nullptr;
  }
  PyRef removed = PyRef::steal(call_method(args[0], g_names->remove_done_callback, args[3]));
  if (!removed) return nullptr;
  const long count = PyLong_AsLong(removed.get());
  if (count == -1 && PyErr_Occurred()) return nullptr;
  if (count == 0) Py_RETURN_NONE;
  return call_method(args[0], args[1] == Py_True ? g_names->set_exception : g_names->set_result,
                     args[2]);
}

PyMethodDef kResolve = {"_velsar_resolve",
                        reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(resolve)),
                        METH_FASTCALL, nullptr};

// Calling the done callback (by the loop, with the future): a cancelled future aborts its work.
PyObject* call_on_done(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* future = nullptr;
  if (kwargs || !PyArg_UnpackTuple(args, "on_done", 1, 1, &future)) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "on_done() takes 1 argument");
    return nullptr;
  }
  PyRef is_cancelled = PyRef::steal(call_method(future, g_names->cancelled));
  if (!is_cancelled) return nullptr;
  if (is_cancelled.get() == Py_True) {
    auto* call = reinterpret_cast<CallObject*>(self);
    call->cancelled.store(true, std::memory_order_relaxed);
    call->task.abort();
  }
  Py_RETURN_NONE;
}

void call_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto* call = reinterpret_cast<CallObject*>(self);
  call->task.~TaskHandle();
  call->cancelled.~atomic();
  type->tp_free(self);
  Py_DECREF(type);
}

PyType_Slot kCallSlots[] = {
    {Py_tp_call, reinterpret_cast<void*>(call_on_done)},
    {Py_tp_dealloc, reinterpret_cast<void*>(call_dealloc)},
    {0, nullptr},
};

PyType_Spec kCallSpec = {
    "velsar._velsar_call", sizeof(CallObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, kCallSlots};

// The type of the done callbacks: made on the first call and kept for the life of the process.
PyTypeObject* g_call_type = nullptr;

// REQUIRES: the interpreter lock is held. A new CallObject, or nullptr with the exception set.
PyRef new_call() {
  if (!g_call_type) {
    g_call_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&kCallSpec));
    if (!g_call_type) return {};
  }
  PyObject* self = g_call_type->tp_alloc(g_call_type, 0);
  if (!self) return {};
  auto* call = reinterpret_cast<CallObject*>(self);
  new (&call->task) runtime::TaskHandle();
  new (&call->cancelled) std::atomic<bool>(false);
  return PyRef::steal(self);
}

// Builds the result and posts it to the loop; runs on a run-time worker with the interpreter
// lock. Python references are held in plain pointers and released right after the calls that use
// them, so a thread ended inside a call leaves them behind instead of releasing them unlocked.
void deliver_result(Target& target, Deliver& deliver) {
  if (cancelled(target.on_done.get())) {
    // The future is done already: nothing to build, nobody to tell.
    target.release();
    return;
  }
  PyObject* result = nullptr;
  try {
    result = deliver ? deliver().release() : Py_NewRef(Py_None);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (...) {
    runtime::rethrow_if_forced_unwind();  // the thread is being ended: let it go
    // Escaping, it would leave this worker holding the interpreter lock for good.
    PyErr_SetString(PyExc_SystemError, "the result of a velsar call could not be built");
  }
  const bool failed = result == nullptr;
  if (failed) result = fetch_exception().release();
  if (!result) {  // not even the exception could be built
    PyErr_Clear();
    target.release();
    return;
  }
  // Made once and kept for the life of the process.
  static PyObject* const resolver = PyCFunction_New(&kResolve, nullptr);
  if (resolver) {
    // The loop may run, and make its next call, as soon as it is told, even before this returns
    // (writing to the loop's wake-up socket releases the lock): that call's work is kept for this
    // thread, which is all but done, rather than waking another.
    runtime::WorkerPool::ending_job();
    PyObject* args[] = {target.loop.get(),  resolver, target.future.get(),
                        failed ? Py_True : Py_False, result, target.on_done.get(),
                        target.context.get()};
    PyObject* posted = PyObject_VectorcallMethod(g_names->call_soon_threadsafe, args,
                                                 6 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                 g_names->context);
    Py_XDECREF(posted);
  }
  // A loop closed meanwhile refuses with RuntimeError: nobody waits for the result any more.
  PyErr_Clear();
  Py_DECREF(result);
  target.release();
}

// A work's result on its way to the loop: made at the call, filled in by the work once it has a
// result to deliver, and taken by the task's last job (runtime::spawn's `then`), which runs on the
// thread that finished the work once the task is over.
struct Delivery {
  Target target;
  Deliver deliver;
  bool ready = false;  // set by the work; read by the last job, which runs after it
  // A plain function's work, held here so that the job running it refers to the Delivery alone.
  DirectWork direct;
};

// This worker thread's Python thread state, made on its first delivery and kept for the thread's
// life (the workers never end), so a delivery costs no thread-state set-up.
thread_local PyThreadState* t_worker_state = nullptr;

// The task's last job. It runs as a plain job of the run time, so the stack below it is only the
// run time's loop: a thread that the interpreter ends while it waits for the lock (during
// finalisation) unwinds through nothing that could swallow the unwinding, and `delivery`, held by
// a plain pointer, is left behind rather than destroyed without the lock. Being the last thing
// the thread does for the task, the thread is free for the loop's next call right after the loop
// has been told (WorkerPool::ending_job).
void deliver_on_worker(Delivery* delivery) {
  if (!delivery->ready) {
    // Aborted, or its future cancelled while it waited (a stopped read): nothing to build, and
    // the references go to the courier with the target.
    delete delivery;
    return;
  }
  if (interpreter_finalizing()) return;  // left to the dying interpreter
  if (t_worker_state == nullptr) {
    PyGILState_Ensure();  // never released: the thread state stays bound to this thread
    t_worker_state = PyThreadState_Get();
  } else {
    PyEval_RestoreThread(t_worker_state);
  }
  deliver_result(delivery->target, delivery->deliver);
  // What the result was built from (the engine's whole result) is freed once the lock is
  // released, while the loop takes the result: the loop's thread and this one each free what is
  // theirs at the same time, and this thread frees what it allocated itself.
  Deliver spent = std::move(delivery->deliver);
  delete delivery;
  PyEval_SaveThread();
  spent = nullptr;
}

asio::awaitable<void> run_and_deliver(Delivery* delivery, asio::awaitable<Deliver> work) {
  Deliver deliver;
  try {
    deliver = co_await std::move(work);
  } catch (const std::bad_alloc&) {
    // Cancellation also unwinds through here (as asio::system_error) and must go on unwinding.
    deliver = [] { return PyRef::steal(PyErr_NoMemory()); };
  }
  // A work whose future was cancelled while it waited (a stopped read) builds nothing. (One
  // cancelled while it ran in place is told by its call's flag, at the delivery.)
  const asio::cancellation_state cancelled = co_await asio::this_coro::cancellation_state;
  if (cancelled.cancelled() != asio::cancellation_type::none) co_return;
  // Not taken here: a coroutine's frame must never be unwound by an ended thread.
  delivery->deliver = std::move(deliver);
  delivery->ready = true;
}

// The job of a DirectWork: runs the work unless the future was cancelled first, and leaves its
// result for the task's last job (deliver_on_worker), as run_and_deliver does. The work, and what
// it holds, goes before the result is built.
void run_direct(Delivery* delivery, const std::stop_token& stop) {
  DirectWork work = std::move(delivery->direct);  // gone when this returns, run or not
  if (stop.stop_requested()) return;
  Deliver deliver;
  try {
    deliver = work(stop);
  } catch (const std::bad_alloc&) {
    deliver = [] { return PyRef::steal(PyErr_NoMemory()); };
  } catch (...) {
    runtime::rethrow_if_forced_unwind();  // the thread is being ended: let it go
    deliver = [] {
      PyErr_SetString(PyExc_SystemError, "the result of a velsar call could not be built");
      return PyRef();
    };
  }
  work = nullptr;
  if (stop.stop_requested()) return;  // cancelled while it ran: nothing to build
  delivery->deliver = std::move(deliver);
  delivery->ready = true;
}

// A Delivery not handed to a task yet, released at once (the interpreter lock is held).
struct Unstarted {
  Delivery* delivery = new Delivery();
  Unstarted() = default;
  Unstarted(const Unstarted&) = delete;
  Unstarted& operator=(const Unstarted&) = delete;
  ~Unstarted() {
    if (!delivery) return;
    delivery->target.release();
    delete delivery;
  }
};

// At the call: takes the loop, context and future, starts the work with `start` (given the
// Delivery its task fills in and hands on in its last job, which owns it from then on) and adds
// the done callback that aborts it.
template <class Start>
PyObject* start_awaitable(Start start) {
  if (!init_names()) return nullptr;
  if (!courier_start()) {
    PyErr_SetString(PyExc_RuntimeError, "cannot start the velsar courier thread");
    return nullptr;
  }
  Unstarted unstarted;
  Target& target = unstarted.delivery->target;
  target.loop = running_loop();
  if (!target.loop) return nullptr;
  target.context = PyRef::steal(PyContext_CopyCurrent());
  if (!target.context) return nullptr;
  target.future = PyRef::steal(call_method(target.loop.get(), g_names->create_future));
  if (!target.future) return nullptr;
  // Our own references: once started, the work may drop `target` on another thread.
  PyRef future = target.future;
  PyRef context = target.context;

  PyRef on_done = new_call();
  if (!on_done) return nullptr;
  target.on_done = on_done;
  auto* call = reinterpret_cast<CallObject*>(on_done.get());
  call->task = start(std::exchange(unstarted.delivery, nullptr));
  // A future whose callback cannot be added could never stop the work: abort it at once then.
  // The callback gets the context already copied, rather than a second copy of the same one.
  PyObject* add_args[] = {future.get(), on_done.get(), context.get()};
  PyRef added = PyRef::steal(PyObject_VectorcallMethod(
      g_names->add_done_callback, add_args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, g_names->context));
  if (!added) {
    call->task.abort();
    return nullptr;
  }
  return future.release();
}

}  // namespace

PyObject* spawn_awaitable(asio::awaitable<Deliver> work, runtime::Placement where) {
  return start_awaitable([&work, where](Delivery* delivery) {
    return runtime::spawn(run_and_deliver(delivery, std::move(work)), where,
                          [delivery] { deliver_on_worker(delivery); });
  });
}

PyObject* spawn_awaitable(DirectWork work, runtime::Placement where) {
  return start_awaitable([&work, where](Delivery* delivery) {
    delivery->direct = std::move(work);
    return runtime::spawn(
        [delivery](const std::stop_token& stop) { run_direct(delivery, stop); }, where,
        [delivery] { deliver_on_worker(delivery); });
  });
}

}  // namespace velsar::python
