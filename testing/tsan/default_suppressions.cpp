// The ThreadSanitizer suppressions of suppressions.txt, compiled into every test program and
// velsar-devserver of a ThreadSanitizer build (and only there; see velsar_tsan_suppressions in
// cmake/velsar.cmake, which makes suppressions.inc from the list).
extern "C" const char* __tsan_default_suppressions() {
  return
#include "testing/tsan/suppressions.inc"
      ;
}

// A child made by fork may start threads: the run time is made anew there on first use (a
// ThreadSanitizer default would end such a child).
extern "C" const char* __tsan_default_options() { return "die_after_fork=0"; }
