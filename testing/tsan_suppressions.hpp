// ThreadSanitizer suppressions for programs that serve or call gRPC (read only by a
// ThreadSanitizer build). A program defines
//   extern "C" const char* __tsan_default_suppressions() { return kGrpcTsanSuppressions; }
//
// The gRPC, Abseil and OpenSSL libraries are not built with ThreadSanitizer, so the
// synchronisation by which they hand a call from one of their threads to another is invisible to
// it, and every such hand-over looks like a race. Reports whose stacks pass through those
// libraries are suppressed; our own state shared with their threads is guarded by our mutexes and
// checked in full.
#pragma once

namespace velsar::testing {

inline constexpr const char* kGrpcTsanSuppressions =
    "race:libgrpc.so\n"
    "race:libgrpc++.so\n"
    "race:libgpr.so\n"
    "race:libabsl_\n"
    "race:libssl.so\n"
    "race:libcrypto.so\n"
    "race:grpc::\n"
    "race:grpc_\n"
    "called_from_lib:libgrpc.so\n"
    "called_from_lib:libgrpc++.so\n"
    "called_from_lib:libgpr.so\n"
    "called_from_lib:libabsl_synchronization.so\n"
    "called_from_lib:libssl.so\n"
    "called_from_lib:libcrypto.so\n";

}  // namespace velsar::testing
