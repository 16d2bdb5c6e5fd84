// Conversions of single arguments of the module's functions and methods to C++ values, each
// raising the binding layer's TypeError or OverflowError that names the argument.
// REQUIRES: the interpreter lock is held. Each returns nullopt with the exception set on failure.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velsar::python {

// The text of the refusal of a str where a sequence is expected.
inline constexpr const char* kStrNotSequence = "Can't extract `str` to `Vec`";

// A str.
std::optional<std::string> str_arg(const char* name, PyObject* value);
// None (or not given: nullptr) -> an empty inner optional; a str -> its text.
std::optional<std::optional<std::string>> optional_str_arg(const char* name, PyObject* value);
// Exactly True or False; not given (nullptr) -> `fallback`. None is refused.
std::optional<bool> bool_arg(const char* name, PyObject* value, bool fallback);
// An int from 0 to 2^64 - 1.
std::optional<std::uint64_t> u64_arg(const char* name, PyObject* value);
// An int from -2^63 to 2^63 - 1.
std::optional<std::int64_t> i64_arg(const char* name, PyObject* value);
// None or not given -> an empty inner optional; otherwise u64_arg.
std::optional<std::optional<std::uint64_t>> optional_u64_arg(const char* name, PyObject* value);
// A sequence of str, order kept; a str itself is refused with kStrNotSequence.
std::optional<std::vector<std::string>> str_list_arg(const char* name, PyObject* value);
// bytes, bytearray, or a sequence of ints from 0 to 255; a str is refused with kStrNotSequence.
std::optional<std::string> bytes_arg(const char* name, PyObject* value);

}  // namespace velsar::python
