// The lower-case hexadecimal text that carries byte strings across the binding (the payload of
// the "bytes" tag). Pure functions; safe from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace velsar::ffi {

// Two lower-case digits per byte, in order; "" for no bytes.
std::string hex_encode(std::string_view bytes);

enum class HexError { OddLength, InvalidDigit };
// "byte value has odd-length hex" or "byte value contains invalid hex".
std::string_view hex_error_text(HexError error);

// The bytes of `text`, read in pairs of digits (either case), high nibble first. An odd length in
// bytes is OddLength; a pair holding anything but two hexadecimal digits is InvalidDigit.
std::expected<std::string, HexError> hex_decode(std::string_view text);

}  // namespace velsar::ffi
