// Byte comparisons of short runs, the one home of the hand-tuned loops that keys and prefixes
// are compared with.
//
// Keys mostly differ within their leading ids and are mostly 7 to 48 bytes long, so the loops
// compare eight bytes at a time instead of calling the library per comparison. Pure and
// thread-safe; none reads outside the given runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace velsar::core {

// The eight bytes at `p` as one word in memory order (for equality tests only).
inline std::uint64_t load_word(const char* p) noexcept {
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  return x;
}

// True when the `n` bytes at `a` equal the `n` bytes at `b`: eight bytes at a time, and a tail
// of one to seven bytes as two overlapping loads.
inline bool same_bytes(const char* a, const char* b, std::size_t n) noexcept {
  auto load32 = [](const char* p) {
    std::uint32_t x;
    std::memcpy(&x, p, 4);
    return x;
  };
  if (n >= 8) {
    for (; n > 8; a += 8, b += 8, n -= 8) {
      if (load_word(a) != load_word(b)) return false;
    }
    // The last eight bytes, overlapping bytes already compared.
    return load_word(a + n - 8) == load_word(b + n - 8);
  }
  if (n >= 4) return load32(a) == load32(b) && load32(a + n - 4) == load32(b + n - 4);
  for (; n > 0; --n) {
    if (*a++ != *b++) return false;
  }
  return true;
}

// True when `bytes` begins with `prefix`.
inline bool starts_with_bytes(std::string_view bytes, std::string_view prefix) noexcept {
  return bytes.size() >= prefix.size() && same_bytes(bytes.data(), prefix.data(), prefix.size());
}

// a < b bytewise (unsigned, a proper prefix first), eight bytes at a time read big-endian.
inline bool bytes_less(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t x = load_word(a.data() + i), y = load_word(b.data() + i);
    if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y);
  }
  for (; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

// Bytewise order of two runs (unsigned, a proper prefix first) as a negative, zero or positive
// number. Made for short texts such as keyword namespaces and names, where comparing inline beats
// a library call: eight bytes at a time read big-endian, and a run shorter than that as one number
// made of its bytes in order (two overlapping halves, or its first, middle and last byte), so that
// numbers compare as the bytes do.
inline int bytes_cmp(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  const char* p = a.data();
  const char* q = b.data();
  auto load8 = [](const char* at) { return __builtin_bswap64(load_word(at)); };
  auto load4 = [](const char* at) {
    std::uint32_t w;
    std::memcpy(&w, at, 4);
    return static_cast<std::uint64_t>(__builtin_bswap32(w));
  };
  auto byte = [](const char* at) {
    return static_cast<std::uint64_t>(static_cast<unsigned char>(*at));
  };
  std::uint64_t x = 0;
  std::uint64_t y = 0;
  if (n >= 8) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      x = load8(p + i);
      y = load8(q + i);
      if (x != y) return x < y ? -1 : 1;
    }
    // The last eight bytes, overlapping bytes already found equal.
    if (i < n) {
      x = load8(p + n - 8);
      y = load8(q + n - 8);
    }
  } else if (n >= 4) {
    x = load4(p) << 32 | load4(p + n - 4);
    y = load4(q) << 32 | load4(q + n - 4);
  } else if (n > 0) {
    x = byte(p) << 16 | byte(p + n / 2) << 8 | byte(p + n - 1);
    y = byte(q) << 16 | byte(q + n / 2) << 8 | byte(q + n - 1);
  }
  if (x != y) return x < y ? -1 : 1;
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

}  // namespace velsar::core
