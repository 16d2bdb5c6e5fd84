// ThreadSanitizer settings for this test program (read only by a ThreadSanitizer build).
//
// The gRPC libraries are not built with ThreadSanitizer, so the synchronisation by which they hand
// a call from one of their threads to another (their own mutexes and atomics) is invisible to it,
// and every such hand-over, including the inline parts of gRPC's headers compiled into this
// program and the test service's reactors that gRPC drives, looks like a race. Reports whose
// stacks pass through gRPC are therefore suppressed. The run time's own primitives (tasks,
// watches, locks, completions) are checked in full, and the bridge's state shared with gRPC's
// threads is guarded by its own mutexes.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libgrpc.so\n"
         "race:libgrpc++.so\n"
         "race:libgpr.so\n"
         "race:libabsl_\n"
         "race:grpc::\n"
         "race:grpc_\n"
         "race:velsar::runtime::testing::detail::BytesReactor\n";
}
