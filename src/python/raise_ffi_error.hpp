// Raising an FfiError as the exception class of its kind in velsar.errors.
#pragma once

#include <Python.h>

#include "ffi/ffi_error.hpp"
#include "python/py_ref.hpp"

namespace velsar::python {

// The exception to raise for `error`: velsar.errors.<class of the kind>(message,
// grpc_code=<int or None>). The module and class are looked up on every call. When the import,
// the lookup or the construction fails, that failure's exception is the result instead; an
// object that is not an exception gives TypeError "exceptions must derive from BaseException".
// REQUIRES: the interpreter lock is held. Never returns null.
PyRef ffi_error(ffi::FfiError error);

// Sets ffi_error(error) as the pending exception. Returns nullptr for convenience.
// REQUIRES: the interpreter lock is held.
PyObject* raise_ffi_error(ffi::FfiError error);

// Takes the pending exception out of the interpreter; when none is pending (a failure reported
// without one), a SystemError "attempted to fetch exception but none was set".
// REQUIRES: the interpreter lock is held.
PyRef fetch_exception();

}  // namespace velsar::python
