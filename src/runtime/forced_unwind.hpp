// A thread ended by pthread_exit or pthread_cancel (the interpreter ends threads that wait for it
// during its shutdown this way) unwinds its stack with an exception of type abi::__forced_unwind.
// A handler that swallows it aborts the process, so every catch-all on a thread of ours lets it
// through:
//
//   try { ... } catch (...) {
//     rethrow_if_forced_unwind();
//     ... handle the error ...
//   }
//
// Thread safety: acts only on the calling thread's exception in flight.
#pragma once

namespace velsar::runtime {

// Rethrows the exception being handled if it is a thread's forced unwinding; returns otherwise.
// Call only inside a catch handler.
void rethrow_if_forced_unwind();

}  // namespace velsar::runtime
