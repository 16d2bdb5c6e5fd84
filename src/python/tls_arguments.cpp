#include "python/tls_arguments.hpp"

#include <string>

namespace velsar::python {

namespace {
bool wrong_type(const char* name, const char* expected, PyObject* value) {
  PyErr_Format(PyExc_TypeError, "argument '%s' must be %s, not %.200s", name, expected,
               Py_TYPE(value)->tp_name);
  return false;
}
}  // namespace

std::optional<std::optional<ffi::ClientTlsOptions>> tls_options_from_python(PyObject* tls,
                                                                            PyObject* tls_ca,
                                                                            PyObject* tls_domain) {
  bool use_tls = false;
  if (tls && tls != Py_None) {
    if (!PyBool_Check(tls)) return wrong_type("tls", "bool", tls), std::nullopt;
    use_tls = tls == Py_True;
  }
  std::optional<std::string> ca;
  if (tls_ca && tls_ca != Py_None) {
    if (!PyBytes_Check(tls_ca)) return wrong_type("tls_ca", "bytes or None", tls_ca), std::nullopt;
    ca.emplace(PyBytes_AS_STRING(tls_ca), static_cast<std::size_t>(PyBytes_GET_SIZE(tls_ca)));
  }
  std::optional<std::string> domain;
  if (tls_domain && tls_domain != Py_None) {
    if (!PyUnicode_Check(tls_domain)) {
      return wrong_type("tls_domain", "str or None", tls_domain), std::nullopt;
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(tls_domain, &size);
    if (!text) return std::nullopt;
    domain.emplace(text, static_cast<std::size_t>(size));
  }
  auto options = ffi::client_tls_options(use_tls, std::move(ca), std::move(domain));
  if (!options) {
    PyErr_SetString(PyExc_ValueError, std::string(options.error()).c_str());
    return std::nullopt;
  }
  return std::move(*options);
}

}  // namespace velsar::python
