// The TLS arguments of the functions that open channels (tls, tls_ca, tls_domain), read from
// Python and checked at the call. REQUIRES: the interpreter lock is held.
#pragma once

#include <Python.h>

#include <optional>

#include "ffi/client_tls_options.hpp"

namespace velsar::python {

// `tls` must be a bool (None refused; nullptr: not given, False), `tls_ca` None, bytes, bytearray
// or a sequence of ints from 0 to 255 (a str refused), `tls_domain` str or None (nullptr: not
// given, as None). Returns the options (an empty inner optional for plain channels), or nullopt
// with the TypeError or OverflowError naming the argument, or the ValueError of
// client_tls_options, set.
std::optional<std::optional<ffi::ClientTlsOptions>> tls_options_from_python(PyObject* tls,
                                                                            PyObject* tls_ca,
                                                                            PyObject* tls_domain);

}  // namespace velsar::python
