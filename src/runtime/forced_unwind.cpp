#include "runtime/forced_unwind.hpp"

#include <cxxabi.h>

namespace velsar::runtime {

// The forced unwinding carries no C++ object, so catching it by reference binds a reference to
// null; it is the one documented way to catch it, and UBSan's null check, which reports the
// binding, is off for this function alone.
__attribute__((no_sanitize("null"))) void rethrow_if_forced_unwind() {
  try {
    throw;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
  }
}

}  // namespace velsar::runtime
