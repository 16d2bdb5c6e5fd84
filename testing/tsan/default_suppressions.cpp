// ThreadSanitizer suppressions, compiled into every test program and velsar-devserver of a
// ThreadSanitizer build (and only there; see velsar_tests in cmake/velsar.cmake).
//
// The gRPC, Abseil, protobuf and OpenSSL libraries are not built with ThreadSanitizer, so the
// synchronisation by which they hand a call from one of their threads to another (their own
// mutexes and atomics) is invisible to it, and every such hand-over, including the inline parts of
// gRPC's headers compiled into our programs and the reactors gRPC drives, looks like a race.
// Reports whose stacks pass through those libraries are suppressed. Our own primitives (tasks,
// watches, locks, completions) are checked in full, and our state shared with gRPC's threads is
// guarded by our own mutexes.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libgrpc.so\n"
         "race:libgrpc++.so\n"
         "race:libgpr.so\n"
         "race:libabsl_\n"
         "race:libprotobuf.so\n"
         "race:libssl.so\n"
         "race:libcrypto.so\n"
         "race:grpc::\n"
         "race:grpc_\n"
         "race:velsar::runtime::testing::detail::BytesReactor\n"
         "called_from_lib:libgrpc.so\n"
         "called_from_lib:libgrpc++.so\n"
         "called_from_lib:libgpr.so\n"
         "called_from_lib:libabsl_synchronization.so\n"
         "called_from_lib:libssl.so\n"
         "called_from_lib:libcrypto.so\n"
         "deadlock:libgrpc.so\n"
         "deadlock:libabsl_\n";
}
