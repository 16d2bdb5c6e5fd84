// _PeerBackend (native type PythonPeer): the Python class over one PeerHandle.
//
// Instances are made only by the connect functions; the class has no constructor. Members in
// order: the attribute database_name, then the methods db, sync, transact and close, each
// returning an awaitable. Every call takes a copy of the handle into its work, so the object may
// go while calls are in flight; dropping the object does not close the peer. close() takes
// effect at the call, whether or not its awaitable is awaited or cancelled; its awaitable
// resolves to None once the peer has wound down (connection task finished, segment cache
// released: its directory may be reused or removed), or after ffi::kCloseWaitLimit when a db,
// sync or transact still in flight holds the peer longer (see PeerHandle::wound_down).
// REQUIRES: the interpreter lock is held for every function here.
#pragma once

#include <Python.h>

#include "ffi/handles.hpp"
#include "python/py_ref.hpp"

namespace velsar::python {

// The class, created on first use and kept for the life of the process; nullptr with the
// exception set when it cannot be created.
PyObject* peer_backend_type();

// A new _PeerBackend holding `handle`, or a null PyRef with the exception set.
PyRef new_peer_backend(ffi::PeerHandle handle);

}  // namespace velsar::python
