/*
 * Turns an FfiError into an instance of a class from velsar.errors, either returned as an object
 * or set as pending. If building that instance fails, the Python error behind the failure is taken
 * out of the interpreter and used in its place, so a caller still gets an exception to report.
 */
#include "python/raise_ffi_error.hpp"

#include <string>

namespace velsar::python {

PyRef fetch_exception() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (!type) {
    return PyRef::steal(PyObject_CallFunction(PyExc_SystemError, "s",
                                              "attempted to fetch exception but none was set"));
  }
  // The fetched value may be null or not yet an instance; this makes it one. The traceback is
  // fetched separately and would be lost unless attached.
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback && value) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  if (!value) {
    return PyRef::steal(PyObject_CallFunction(PyExc_SystemError, "s",
                                              "attempted to fetch exception but none was set"));
  }
  return PyRef::steal(value);
}

namespace {

// Builds the mapped exception; returns null with the failure's exception set.
PyRef build(const std::string& message, std::optional<std::int32_t> grpc_code,
            ffi::FfiErrorKind kind) {
  PyRef module = PyRef::steal(PyImport_ImportModule("velsar.errors"));
  if (!module) return {};
  const std::string name(ffi::exception_class_name(kind));
  PyRef cls = PyRef::steal(PyObject_GetAttrString(module.get(), name.c_str()));
  if (!cls) return {};
  PyRef kwargs = PyRef::steal(PyDict_New());
  if (!kwargs) return {};
  // None is borrowed, which adds the reference that PyRef later releases.
  PyRef code = grpc_code ? PyRef::steal(PyLong_FromLong(*grpc_code)) : PyRef::borrow(Py_None);
  if (!code || PyDict_SetItemString(kwargs.get(), "grpc_code", code.get()) < 0) return {};
  // Bytes that are not valid UTF-8 become replacement characters, so a malformed message cannot
  // hide the error behind a UnicodeDecodeError.
  PyRef text = PyRef::steal(
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (!text) return {};
  PyRef args = PyRef::steal(PyTuple_Pack(1, text.get()));
  if (!args) return {};
  PyRef result = PyRef::steal(PyObject_Call(cls.get(), args.get(), kwargs.get()));
  if (!result) return {};
  // The attribute could be any callable, so its result is checked before anyone tries to raise it.
  if (!PyExceptionInstance_Check(result.get())) {
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    return {};
  }
  return result;
}

}  // namespace

PyRef ffi_error(ffi::FfiError error) {
  const std::string message = error.message();
  const auto grpc_code = error.grpc_code();
  const auto kind = error.kind();
  PyRef result = build(message, grpc_code, kind);
  if (result) return result;
  // Fetching also clears the pending error, so it exists only as the returned object.
  return fetch_exception();
}

PyObject* raise_ffi_error(ffi::FfiError error) {
  PyRef exc = ffi_error(std::move(error));
  if (!exc) return nullptr;  // out of memory while building even the SystemError; it is set
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
  return nullptr;
}

}  // namespace velsar::python
