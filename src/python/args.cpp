/*
 * Sorts the arguments of a fast call into one slot per parameter: positional ones first, then
 * keywords by name, then a check for required ones still empty. `out` needs a slot for every name
 * in the spec. After a failure it may be partly filled.
 */
#include "python/args.hpp"

#include <string>

namespace velsar::python {

bool unpack_args(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                 std::span<PyObject*> out) {
  // Copied because %s needs a terminating NUL, which a string_view does not promise.
  const std::string fn(spec.function);
  for (auto& slot : out) slot = nullptr;
  const std::size_t positional = static_cast<std::size_t>(nargs);
  // Also keeps the copy below within the slots.
  if (positional > spec.max_positional) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %zu positional argument%s (%zd given)",
                 fn.c_str(), spec.max_positional, spec.max_positional == 1 ? "" : "s", nargs);
    return false;
  }
  for (std::size_t i = 0; i < positional; ++i) out[i] = args[i];
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    Py_ssize_t len = 0;
    const char* text = PyUnicode_AsUTF8AndSize(key, &len);
    if (!text) return false;
    const std::string_view name(text, static_cast<std::size_t>(len));
    std::size_t index = spec.names.size();
    for (std::size_t i = 0; i < spec.names.size(); ++i) {
      if (name == spec.names[i]) index = i;
    }
    if (index == spec.names.size()) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fn.c_str(),
                   key);
      return false;
    }
    // Catches f(1, a=2), where position already filled `a`.
    if (out[index]) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'", fn.c_str(), key);
      return false;
    }
    // Keyword values follow the positional ones in `args`: for f(1, b=2), nargs is 1 and b's value
    // is args[1].
    out[index] = args[nargs + k];
  }
  for (std::size_t i = 0; i < spec.required; ++i) {
    if (!out[i]) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", fn.c_str(),
                   spec.names[i], i + 1);
      return false;
    }
  }
  return true;
}

}  // namespace velsar::python
