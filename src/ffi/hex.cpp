/*
 * Converts bytes to hex text and back; decoding stops at the first bad pair and returns the error
 * alone, dropping the bytes already decoded.
 */
#include "ffi/hex.hpp"

#include "query/values/hex_text.hpp"

namespace velsar::ffi {

namespace {
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string hex_encode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char b : bytes) query::append_hex_byte(out, static_cast<unsigned char>(b));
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
  // Tested before the loop, so text[i + 1] is always in range; odd-length text with bad digits
  // gives OddLength.
  if (text.size() % 2 != 0) return std::unexpected(HexError::OddLength);
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit_value(text[i]);
    const int lo = digit_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected(HexError::InvalidDigit);
    // For "4f", hi is 4 and lo is 15, so 64 | 15 gives byte 79.
    out.push_back(static_cast<char>((hi << 4) | lo));
  }
  return out;
}

}  // namespace velsar::ffi
