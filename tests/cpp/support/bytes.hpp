// Byte-string helpers shared by the test suites: write bytes as a list of numbers, and show them
// as hex pairs in failure messages.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace velsar::test {

inline std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

inline std::string raw(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

// The bytes as space-separated upper-case hex pairs.
inline std::string hex(std::string_view payload) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : payload) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xF]);
  }
  return out;
}

}  // namespace velsar::test
