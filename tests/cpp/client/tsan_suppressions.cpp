// ThreadSanitizer settings for this test program; see testing/tsan_suppressions.hpp.
#include "testing/tsan_suppressions.hpp"

extern "C" const char* __tsan_default_suppressions() {
  return velsar::testing::kGrpcTsanSuppressions;
}
