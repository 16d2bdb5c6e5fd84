// The layout of datom keys: the one place that knows where each component of a key sits.
//
// A short key is the three components (entity, attribute, value) in the index's order: entity
// and attribute ids as eight big-endian bytes, the value in its sortable encoding (sortable.hpp).
// A full key adds the eight-byte transaction suffix, tx * 2 + added. Ids sit at fixed offsets
// from the front when they come before the value and from the end when they come after it; the
// value starts at a fixed offset from the front.
//
// Everything here is pure, inline and thread-safe. Readers take a key of the layout's index and
// form (short or full) and do not check it: the keys they read are the index maps' own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "core/index.hpp"
#include "core/sortable.hpp"
#include "core/value.hpp"

namespace velsar::core {

// Bytes of an entity or attribute id, and of the transaction suffix, in a key.
inline constexpr std::size_t kKeyIdBytes = 8;
inline constexpr std::size_t kTxSuffixBytes = 8;

// The three components of a datom key.
enum class KeyPart : std::uint8_t { Entity, Attribute, Value };

// The components of `index`'s keys, in key order.
constexpr std::array<KeyPart, 3> key_parts(Index index) {
  switch (index) {
    case Index::Eavt: return {KeyPart::Entity, KeyPart::Attribute, KeyPart::Value};
    case Index::Aevt: return {KeyPart::Attribute, KeyPart::Entity, KeyPart::Value};
    case Index::Avet: return {KeyPart::Attribute, KeyPart::Value, KeyPart::Entity};
    case Index::Vaet: return {KeyPart::Value, KeyPart::Attribute, KeyPart::Entity};
  }
  return {KeyPart::Entity, KeyPart::Attribute, KeyPart::Value};
}

// Where the components sit in the keys of one index, short (`suffix` 0) or full (`suffix` 8).
struct KeyLayout {
  Index index = Index::Eavt;
  std::size_t suffix = 0;

  static constexpr KeyLayout of(Index index, bool full_keys) {
    return KeyLayout{index, full_keys ? kTxSuffixBytes : std::size_t{0}};
  }

  // The offset of the value's encoding from the front of a key.
  constexpr std::size_t value_at() const {
    switch (index) {
      case Index::Eavt:
      case Index::Aevt: return 2 * kKeyIdBytes;
      case Index::Avet: return kKeyIdBytes;
      case Index::Vaet: return 0;
    }
    return 0;
  }
  EntityId entity(std::string_view key) const {
    switch (index) {
      case Index::Eavt: return read_u64_be(key.data());
      case Index::Aevt: return read_u64_be(key.data() + kKeyIdBytes);
      case Index::Avet:
      case Index::Vaet: return read_u64_be(key.data() + key.size() - suffix - kKeyIdBytes);
    }
    return 0;
  }
  EntityId attribute(std::string_view key) const {
    switch (index) {
      case Index::Eavt: return read_u64_be(key.data() + kKeyIdBytes);
      case Index::Aevt:
      case Index::Avet: return read_u64_be(key.data());
      case Index::Vaet: return read_u64_be(key.data() + key.size() - suffix - 2 * kKeyIdBytes);
    }
    return 0;
  }
  // The value's encoding: what lies between the value's offset and the ids after it (and the
  // suffix).
  std::string_view value(std::string_view key) const {
    std::size_t after = suffix;
    if (index == Index::Avet) after += kKeyIdBytes;
    if (index == Index::Vaet) after += 2 * kKeyIdBytes;
    return key.substr(value_at(), key.size() - value_at() - after);
  }
  // The transaction suffix (empty in a short key).
  std::string_view tx_suffix(std::string_view key) const {
    return key.substr(key.size() - suffix);
  }

  friend bool operator==(const KeyLayout&, const KeyLayout&) = default;
};

// Appends the leading components of a key of `index`: the components in the index's order while
// they are given (non-null), stopping at the first one that is not. All three given: the short
// key; the first one missing: nothing.
inline void append_key_prefix(Index index, const EntityId* entity, const EntityId* attribute,
                              const Value* value, std::string& out) {
  for (KeyPart part : key_parts(index)) {
    switch (part) {
      case KeyPart::Entity:
        if (entity == nullptr) return;
        encode_into(*entity, out);
        break;
      case KeyPart::Attribute:
        if (attribute == nullptr) return;
        encode_into(*attribute, out);
        break;
      case KeyPart::Value:
        if (value == nullptr) return;
        encode_into(*value, out);
        break;
    }
  }
}

// Writes the eight big-endian bytes of an id at `out`, as encode_into appends them: the way to
// change the entity of a prefix in place. REQUIRES: `out` points at eight writable bytes.
inline void put_id(char* out, EntityId id) {
  const std::uint64_t be = __builtin_bswap64(id);
  std::memcpy(out, &be, 8);
}

// The eight-byte word of a Long or Ref encoding (tag, then eight bytes): a Long's order key, a
// Ref's entity id. REQUIRES: `encoding` holds at least nine bytes.
inline std::uint64_t fixed_word(std::string_view encoding) {
  return read_u64_be(encoding.data() + 1);
}

// The Long or Ref whose encoding starts `encoding`, read in line; none for another tag or too
// few bytes. The commonest values of a key, read without decoding.
inline std::optional<Value> read_long_or_ref(std::string_view encoding) {
  if (encoding.size() < 1 + kKeyIdBytes) return std::nullopt;
  const auto tag = static_cast<std::uint8_t>(encoding[0]);
  if (tag == kTagLong) return Value::of_long(long_from_order_key(fixed_word(encoding)));
  if (tag == kTagRef) return Value::of_ref(fixed_word(encoding));
  return std::nullopt;
}

// True when the value encoded at the front of `encoding` is a Ref.
inline bool is_ref_encoding(std::string_view encoding) {
  return !encoding.empty() && static_cast<std::uint8_t>(encoding[0]) == kTagRef;
}

}  // namespace velsar::core
