// Small pieces the awaitable methods share: a Deliver that raises an FfiError.
#pragma once

#include "ffi/ffi_error.hpp"
#include "python/bridge.hpp"
#include "python/raise_ffi_error.hpp"

namespace velsar::python {

// A Deliver whose result is the exception of `error` (raise_ffi_error).
inline Deliver deliver_error(ffi::FfiError error) {
  return [error = std::move(error)]() mutable {
    raise_ffi_error(std::move(error));
    return PyRef();
  };
}

}  // namespace velsar::python
