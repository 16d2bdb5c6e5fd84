// Building the binding's classes so that their members list in a fixed order: the attribute
// first, then the methods. (The interpreter adds a spec's methods before its attributes, so the
// methods are added to the finished class instead.) Also the one object layout of those classes:
// a Python object holding one binding handle.
// REQUIRES: the interpreter lock is held.
#pragma once

#include <Python.h>

#include <new>
#include <utility>

#include "python/py_ref.hpp"

namespace velsar::python {

// PyType_FromSpec(spec) (whose slots hold the attributes and no methods), then each of `methods`
// (ended by an entry without a name) added in order. Returns a new reference, or nullptr with the
// exception set.
inline PyObject* build_class(PyType_Spec* spec, PyMethodDef* methods) {
  PyObject* type = PyType_FromSpec(spec);
  if (!type) return nullptr;
  for (PyMethodDef* def = methods; def->ml_name; ++def) {
    PyObject* descr = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(type), def);
    if (!descr || PyObject_SetAttrString(type, def->ml_name, descr) < 0) {
      Py_XDECREF(descr);
      Py_DECREF(type);
      return nullptr;
    }
    Py_DECREF(descr);
  }
  return type;
}

// The instance layout of a class whose objects each hold one handle (a PeerHandle, a DbHandle).
// The handle is constructed in place by new_handle_object and destroyed by handle_object_dealloc.
template <class Handle>
struct HandleObject {
  PyObject_HEAD
  Handle handle;
};

template <class Handle>
const Handle& handle_of(PyObject* self) {
  return reinterpret_cast<HandleObject<Handle>*>(self)->handle;
}

// The Py_tp_dealloc slot of such a class. Dropping the last handle may release a peer, whose
// teardown runs without the interpreter lock.
template <class Handle>
void handle_object_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto* object = reinterpret_cast<HandleObject<Handle>*>(self);
  Py_BEGIN_ALLOW_THREADS
  object->handle.~Handle();
  Py_END_ALLOW_THREADS
  type->tp_free(self);
  Py_DECREF(type);
}

// A new instance of `type` (nullptr: its creation failed, the exception is set) holding `handle`.
// Returns an empty reference with the exception set on failure.
template <class Handle>
PyRef new_handle_object(PyObject* type, Handle handle) {
  if (!type) return {};
  auto* tp = reinterpret_cast<PyTypeObject*>(type);
  PyObject* self = tp->tp_alloc(tp, 0);
  if (!self) return {};
  new (&reinterpret_cast<HandleObject<Handle>*>(self)->handle) Handle(std::move(handle));
  return PyRef::steal(self);
}

}  // namespace velsar::python
