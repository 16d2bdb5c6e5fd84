/*
 * Checks and converts one Python argument at a time. Each converter tests the type first, then
 * reads the value, and reports failure as an empty optional with a Python exception pending.
 * wrong_type and name_pending_error set the exceptions that carry the argument's name. Callers
 * must test the outer optional before using the result, since an empty inner one means None or not
 * given.
 */
#include "python/arg_values.hpp"

#include "python/py_ref.hpp"

namespace velsar::python {

namespace {

// Returns nullopt so that a converter can set the exception and leave in one statement, whatever
// its optional type.
std::nullopt_t wrong_type(const char* name, const char* expected, PyObject* value) {
  PyErr_Format(PyExc_TypeError, "argument '%s' must be %s, not %.200s", name, expected,
               Py_TYPE(value)->tp_name);
  return std::nullopt;
}

// Replaces the pending exception by one of the same type whose text names the argument.
std::nullopt_t name_pending_error(const char* name) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  // Takes the exception out of the thread state, because PyObject_Str must not run with one
  // pending. The three PyRefs then own what was fetched, which keeps `type` alive until the new
  // exception is set.
  PyErr_Fetch(&type, &value, &traceback);
  PyRef type_ref = PyRef::steal(type);
  PyRef value_ref = PyRef::steal(value);
  PyRef traceback_ref = PyRef::steal(traceback);
  PyRef text = PyRef::steal(value ? PyObject_Str(value) : PyUnicode_FromString(""));
  // If the text cannot be made, the exception raised by that attempt stays pending instead.
  if (!text) return std::nullopt;
  PyErr_Format(type ? type : PyExc_TypeError, "argument '%s': %U", name, text.get());
  return std::nullopt;
}

std::optional<std::string> utf8(PyObject* value) {
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(value, &size);
  // A str holding a lone surrogate has no UTF-8 form; the interpreter's UnicodeEncodeError is
  // passed on as it is.
  if (!text) return std::nullopt;
  // The explicit size keeps any NUL characters inside the text.
  return std::string(text, static_cast<std::size_t>(size));
}

}  // namespace

std::optional<std::string> str_arg(const char* name, PyObject* value) {
  if (!PyUnicode_Check(value)) return wrong_type(name, "str", value);
  return utf8(value);
}

std::optional<std::optional<std::string>> optional_str_arg(const char* name, PyObject* value) {
  // Returns a filled outer optional around an empty inner one. A plain std::nullopt here would
  // read as failure with no exception set.
  if (!value || value == Py_None) return std::optional<std::string>();
  if (!PyUnicode_Check(value)) return wrong_type(name, "str or None", value);
  auto text = utf8(value);
  if (!text) return std::nullopt;
  return std::optional<std::string>(std::move(*text));
}

std::optional<bool> bool_arg(const char* name, PyObject* value, bool fallback) {
  if (!value) return fallback;
  if (!PyBool_Check(value)) return wrong_type(name, "bool", value);
  return value == Py_True;
}

std::optional<std::uint64_t> u64_arg(const char* name, PyObject* value) {
  // bool is a subclass of int in Python, so True passes and converts to 1.
  if (!PyLong_Check(value)) return wrong_type(name, "int", value);
  const unsigned long long n = PyLong_AsUnsignedLongLong(value);
  // The error marker equals 2^64 - 1, which is itself a valid argument, so only a pending
  // exception tells the two apart. Negative and too large ints end here with OverflowError.
  if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return name_pending_error(name);
  return static_cast<std::uint64_t>(n);
}

std::optional<std::int64_t> i64_arg(const char* name, PyObject* value) {
  if (!PyLong_Check(value)) return wrong_type(name, "int", value);
  const long long n = PyLong_AsLongLong(value);
  // -1 is an ordinary value too, hence the second test.
  if (n == -1 && PyErr_Occurred()) return name_pending_error(name);
  return static_cast<std::int64_t>(n);
}

std::optional<std::optional<std::uint64_t>> optional_u64_arg(const char* name, PyObject* value) {
  if (!value || value == Py_None) return std::optional<std::uint64_t>();
  auto n = u64_arg(name, value);
  if (!n) return std::nullopt;
  return std::optional<std::uint64_t>(*n);
}

std::optional<std::vector<std::string>> str_list_arg(const char* name, PyObject* value) {
  // A str is also a sequence, so without this test "ab" would be taken as the list "a", "b".
  if (PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': %s", name, kStrNotSequence);
    return std::nullopt;
  }
  if (!PySequence_Check(value)) return wrong_type(name, "a sequence of str", value);
  // A list or tuple comes back as itself and other sequences are copied into a list, so the items
  // below are borrowed from `items`, which must outlive the loop.
  PyRef items = PyRef::steal(PySequence_Fast(value, "expected a sequence"));
  if (!items) return name_pending_error(name);
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
    // The error reports the type of the whole argument: ["a", 1] gives "not list".
    if (!PyUnicode_Check(item)) return wrong_type(name, "a sequence of str", value);
    auto text = utf8(item);
    if (!text) return std::nullopt;
    out.push_back(std::move(*text));
  }
  return out;
}

std::optional<std::string> bytes_arg(const char* name, PyObject* value) {
  // bytes and bytearray are copied whole, without the per-item checks that other sequences go
  // through.
  if (PyBytes_Check(value)) {
    return std::string(PyBytes_AS_STRING(value), static_cast<std::size_t>(PyBytes_GET_SIZE(value)));
  }
  if (PyByteArray_Check(value)) {
    return std::string(PyByteArray_AS_STRING(value),
                       static_cast<std::size_t>(PyByteArray_GET_SIZE(value)));
  }
  if (PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': %s", name, kStrNotSequence);
    return std::nullopt;
  }
  if (!PySequence_Check(value)) return wrong_type(name, "bytes or a sequence of int", value);
  PyRef items = PyRef::steal(PySequence_Fast(value, "expected a sequence"));
  if (!items) return name_pending_error(name);
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  std::string out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
    if (!PyLong_Check(item)) return wrong_type(name, "bytes or a sequence of int", value);
    const long byte = PyLong_AsLong(item);
    // An int too large for a C long fails here, before the range test, with the interpreter's own
    // OverflowError text after the argument's name.
    if (byte == -1 && PyErr_Occurred()) return name_pending_error(name);
    // 255 is stored as one byte, while 256 and -1 are refused rather than truncated.
    if (byte < 0 || byte > 255) {
      PyErr_Format(PyExc_OverflowError, "argument '%s': byte value %ld out of range", name, byte);
      return std::nullopt;
    }
    out.push_back(static_cast<char>(byte));
  }
  return out;
}

}  // namespace velsar::python
