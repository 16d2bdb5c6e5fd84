// Small helpers for writing payload bytes in tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

namespace velsar::protocol::test {

inline std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

// The payload as space-separated upper-case hex pairs, for readable failure messages.
inline std::string hex(const std::string& payload) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : payload) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xF]);
  }
  return out;
}

// The varint of 2^64 - 1.
inline const std::string kMaxVarint =
    bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});

}  // namespace velsar::protocol::test
