#include "python/bridge.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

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
  PyObject* add_reader;
  PyObject* is_closed;
  PyObject* call_soon;
  PyObject* context;  // the keyword-names tuple ("context",)
};

const Names* g_names = nullptr;

// REQUIRES: the interpreter lock is held.
bool init_names() {
  if (g_names) return true;
  auto* n = new Names{};
  PyObject** slots[] = {&n->cancelled,         &n->set_result,           &n->set_exception,
                        &n->create_future,     &n->add_done_callback,    &n->remove_done_callback,
                        &n->add_reader,        &n->is_closed,            &n->call_soon};
  const char* texts[] = {"cancelled",     "set_result",        "set_exception",
                         "create_future", "add_done_callback", "remove_done_callback",
                         "add_reader",    "is_closed",         "call_soon"};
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
// through it, and the delivery reads through it whether the future was cancelled, to build
// nothing then. It refers to no Python object, so the collector does not track it.
struct CallObject {
  PyObject_HEAD
  runtime::TaskHandle task;  // set and read on the loop's thread only
  std::atomic<bool> cancelled;
};

bool cancelled(PyObject* call) {
  return reinterpret_cast<CallObject*>(call)->cancelled.load(std::memory_order_relaxed);
}

// The future and context of one call. Created with the interpreter lock; released with the lock
// by the loop's thread that delivers the result, or, when an aborted work (or one whose loop has
// closed) drops it, by the courier.
struct Target {
  PyRef future;
  PyRef context;
  PyRef on_done;  // the future's done callback (a CallObject), removed again when a result is set

  Target() = default;
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;
  // REQUIRES: the interpreter lock is held.
  void release() {
    future = PyRef();
    context = PyRef();
    on_done = PyRef();
  }

  // Dropped off the loop's thread (an aborted task, or a result for a loop closed meanwhile): the
  // references go to the courier, which releases them with the interpreter lock.
  ~Target() {
    if (!future && !context && !on_done) return;
    PyObject* refs[] = {future.release(), context.release(), on_done.release()};
    courier_post([a = refs[0], b = refs[1], c = refs[2]] {
      Py_XDECREF(a);
      Py_XDECREF(b);
      Py_XDECREF(c);
    });
  }
};

// Resolves the future with `result` (as its exception when `failed`); on the loop's thread. The
// done callback, which only matters for a cancellation, is removed first, so the loop does not
// run it for the result. A future already done (cancelled) keeps its state: finishing a future
// hands its callbacks to the loop and forgets them, so the callback is found and removed exactly
// while the future is not done. Returns false with the exception set when a call fails.
bool resolve(PyObject* future, bool failed, PyObject* result, PyObject* on_done) {
  PyRef removed = PyRef::steal(call_method(future, g_names->remove_done_callback, on_done));
  if (!removed) return false;
  const long count = PyLong_AsLong(removed.get());
  if (count == -1 && PyErr_Occurred()) return false;
  if (count == 0) return true;
  PyRef set = PyRef::steal(
      call_method(future, failed ? g_names->set_exception : g_names->set_result, result));
  return static_cast<bool>(set);
}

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

struct Delivery;

// Delivers whose results the loop has built (destroy_on_worker), on their way back to a worker:
// the C++ values they hold were made there. A few, kept in place. Belongs to whoever holds it
// (a mailbox, under the interpreter lock; then a Delivery, whose worker destroys them).
class SpentDelivers {
 public:
  static constexpr std::size_t kMax = 4;

  // Takes `deliver` when there is room (it is then empty); false, leaving it, otherwise.
  bool keep(Deliver& deliver) {
    if (count_ == kMax) return false;
    values_[count_++] = std::exchange(deliver, nullptr);
    return true;
  }
  // Takes every value `from` holds, which is left empty. REQUIRES: *this is empty.
  void take(SpentDelivers& from) {
    for (std::size_t i = 0; i < from.count_; ++i) {
      values_[i] = std::exchange(from.values_[i], nullptr);
    }
    count_ = std::exchange(from.count_, 0);
  }
  // Destroys the values held, on the calling thread.
  void clear() {
    for (std::size_t i = 0; i < count_; ++i) values_[i] = nullptr;
    count_ = 0;
  }

 private:
  std::array<Deliver, kMax> values_;
  std::size_t count_ = 0;
};

// A loop's mailbox: where the workers leave finished works' results for the loop's thread, which
// builds and delivers them. It is an eventfd the loop watches (loop.add_reader): a worker pushes
// a result and writes the eventfd when the list was empty, without the interpreter lock, and the
// loop's reader callback (drain_mailbox) takes the whole list. So a worker never waits for the
// interpreter lock that the loop holds, and the loop is woken at most once per batch of results.
//
// One per loop and process, made by the loop's first call and kept (in g_mailboxes) until a later
// call finds the loop closed or gone: the mailbox is closed then, and what is left in it dropped.
// Its loop is held by a weak reference, so it says whether a loop it is asked about is its own.
struct Mailbox {
  int fd = -1;                   // the eventfd; closed (under `mu`) when the mailbox is closed
  std::uint64_t epoch = 0;       // the process it was made in (runtime::process_epoch)
  PyObject* loop_ref = nullptr;  // a weak reference to the loop; used with the interpreter lock
  std::mutex mu;
  std::vector<Delivery*> ready;  // guarded by `mu`: results not yet taken by the loop
  bool closed = false;           // guarded by `mu`; set with the interpreter lock held too
  SpentDelivers spent;           // guarded by the interpreter lock: for the loop's next call
};

// The mailboxes of live loops, of this process and of parents before a fork (whose locks may
// have been held at the fork: left untouched). Guarded by the interpreter lock; never destroyed.
std::vector<std::shared_ptr<Mailbox>>* g_mailboxes = nullptr;

// A work's result on its way to the loop: made at the call, filled in by the work once it has a
// result to deliver, and taken by the task's last job (runtime::spawn's `then`), which runs on the
// thread that finished the work once the task is over and leaves it in the loop's mailbox.
struct Delivery {
  Target target;
  Deliver deliver;
  bool ready = false;  // set by the work; read by the last job, which runs after it
  // A plain function's work, held here so that the job running it refers to the Delivery alone.
  DirectWork direct;
  std::shared_ptr<Mailbox> mailbox;  // the loop's; taken by the last job
  // Spent Delivers of the loop's earlier calls, destroyed by the task's last job once it has
  // handed the result over (or with the Delivery, wherever it goes).
  SpentDelivers spent;
};

// Where a spent Deliver goes, as the Deliver asked while it ran: destroyed once its result is
// delivered, by a callback of the loop (destroy_after_resume), or by the worker of the loop's
// next call (destroy_on_worker).
enum class SpentGoes : std::uint8_t { Here, AfterResume, ToWorker };

// Set on the loop's thread while a Deliver runs (deliver_result), and by destroy_after_resume
// and destroy_on_worker during it.
thread_local bool t_delivering = false;
thread_local SpentGoes t_spent_goes = SpentGoes::Here;

// Builds the result and resolves the future in the call's context; on the loop's thread, with
// the interpreter lock held. Returns false with the exception set when resolving failed (the
// result is dropped then); a result that cannot be built is delivered as the future's exception.
bool deliver_result(Target& target, Deliver& deliver) {
  if (cancelled(target.on_done.get())) return true;  // the future is done: nothing to build
  PyObject* result = nullptr;
  t_delivering = true;
  try {
    result = deliver ? deliver().release() : Py_NewRef(Py_None);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (...) {
    runtime::rethrow_if_forced_unwind();  // the thread is being ended: let it go
    PyErr_SetString(PyExc_SystemError, "the result of a velsar call could not be built");
  }
  t_delivering = false;
  const bool failed = result == nullptr;
  if (failed) result = fetch_exception().release();
  if (!result) return false;  // not even the exception could be built
  PyRef owned = PyRef::steal(result);
  if (PyContext_Enter(target.context.get()) != 0) return false;
  const bool resolved = resolve(target.future.get(), failed, result, target.on_done.get());
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);  // the context is left with nothing pending
  if (PyContext_Exit(target.context.get()) != 0) {
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return false;
  }
  PyErr_Restore(type, value, traceback);
  return resolved;
}

// The callback that destroys a spent Delivery (destroy_after_resume): the Delivery is owned by
// the callback's capsule, so it goes when the loop drops the callback's handle after the call.
PyObject* call_spent(PyObject*, PyObject*) { Py_RETURN_NONE; }

PyMethodDef kSpent = {"_velsar_spent", call_spent, METH_NOARGS, nullptr};

void free_spent_capsule(PyObject* capsule) {
  delete static_cast<Delivery*>(PyCapsule_GetPointer(capsule, nullptr));
}

// Hands `delivery` (its target released) to a callback of `loop` that destroys it, or destroys it
// at once when that fails; the interpreter lock is held and no exception is pending.
void destroy_in_callback(PyObject* loop, Delivery* delivery) {
  PyRef capsule = PyRef::steal(PyCapsule_New(delivery, nullptr, &free_spent_capsule));
  if (!capsule) {
    PyErr_Clear();
    delete delivery;
    return;
  }
  // From here the capsule owns the Delivery: a failure below drops it, and the Delivery with it.
  PyRef spent = PyRef::steal(PyCFunction_New(&kSpent, capsule.get()));
  PyRef scheduled;
  if (spent) scheduled = PyRef::steal(call_method(loop, g_names->call_soon, spent.get()));
  if (!scheduled) PyErr_Clear();
}

// Delivers one result taken from `mailbox`, whose loop is `loop`, and frees it; the interpreter
// lock is held.
bool deliver_taken(Delivery* delivery, Mailbox& mailbox, PyObject* loop) {
  t_spent_goes = SpentGoes::Here;
  const bool done = deliver_result(delivery->target, delivery->deliver);
  delivery->target.release();
  const SpentGoes goes = std::exchange(t_spent_goes, SpentGoes::Here);
  if (goes == SpentGoes::AfterResume && done && loop && loop != Py_None) {
    destroy_in_callback(loop, delivery);
    return done;
  }
  // Kept for the loop's next call when there is room; otherwise it goes with the Delivery.
  if (goes == SpentGoes::ToWorker) mailbox.spent.keep(delivery->deliver);
  delete delivery;  // what the result was built from goes with it, unless kept
  return done;
}

// Drops results left in a mailbox whose loop is closed or gone; the interpreter lock is held.
void drop_taken(std::vector<Delivery*>& taken) {
  for (Delivery* delivery : taken) {
    delivery->target.release();
    delete delivery;
  }
  taken.clear();
}

// The loop's reader callback: takes the mailbox's results and delivers them in order. The
// eventfd is read before the list is taken, so a result pushed meanwhile either is taken now or
// has written the eventfd again. A failure to resolve one future (a call of the loop's that
// failed) does not stop the others: the first is raised, for the loop's exception handler.
PyObject* drain_mailbox(PyObject* self, PyObject*) {
  auto& mailbox = *static_cast<std::shared_ptr<Mailbox>*>(PyCapsule_GetPointer(self, nullptr));
  std::vector<Delivery*> taken;
  {
    std::lock_guard lock(mailbox->mu);
    if (mailbox->closed) Py_RETURN_NONE;
    std::uint64_t count = 0;
    while (read(mailbox->fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
    taken.swap(mailbox->ready);
  }
  // Held while the results are delivered, which runs Python code.
  const PyRef loop = PyRef::borrow(PyWeakref_GetObject(mailbox->loop_ref));
  if (!loop) PyErr_Clear();
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  for (Delivery* delivery : taken) {
    if (deliver_taken(delivery, *mailbox, loop.get())) continue;
    if (type) {
      PyErr_Clear();
    } else {
      PyErr_Fetch(&type, &value, &traceback);
    }
  }
  if (!type) Py_RETURN_NONE;
  PyErr_Restore(type, value, traceback);
  return nullptr;
}

PyMethodDef kDrain = {"_velsar_drain", drain_mailbox, METH_NOARGS, nullptr};

void free_mailbox_capsule(PyObject* capsule) {
  delete static_cast<std::shared_ptr<Mailbox>*>(PyCapsule_GetPointer(capsule, nullptr));
}

// Closes a mailbox whose loop is closed or gone and drops what is left in it; the interpreter
// lock is held. Workers that finish later find it closed and drop their results themselves.
void close_mailbox(Mailbox& mailbox) {
  std::vector<Delivery*> left;
  {
    std::lock_guard lock(mailbox.mu);
    mailbox.closed = true;
    left.swap(mailbox.ready);
    close(mailbox.fd);
    mailbox.fd = -1;
  }
  drop_taken(left);
  mailbox.spent.clear();
  Py_CLEAR(mailbox.loop_ref);
}

// Whether `mailbox`, of this process, belongs to `loop`; the interpreter lock is held.
bool mailbox_of(const Mailbox& mailbox, PyObject* loop) {
  return mailbox.epoch == runtime::process_epoch() && mailbox.loop_ref != nullptr &&
         PyWeakref_GetObject(mailbox.loop_ref) == loop;
}

// This thread's last mailbox, so that a loop's calls after its first find theirs at once. Read
// only with the interpreter lock held and checked with mailbox_of, so a mailbox closed since, or
// inherited through fork, is never taken.
thread_local std::weak_ptr<Mailbox> t_mailbox;

// REQUIRES: the interpreter lock is held. The mailbox of `loop` (the running loop), made and
// registered with the loop on its first call; null with the exception set when that fails.
// Making one first closes those of loops closed or gone since.
std::shared_ptr<Mailbox> mailbox_for(PyObject* loop) {
  if (std::shared_ptr<Mailbox> last = t_mailbox.lock(); last && mailbox_of(*last, loop)) {
    return last;
  }
  if (!g_mailboxes) g_mailboxes = new std::vector<std::shared_ptr<Mailbox>>();
  const std::uint64_t epoch = runtime::process_epoch();
  // Taken out of the list first and closed after: is_closed() and the references that closing
  // releases may run Python code, which may make a call of its own or let another thread make
  // one (which then sees none of these and, at worst, gives its loop a second mailbox).
  std::shared_ptr<Mailbox> found;
  std::vector<std::shared_ptr<Mailbox>> kept;
  std::vector<std::shared_ptr<Mailbox>> closing;
  std::vector<std::shared_ptr<Mailbox>> all = std::move(*g_mailboxes);
  g_mailboxes->clear();
  bool failed = false;
  for (std::shared_ptr<Mailbox>& mailbox : all) {
    // A parent's (its lock may be held for good), and any left once a check failed, are kept.
    if (failed || mailbox->epoch != epoch) {
      kept.push_back(std::move(mailbox));
      continue;
    }
    // Held while its is_closed() runs, which may let other threads run.
    const PyRef its_loop = PyRef::borrow(PyWeakref_GetObject(mailbox->loop_ref));
    bool gone = its_loop.get() == Py_None;
    if (!gone && its_loop.get() != loop) {
      PyRef is_closed = PyRef::steal(call_method(its_loop.get(), g_names->is_closed));
      failed = !is_closed;
      gone = !failed && is_closed.get() == Py_True;
    }
    if (its_loop.get() == loop) found = mailbox;
    (gone ? closing : kept).push_back(std::move(mailbox));
  }
  if (failed) kept.insert(kept.end(), closing.begin(), closing.end());  // closed by a later call
  g_mailboxes->insert(g_mailboxes->end(), std::make_move_iterator(kept.begin()),
                      std::make_move_iterator(kept.end()));
  if (failed) return nullptr;
  for (const std::shared_ptr<Mailbox>& mailbox : closing) close_mailbox(*mailbox);
  if (!found) {
    auto made = std::make_shared<Mailbox>();
    made->epoch = epoch;
    made->loop_ref = PyWeakref_NewRef(loop, nullptr);
    if (!made->loop_ref) return nullptr;
    made->fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (made->fd < 0) {
      PyErr_SetFromErrno(PyExc_OSError);
      Py_CLEAR(made->loop_ref);
      return nullptr;
    }
    PyRef capsule = PyRef::steal(PyCapsule_New(new std::shared_ptr<Mailbox>(made), nullptr,
                                               &free_mailbox_capsule));
    PyRef drain = capsule ? PyRef::steal(PyCFunction_New(&kDrain, capsule.get())) : PyRef();
    PyRef fd = drain ? PyRef::steal(PyLong_FromLong(made->fd)) : PyRef();
    PyObject* args[] = {loop, fd.get(), drain.get()};
    PyRef added = fd ? PyRef::steal(PyObject_VectorcallMethod(
                           g_names->add_reader, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr))
                     : PyRef();
    if (!added) {
      close_mailbox(*made);
      return nullptr;
    }
    g_mailboxes->push_back(made);
    found = std::move(made);
  }
  t_mailbox = found;
  return found;
}

// The task's last job: leaves the result in the loop's mailbox, waking the loop when the mailbox
// was empty. It touches no Python object, so it never waits for the interpreter lock, and it runs
// as a plain job of the run time, the last thing the thread does for the task: the loop's next
// call, made as soon as it has the result, is kept for this thread (WorkerPool::ending_job).
void deliver_on_worker(Delivery* delivery) {
  // Destroyed here once the result is handed over, while the loop builds it.
  SpentDelivers spent;
  spent.take(delivery->spent);
  std::shared_ptr<Mailbox> mailbox = std::move(delivery->mailbox);
  if (!delivery->ready || !mailbox) {
    // Aborted, or its future cancelled while it waited (a stopped read): nothing to build, and
    // the references go to the courier with the target.
    delete delivery;
    return;
  }
  {
    std::lock_guard lock(mailbox->mu);
    if (!mailbox->closed) {
      const bool wake = mailbox->ready.empty();
      // The loop may take the result, and make its next call, as soon as the lock is released.
      runtime::WorkerPool::ending_job();
      mailbox->ready.push_back(delivery);
      delivery = nullptr;  // the loop's from here on
      if (wake) {
        const std::uint64_t one = 1;
        while (write(mailbox->fd, &one, sizeof one) < 0 && errno == EINTR) {
        }
      }
    }
  }
  delete delivery;  // the loop is closed: dropped, its references go to the courier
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
  PyRef loop = running_loop();
  if (!loop) return nullptr;
  target.context = PyRef::steal(PyContext_CopyCurrent());
  if (!target.context) return nullptr;
  target.future = PyRef::steal(call_method(loop.get(), g_names->create_future));
  if (!target.future) return nullptr;
  unstarted.delivery->mailbox = mailbox_for(loop.get());
  if (!unstarted.delivery->mailbox) return nullptr;
  unstarted.delivery->spent.take(unstarted.delivery->mailbox->spent);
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

void destroy_after_resume() {
  if (t_delivering) t_spent_goes = SpentGoes::AfterResume;
}

void destroy_on_worker() {
  if (t_delivering) t_spent_goes = SpentGoes::ToWorker;
}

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
