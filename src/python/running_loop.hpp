// The event loop running in the calling thread: what asyncio.get_running_loop() returns, without
// its cost on every call.
//
// asyncio.get_running_loop() asks the kernel for the process id on every call (it must not answer
// with a loop inherited through fork), a system call that costs more than the rest of an await's
// work on the calling thread. Here the answer is kept per thread, in the thread state's own dict
// (so it goes with the thread), together with what the interpreter's asyncio keeps there for the
// thread's running loop (an object replaced, never changed, whenever a loop starts or stops
// running in the thread) and the count of forks that led to this process. While both are still
// the same, the running loop is the one kept; otherwise asyncio.get_running_loop() is asked and
// its answer kept.
//
// The kept answer holds the loop until the thread's next call after the loop stops, or the end of
// the thread. On interpreters whose asyncio keeps nothing in the thread state's dict, every call
// asks asyncio.get_running_loop().
//
// Thread safety: call with the interpreter lock held; each thread reads and writes only its own
// thread state's dict.
#pragma once

#include "python/py_ref.hpp"

namespace velsar::python {

// REQUIRES: the interpreter lock is held. Returns a new reference to the loop, or a null PyRef
// with the exception of asyncio.get_running_loop() set (RuntimeError when no loop runs in the
// thread).
PyRef running_loop();

}  // namespace velsar::python
