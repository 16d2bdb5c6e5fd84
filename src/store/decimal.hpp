// Decimal numbers in the stored text records (root records and key manifests): an optional "+"
// (and "-" for signed fields), then one or more ASCII digits and nothing else, within the range
// of the field. A lone sign, an empty text, spaces or any other character give none. Private to
// velsar_store.
//
// Pure functions over the caller's text; safe from any thread.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace velsar::store {

namespace detail {

// Decimal digits with an optional leading "+" (and "-" when `allow_minus`), at least one digit;
// the magnitude must not exceed `max_magnitude`. Returns the magnitude and whether it is negative.
struct Parsed {
  std::uint64_t magnitude;
  bool negative;
};
inline std::optional<Parsed> parse_decimal(std::string_view s, bool allow_minus,
                                           std::uint64_t max_magnitude) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || (allow_minus && s.front() == '-'))) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (max_magnitude - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return Parsed{n, negative};
}

}  // namespace detail

inline std::optional<std::uint64_t> parse_u64(std::string_view s) {
  auto p = detail::parse_decimal(s, false, std::numeric_limits<std::uint64_t>::max());
  if (!p) return std::nullopt;
  return p->magnitude;
}

inline std::optional<std::uint32_t> parse_u32(std::string_view s) {
  auto p = detail::parse_decimal(s, false, std::numeric_limits<std::uint32_t>::max());
  if (!p) return std::nullopt;
  return static_cast<std::uint32_t>(p->magnitude);
}

inline std::optional<std::int64_t> parse_i64(std::string_view s) {
  // The magnitude of the smallest value is one more than that of the largest.
  constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
  auto p = detail::parse_decimal(s, true, kMinMagnitude);
  if (!p) return std::nullopt;
  if (!p->negative) {
    if (p->magnitude == kMinMagnitude) return std::nullopt;
    return static_cast<std::int64_t>(p->magnitude);
  }
  if (p->magnitude == kMinMagnitude) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(p->magnitude);
}

}  // namespace velsar::store
