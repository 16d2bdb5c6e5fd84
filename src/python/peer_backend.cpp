/*
 * Gives Python an object over one PeerHandle whose calls run as coroutines. A method checks and
 * converts its arguments at the call, so bad ones raise there, then passes a coroutine holding its
 * own handle to spawn_awaitable. The coroutine awaits the handle and touches no Python object
 * itself: it ends in a Deliver, whose callable builds the Python result and needs the interpreter
 * lock. Errors the handle reports go through deliver_error instead, and so reach the caller by way
 * of the awaitable.
 */
#include "python/peer_backend.hpp"

#include <array>
#include <new>

#include "python/args.hpp"
#include "python/awaitable_result.hpp"
#include "python/bridge.hpp"
#include "python/class_builder.hpp"
#include "python/convert.hpp"
#include "python/db_backend.hpp"
#include "python/python_runtime.hpp"

namespace velsar::python {

namespace {

using Object = HandleObject<ffi::PeerHandle>;

const ffi::PeerHandle& handle_of(PyObject* self) { return python::handle_of<ffi::PeerHandle>(self); }

PyObject* database_name(PyObject* self, void*) {
  const std::string& name = handle_of(self).database_name();
  return PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
}

bool no_arguments(const char* function, PyObject* const* args, Py_ssize_t nargs,
                  PyObject* kwnames) {
  return unpack_args({function, {}, 0, 0}, args, nargs, kwnames, {});
}

asio::awaitable<Deliver> db_work(ffi::PeerHandle handle, bool sync) {
  // Only a starting value: both branches assign db before it is tested.
  ffi::FfiResult<ffi::DbHandle> db = std::unexpected(ffi::closed_error());
  if (sync) {
    db = co_await handle.sync();
  } else {
    db = co_await handle.db();
  }
  if (!db) co_return deliver_error(std::move(db.error()));
  // The callable is mutable so that it can move its captured handle into the new object; it can
  // therefore deliver only once.
  co_return Deliver([db = std::move(*db)]() mutable { return new_db_backend(std::move(db)); });
}

// Returns a null PyRef with the exception set at the first failure; the PyRefs made so far release
// their objects on the way out.
PyRef tx_report_to_python(ffi::TransactResult& report) {
  const PythonRuntime* rt = python_runtime();
  if (!rt) return {};
  PyRef tempids = PyRef::steal(PyDict_New());
  if (!tempids) return {};
  for (const auto& [text, id] : report.tempids) {  // ordered by the bytes of the text
    PyRef key = PyRef::steal(
        PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    PyRef value = PyRef::steal(PyLong_FromUnsignedLongLong(id));
    // The dict takes its own references, so key and value can go at the end of each turn.
    if (!key || !value || PyDict_SetItem(tempids.get(), key.get(), value.get()) < 0) return {};
  }
  PyRef db_after = new_db_backend(report.db_after);
  if (!db_after) return {};
  PyRef instant = datetime_from_millis(report.tx_instant);
  if (!instant) return {};
  PyRef before = PyRef::steal(PyLong_FromUnsignedLongLong(report.basis_before));
  PyRef t = PyRef::steal(PyLong_FromUnsignedLongLong(report.basis_t));
  if (!before || !t) return {};
  // Borrowed pointers in the positional order the callable expects: basis before, basis after,
  // instant, tempids, database. The PyRefs above must outlive the call.
  PyObject* args[] = {before.get(), t.get(), instant.get(), tempids.get(), db_after.get()};
  return PyRef::steal(PyObject_Vectorcall(rt->tx_report_data, args, 5, nullptr));
}

asio::awaitable<Deliver> transact_work(ffi::PeerHandle handle, ffi::CompositeValue tx_data) {
  auto report = co_await handle.transact(std::move(tx_data));
  if (!report) co_return deliver_error(std::move(report.error()));
  co_return Deliver(
      [report = std::move(*report)]() mutable { return tx_report_to_python(report); });
}

// Resolves to None once the closed peer has wound down, or after ffi::kCloseWaitLimit when an
// operation still in flight holds it longer.
asio::awaitable<Deliver> close_work(ffi::PeerHandle handle) {
  co_await handle.wound_down(ffi::kCloseWaitLimit);
  co_return Deliver();
}

PyObject* db(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!no_arguments("db", args, nargs, kwnames)) return nullptr;
  return spawn_awaitable(db_work(handle_of(self), false));
}

PyObject* sync(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!no_arguments("sync", args, nargs, kwnames)) return nullptr;
  return spawn_awaitable(db_work(handle_of(self), true));
}

PyObject* transact(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<const char*, 1> kNames = {"tx_data"};
  std::array<PyObject*, 1> v{};
  if (!unpack_args({"transact", kNames, 1, 1}, args, nargs, kwnames, v)) return nullptr;
  // Converted before any awaitable exists, so a value that cannot be converted raises at the call
  // and starts no transaction.
  auto tx_data = python_to_composite(v[0]);
  if (!tx_data) return nullptr;
  return spawn_awaitable(transact_work(handle_of(self), std::move(*tx_data)));
}

PyObject* close(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!no_arguments("close", args, nargs, kwnames)) return nullptr;
  // The awaitable is made first, so a call refused for want of a running loop closes nothing.
  PyObject* awaitable = spawn_awaitable(close_work(handle_of(self)));
  if (!awaitable) return nullptr;
  // The close takes effect here, at the call, whatever becomes of the awaitable. Releasing the
  // peer may tear a connection down: done without the interpreter lock.
  const ffi::PeerHandle& handle = handle_of(self);
  // The caller's reference to self keeps the handle valid while the lock is released. Nothing up
  // to the matching macro may use the Python API or return.
  Py_BEGIN_ALLOW_THREADS
  handle.close();
  Py_END_ALLOW_THREADS
  return awaitable;
}

template <auto F>
PyCFunction fastcall() {
  // The cast accepts any function, so the compiler checks nothing: F must have the four-parameter
  // signature that METH_FASTCALL | METH_KEYWORDS makes the interpreter call.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

// The null setter makes the attribute read-only.
PyGetSetDef kGetSet[] = {
    {"database_name", database_name, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef kMethods[] = {
    {"db", fastcall<db>(), METH_FASTCALL | METH_KEYWORDS, "db($self)\n--\n\n"},
    {"sync", fastcall<sync>(), METH_FASTCALL | METH_KEYWORDS, "sync($self)\n--\n\n"},
    {"transact", fastcall<transact>(), METH_FASTCALL | METH_KEYWORDS,
     "transact($self, tx_data)\n--\n\n"},
    {"close", fastcall<close>(), METH_FASTCALL | METH_KEYWORDS, "close($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(handle_object_dealloc<ffi::PeerHandle>)},
    {Py_tp_doc, const_cast<char*>("")},
    {Py_tp_getset, kGetSet},
    {0, nullptr},
};

// Instances are sized for the handle stored inside them. Disallowing instantiation keeps Python
// code from making one whose handle was never constructed.
PyType_Spec kSpec = {
    "velsar._velsar._PeerBackend",
    sizeof(Object),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    kSlots,
};

}  // namespace

PyObject* peer_backend_type() {
  // The static keeps the reference, so callers get a borrowed pointer and must not release it. A
  // failed build leaves it null and the next call tries again.
  static PyObject* type = nullptr;
  if (!type) type = build_class(&kSpec, kMethods);
  return type;
}

PyRef new_peer_backend(ffi::PeerHandle handle) {
  return new_handle_object(peer_backend_type(), std::move(handle));
}

}  // namespace velsar::python
