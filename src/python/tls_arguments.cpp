/*
 * Converts the three Python arguments in turn and stops at the first that fails, with its Python
 * exception set; client_tls_options then checks them together, and its error text becomes a
 * ValueError.
 */
#include "python/tls_arguments.hpp"

#include <string>

#include "python/arg_values.hpp"

namespace velsar::python {

std::optional<std::optional<ffi::ClientTlsOptions>> tls_options_from_python(PyObject* tls,
                                                                            PyObject* tls_ca,
                                                                            PyObject* tls_domain) {
  auto use_tls = bool_arg("tls", tls, false);
  // Tests whether the conversion succeeded, not the flag: tls=False goes on, so the other two
  // arguments are still checked.
  if (!use_tls) return std::nullopt;
  std::optional<std::string> ca;
  if (tls_ca && tls_ca != Py_None) {
    auto bytes = bytes_arg("tls_ca", tls_ca);
    if (!bytes) return std::nullopt;
    ca = std::move(*bytes);
  }
  auto domain = optional_str_arg("tls_domain", tls_domain);
  if (!domain) return std::nullopt;
  auto options = ffi::client_tls_options(*use_tls, std::move(ca), std::move(*domain));
  if (!options) {
    PyErr_SetString(PyExc_ValueError, std::string(options.error()).c_str());
    return std::nullopt;
  }
  return std::move(*options);
}

}  // namespace velsar::python
