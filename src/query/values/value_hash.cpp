/*
 * Folds a value into 64 bits from a seed taken from its variant. Long 1 and Double 1.0 thus start
 * apart although loose_eq holds for them, so tables using this hash need Value equality.
 */
#include "query/values/value_hash.hpp"

#include <cstring>
#include <string_view>

namespace velsar::query {

using core::Value;

std::uint64_t hash_value(const Value& v) {
  constexpr std::uint64_t kMul = 0x9e3779b97f4a7c15ull;
  std::uint64_t h = (static_cast<std::uint64_t>(v.type()) + 1) * kMul;
  const auto mix = [](std::uint64_t x) {
    x ^= x >> 32;
    x *= 0xd6e8feb86659fd93ull;
    x ^= x >> 32;
    return x;
  };
  switch (v.type()) {
    case core::ValueType::Str:
    case core::ValueType::Bytes: {
      const std::string_view bytes = v.as_str();
      std::size_t i = 0;
      for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + i, sizeof word);
        h = mix(h ^ word) * kMul;
      }
      // An 11-byte text leaves three bytes for the tail. Zero filling fixes the unused bytes, and
      // mixing in the length separates texts that differ only in trailing zero bytes.
      std::uint64_t tail = 0;
      if (i < bytes.size()) std::memcpy(&tail, bytes.data() + i, bytes.size() - i);
      return mix(h ^ tail ^ bytes.size() * kMul);
    }
    case core::ValueType::Uuid: {
      const core::Uuid u = v.as_uuid();
      return mix(mix(h ^ static_cast<std::uint64_t>(u >> 64)) ^ static_cast<std::uint64_t>(u));
    }
    default:  // one payload word, compared by its bits (a Double's too)
      return mix(h ^ static_cast<std::uint64_t>(v.as_long()));
  }
}

}  // namespace velsar::query
