// The module functions that open channels: connect_remote, connect_local and
// _discover_storage_backend. Each converts its arguments in signature order at the call (the
// first failure raises, and no work starts), checks the TLS and segment-cache arguments, and
// returns an awaitable of the work on the run time.
// REQUIRES: the interpreter lock is held.
#pragma once

#include <Python.h>

namespace velsar::python {

PyObject* connect_remote(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames);
PyObject* connect_local(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames);
PyObject* discover_storage_backend(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames);

}  // namespace velsar::python
