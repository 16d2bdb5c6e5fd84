// ThreadSanitizer settings for this test program: reports inside the gRPC, Abseil and OpenSSL
// libraries, which are built without it, are suppressed (see testing/tsan_suppressions.hpp).
#include "testing/tsan_suppressions.hpp"

extern "C" const char* __tsan_default_suppressions() {
  return velsar::testing::kGrpcTsanSuppressions;
}
