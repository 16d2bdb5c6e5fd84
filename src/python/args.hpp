// Argument unpacking for functions with the fast calling convention (METH_FASTCALL |
// METH_KEYWORDS), with the interpreter's own error texts. Needs the interpreter lock.
#pragma once

#include <Python.h>

#include <cstddef>
#include <span>
#include <string_view>

namespace velsar::python {

struct ArgSpec {
  std::string_view function;           // e.g. "_roundtrip", for the error texts
  std::span<const char* const> names;  // every parameter, in order
  std::size_t max_positional;          // the first ones that may be given by position
  std::size_t required;                // the first ones that must be given
};

// Fills `out` (one borrowed pointer per name; nullptr when not given). Returns false with a
// TypeError set for too many positional arguments, an unknown or repeated keyword, or a missing
// required argument.
bool unpack_args(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                 std::span<PyObject*> out);

}  // namespace velsar::python
