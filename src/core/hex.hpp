// Hexadecimal text of byte strings: two lower-case digits per byte when written, either case when
// read. Every format that carries bytes as hexadecimal text (blob ids and digests, the "bytes" and
// "uuid" tags of values, wrapped keys in key manifests) writes and reads it through these.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/value.hpp"

namespace velsar::core {

// The value of `c` as a hexadecimal digit ('0'-'9', 'a'-'f', 'A'-'F'), or nullopt for any other
// character.
inline std::optional<std::uint8_t> hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

// Appends the two lower-case hexadecimal digits of `byte`, high nibble first.
inline void append_hex_byte(std::string& out, unsigned char byte) {
  constexpr char kDigits[] = "0123456789abcdef";
  out += kDigits[byte >> 4];
  out += kDigits[byte & 0xF];
}

// Two lower-case digits per byte, in order; "" for no bytes.
std::string hex_encode(std::string_view bytes);

// Exactly 32 lower-case hexadecimal digits of `u`, most significant first, zero-padded, no dashes.
std::string uuid_hex(Uuid u);

enum class HexError { OddLength, InvalidDigit };
// "byte value has odd-length hex" or "byte value contains invalid hex".
std::string_view hex_error_text(HexError error);

// The bytes of `text`, read in pairs of digits (either case), high nibble first. An odd length in
// bytes is OddLength; a pair holding anything but two hexadecimal digits is InvalidDigit.
std::expected<std::string, HexError> hex_decode(std::string_view text);

}  // namespace velsar::core
