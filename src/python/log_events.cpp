#include "python/log_events.hpp"

#include <Python.h>

#include "core/log.hpp"
#include "python/courier.hpp"

namespace velsar::python {

namespace {

int python_level(core::LogLevel level) {
  switch (level) {
    case core::LogLevel::Trace:
    case core::LogLevel::Debug:
      return 10;
    case core::LogLevel::Info:
      return 20;
    case core::LogLevel::Warn:
      return 30;
    case core::LogLevel::Error:
      return 40;
  }
  return 20;
}

PyObject* text(const std::string& s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

// Runs on the courier with the interpreter lock. Plain pointers, released right after use (see
// courier.hpp).
void emit(const core::LogEvent& event) {
  PyObject* logging = PyImport_ImportModule("logging");
  PyObject* name = logging ? text(event.target) : nullptr;
  PyObject* logger = name ? PyObject_CallMethod(logging, "getLogger", "O", name) : nullptr;
  PyObject* extra = logger ? PyDict_New() : nullptr;
  bool ok = extra != nullptr;
  for (const auto& [key, value] : event.fields) {
    if (!ok) break;
    PyObject* v = text(value);
    ok = v && PyDict_SetItemString(extra, key.c_str(), v) == 0;
    Py_XDECREF(v);
  }
  PyObject* message = ok ? text(event.message) : nullptr;
  PyObject* log = message ? PyObject_GetAttrString(logger, "log") : nullptr;
  PyObject* args = log ? Py_BuildValue("(iO)", python_level(event.level), message) : nullptr;
  PyObject* kwargs = args ? Py_BuildValue("{sO}", "extra", extra) : nullptr;
  PyObject* done = kwargs ? PyObject_Call(log, args, kwargs) : nullptr;
  if (!done) PyErr_Clear();  // logging's own failure (a KeyError for a reserved name) is dropped
  for (PyObject* o : {done, kwargs, args, log, message, extra, logger, name, logging}) Py_XDECREF(o);
}

// Called on the thread that emits the event; only copies it and hands it to the courier.
void sink(const core::LogEvent& event) {
  if (!courier_start()) return;
  courier_post([event] { emit(event); });
}

}  // namespace

void install_log_sink() {
  // The first sink of the process stays; a second import of the module finds it installed.
  core::set_log_sink(&sink);
}

}  // namespace velsar::python
