// The extension module _velsar_postgres: its definition and its execution step.
//
// Importing the module only defines it: nothing is imported from velsar, no run time is started
// and no connection is made until a function is called. The execution step adds the members in
// their fixed order (connect_remote, connect_local, _roundtrip, _storage_backends,
// _discover_storage_backend, _PeerBackend, _DbBackend) with a single error exit.
#include <Python.h>

#include <array>

#include "ffi/storage_backends.hpp"
#include "python/connect_functions.hpp"
#include "python/db_backend.hpp"
#include "python/peer_backend.hpp"
#include "python/args.hpp"
#include "python/convert.hpp"
#include "python/log_events.hpp"
#include "python/py_ref.hpp"

namespace velsar::python {
namespace {

PyObject* roundtrip(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<const char*, 1> kNames = {"value"};
  std::array<PyObject*, 1> values{};
  if (!unpack_args({"_roundtrip", kNames, 1, 1}, args, nargs, kwnames, values)) return nullptr;
  auto composite = python_to_composite(values[0]);
  if (!composite) return nullptr;
  return composite_to_python(*composite).release();
}

PyObject* storage_backends(PyObject*, PyObject*) {
  constexpr auto kNames = ffi::compiled_storage_backends();
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(kNames.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    PyObject* name =
        PyUnicode_FromStringAndSize(kNames[i].data(), static_cast<Py_ssize_t>(kNames[i].size()));
    if (!name) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), name);
  }
  return list.release();
}

// One entry per function member, in module order. Each docstring is the text signature, a "--"
// line and an empty line, so the interpreter shows the signature and no text.
PyMethodDef kFunctions[] = {
    {"connect_remote", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(connect_remote)),
     METH_FASTCALL | METH_KEYWORDS,
     "connect_remote(endpoint, *, database, token=None, tls=False, tls_ca=None, "
     "tls_domain=None)\n--\n\n"},
    {"connect_local", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(connect_local)),
     METH_FASTCALL | METH_KEYWORDS,
     "connect_local(endpoints, *, database, token=None, tls=False, tls_ca=None, "
     "tls_domain=None, direct_storage=False, segment_cache_directory=None, "
     "segment_cache_capacity_bytes=None, segment_cache_memory_bytes=None)\n--\n\n"},
    {"_roundtrip", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(roundtrip)),
     METH_FASTCALL | METH_KEYWORDS, "_roundtrip(value)\n--\n\n"},
    {"_storage_backends", storage_backends, METH_NOARGS, "_storage_backends()\n--\n\n"},
    {"_discover_storage_backend",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(discover_storage_backend)),
     METH_FASTCALL | METH_KEYWORDS,
     "_discover_storage_backend(endpoints, *, database, token=None, tls=False, tls_ca=None, "
     "tls_domain=None)\n--\n\n"},
};

// The classes, in module order after the functions.
struct ClassMember {
  const char* name;
  PyObject* (*type)();
};
constexpr ClassMember kClasses[] = {
    {"_PeerBackend", peer_backend_type},
    {"_DbBackend", db_backend_type},
};

int module_exec(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "_velsar_postgres: the execution step needs a module");
    return -1;
  }
  PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
  if (!module_name) return -1;
  for (PyMethodDef& def : kFunctions) {
    PyRef function = PyRef::steal(PyCFunction_NewEx(&def, module, module_name.get()));
    if (!function || PyModule_AddObjectRef(module, def.ml_name, function.get()) < 0) return -1;
  }
  for (const ClassMember& member : kClasses) {
    PyObject* type = member.type();
    if (!type || PyModule_AddObjectRef(module, member.name, type) < 0) return -1;
  }
  install_log_sink();
  return 0;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "_velsar_postgres",
    "",
    0,
    nullptr,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace velsar::python

extern "C" PyMODINIT_FUNC PyInit__velsar_postgres() {
  return PyModuleDef_Init(&velsar::python::kModule);
}
