// Index: which of the four datom orders a key follows.
//
// The selector fixes the order of the three components (entity, attribute, value) in a datom key;
// keys of every index end, in their full form, with the same eight-byte transaction suffix.
// Plain values; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velsar::core {

enum class Index : std::uint8_t {
  Eavt = 0,  // entity, attribute, value
  Aevt = 1,  // attribute, entity, value
  Avet = 2,  // attribute, value, entity
  Vaet = 3,  // value, attribute, entity
};

inline constexpr std::array<Index, 4> kAllIndexes = {Index::Eavt, Index::Aevt, Index::Avet,
                                                     Index::Vaet};

// The name used at the client and wire boundary: "eavt", "aevt", "avet", "vaet".
constexpr std::string_view index_name(Index i) {
  switch (i) {
    case Index::Eavt: return "eavt";
    case Index::Aevt: return "aevt";
    case Index::Avet: return "avet";
    case Index::Vaet: return "vaet";
  }
  return "?";
}

// The index whose boundary name is exactly `name` (lower case), or none.
constexpr std::optional<Index> parse_index(std::string_view name) {
  for (Index i : kAllIndexes) {
    if (index_name(i) == name) return i;
  }
  return std::nullopt;
}

// The debug form: the variant name Eavt, Aevt, Avet or Vaet.
constexpr std::string_view debug_name(Index i) {
  switch (i) {
    case Index::Eavt: return "Eavt";
    case Index::Aevt: return "Aevt";
    case Index::Avet: return "Avet";
    case Index::Vaet: return "Vaet";
  }
  return "?";
}

}  // namespace velsar::core
