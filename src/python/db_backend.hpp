// _DbBackend (native type PythonDb): the Python class over one DbHandle.
//
// Instances are made only by the binding (a peer's db, sync and a transaction's db_after); the
// class has no constructor. Members in order: the attribute database_name, then the methods
// query, pull, datoms and stats, each taking a view object (read through its `kind` and `value`
// attributes) and returning an awaitable. Arguments are checked and converted at the call, in
// the documented order, and the first failure raises; the read runs on the run time.
// REQUIRES: the interpreter lock is held for every function here.
#pragma once

#include <Python.h>

#include "ffi/handles.hpp"
#include "python/py_ref.hpp"

namespace velsar::python {

// The class, created on first use and kept for the life of the process; nullptr with the
// exception set when it cannot be created.
PyObject* db_backend_type();

// A new _DbBackend holding `handle`, or a null PyRef with the exception set.
PyRef new_db_backend(ffi::DbHandle handle);

}  // namespace velsar::python
