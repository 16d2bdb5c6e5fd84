// DecodeError: why a sortable value or a datom key could not be decoded.
//
// A plain value (a kind byte and, for UnknownTag, the offending tag byte); thread-safe. Its
// message is fixed per kind; outer errors that wrap it print that message unchanged.
#pragma once

#include <cstdint>
#include <string>

namespace velsar::core {

struct DecodeError {
  enum class Kind : std::uint8_t {
    Truncated = 0,
    UnknownTag = 1,
    InvalidEscape = 2,
    InvalidUtf8 = 3,
    TrailingBytes = 4,
  };

  Kind kind = Kind::Truncated;
  std::uint8_t tag = 0;  // the unknown tag byte; 0 for every other kind

  static constexpr DecodeError truncated() { return {Kind::Truncated, 0}; }
  static constexpr DecodeError unknown_tag(std::uint8_t t) { return {Kind::UnknownTag, t}; }
  static constexpr DecodeError invalid_escape() { return {Kind::InvalidEscape, 0}; }
  static constexpr DecodeError invalid_utf8() { return {Kind::InvalidUtf8, 0}; }
  static constexpr DecodeError trailing_bytes() { return {Kind::TrailingBytes, 0}; }

  // "truncated sortable value", "unknown value tag 0xa0", "invalid escaped bytes",
  // "invalid UTF-8 string", "trailing bytes after sortable value".
  std::string message() const;

  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

// Same as e.message().
std::string to_string(const DecodeError& e);

}  // namespace velsar::core
