// Conversion of values between Python objects and Edn, and through the wire codec.
//
// Every function here REQUIRES the interpreter lock and may run arbitrary Python code (attribute
// reads, the value classes, _unix_millis, datetime and uuid). A failure sets the Python exception
// and leaves nothing behind. Nesting deeper than kMaxEdnDepth levels is refused in both
// directions with ValueError kDepthMessage, so no input can exhaust the stack.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/edn.hpp"
#include "ffi/composite_value.hpp"
#include "python/py_ref.hpp"

namespace velsar::python {

inline constexpr const char* kDepthMessage = "value nests deeper than 256 levels";

// Python -> Edn. Returns nullopt with the exception set.
std::optional<core::Edn> python_to_edn(PyObject* object);
// Edn -> a new Python object, or a null PyRef with the exception set. Within the one value,
// equal entity ids and equal str map keys become one shared object, and equal keywords are one
// object across every conversion of the process (all are immutable). The cyclic garbage
// collector stays as it was: the value's lists are tracked by it once the value is complete
// (collections during the conversion do not pass over them; see settle_tracking in convert.cpp).
PyRef edn_to_python(const core::Edn& value);
// An aware datetime in UTC `ms` milliseconds from the Unix epoch.
PyRef datetime_from_millis(std::int64_t ms);

// python_to_edn, then through the wire codec; a codec refusal raises velsar.errors.DecodeError.
std::optional<ffi::CompositeValue> python_to_composite(PyObject* object);
// Through the wire codec once more, then edn_to_python; a codec refusal raises ValueError. A
// value the codec decoded (is_decoded) skips the pass, which would give it back unchanged.
PyRef composite_to_python(const ffi::CompositeValue& value);

// Whether python_to_composite(object) would succeed and give exactly `value`, judged without
// converting `object`. True only for None, bool, int and str objects, lists, tuples and dicts of
// exactly those types, and objects of exactly the Keyword and Symbol classes, that give `value`;
// false for any other object, and whenever unsure. Reading the text of a Keyword or Symbol may
// run Python code: a failure there is cleared and answers false. Never raises.
bool python_gives_edn(PyObject* object, const core::Edn& value);

// Converts the values of one result one after another (the values of a datom list), each as
// composite_to_python converts it, sharing equal entity ids and str map keys across all of them
// as edn_to_python does within one value, each value's lists tracked as edn_to_python tracks
// them. REQUIRES: the interpreter lock, for the converter's whole life; every value
// converted outlives the converter.
class ResultConverter {
 public:
  ResultConverter();
  ~ResultConverter();
  ResultConverter(const ResultConverter&) = delete;
  ResultConverter& operator=(const ResultConverter&) = delete;

  // composite_to_python of `value`: a new object, or a null PyRef with the exception set.
  PyRef operator()(const ffi::CompositeValue& value);
  // How many values the conversions so far have turned into Python objects (each element, key
  // and value counted, shared ones at every place they appear): a measure of their size.
  std::size_t values_converted() const;
  // How many bytes of text the conversions so far have read: str values and keys, symbols, and
  // the encoded form of byte strings. With values_converted, a measure of the size of the C++
  // values converted.
  std::size_t text_bytes_converted() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace velsar::python
