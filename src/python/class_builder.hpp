// Building the binding's classes so that their members list in a fixed order: the attribute
// first, then the methods. (The interpreter adds a spec's methods before its attributes, so the
// methods are added to the finished class instead.)
// REQUIRES: the interpreter lock is held.
#pragma once

#include <Python.h>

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

}  // namespace velsar::python
