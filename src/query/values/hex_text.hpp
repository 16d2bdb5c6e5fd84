// Lower-case hexadecimal texts shared by the display form of `str` and the EDN forms of results.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/value.hpp"

namespace velsar::query {

// Two lower-case hexadecimal digits of `byte`.
inline void append_hex_byte(std::string& out, unsigned char byte) {
  constexpr char kHex[] = "0123456789abcdef";
  out += kHex[byte >> 4];
  out += kHex[byte & 0xF];
}

// Exactly 32 lower-case hexadecimal digits, zero-padded, no dashes.
inline std::string uuid_hex(core::Uuid u) {
  std::string out;
  out.reserve(32);
  for (int shift = 120; shift >= 0; shift -= 8) {
    append_hex_byte(out, static_cast<unsigned char>(u >> shift));
  }
  return out;
}

}  // namespace velsar::query
