/*
 * Turns bytes and 128-bit ids into lower-case hexadecimal text and back, one byte at a time, with
 * malformed input reported as an error value.
 */
#include "core/hex.hpp"

namespace velsar::core {

std::string hex_encode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char b : bytes) append_hex_byte(out, static_cast<unsigned char>(b));
  return out;
}

std::string uuid_hex(Uuid u) {
  std::string out;
  out.reserve(32);
  // Runs from the top byte (bits 120 to 127) down to shift 0. The counter must be signed, because
  // the loop ends when it reaches -8.
  for (int shift = 120; shift >= 0; shift -= 8) {
    append_hex_byte(out, static_cast<unsigned char>(u >> shift));
  }
  return out;
}

std::string_view hex_error_text(HexError error) {
  switch (error) {
    case HexError::OddLength:
      return "byte value has odd-length hex";
    case HexError::InvalidDigit:
      return "byte value contains invalid hex";
  }
  return "byte value contains invalid hex";
}

std::expected<std::string, HexError> hex_decode(std::string_view text) {
  // An even length also keeps text[i + 1] in range in the loop below.
  if (text.size() % 2 != 0) return std::unexpected(HexError::OddLength);
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const auto high = hex_digit_value(text[i]);
    const auto low = hex_digit_value(text[i + 1]);
    if (!high || !low) return std::unexpected(HexError::InvalidDigit);
    // For "4f" this is 4 << 4 | 15, which is 79.
    out.push_back(static_cast<char>(*high << 4 | *low));
  }
  return out;
}

}  // namespace velsar::core
