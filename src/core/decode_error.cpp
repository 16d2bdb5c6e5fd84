/*
 * Turns a DecodeError into text by its kind; only UnknownTag also prints the tag byte.
 */
#include "core/decode_error.hpp"

#include "core/format.hpp"

namespace velsar::core {

std::string DecodeError::message() const {
  switch (kind) {
    case Kind::Truncated:
      return "truncated sortable value";
    case Kind::UnknownTag:
      return "unknown value tag " + hex_prefixed(tag);
    case Kind::InvalidEscape:
      return "invalid escaped bytes";
    case Kind::InvalidUtf8:
      return "invalid UTF-8 string";
    case Kind::TrailingBytes:
      return "trailing bytes after sortable value";
  }
  // Reached only when kind holds a value outside the enumerators, so that every path returns a
  // string.
  return "truncated sortable value";
}

std::string to_string(const DecodeError& e) { return e.message(); }

}  // namespace velsar::core
