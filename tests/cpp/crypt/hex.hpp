// Hex texts to bytes and back, for the crypt test tables.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace velsar::crypt::test {

// Takes the digits in pairs, so "0aff" gives 0x0a and 0xff, and an odd last digit is dropped.
// Letters must be lower-case, as they count from 'a'.
inline std::string unhex(std::string_view hex) {
  auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(digit(hex[i]) << 4 | digit(hex[i + 1])));
  }
  return out;
}

inline std::string tohex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // Unsigned, so that 0xff shifts to index 15 and not to a negative one.
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xF]);
  }
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> unhex_array(std::string_view hex) {
  // Zeroed first, so a text shorter than N bytes leaves zeros at the end.
  std::array<std::uint8_t, N> out{};
  const std::string bytes = unhex(hex);
  for (std::size_t i = 0; i < N && i < bytes.size(); ++i) out[i] = static_cast<std::uint8_t>(bytes[i]);
  return out;
}

}  // namespace velsar::crypt::test
