// Datom: one fact (entity, attribute, value) asserted or retracted by one transaction, and its
// byte keys in the four index orders.
//
// A full key is the three components in the index's order (entity and attribute ids as eight
// big-endian bytes, the value in its sortable encoding, see sortable.hpp) followed by eight
// big-endian bytes of tx * 2 + added. A short key is the three components alone. Keys compare
// bytewise as their component tuples; full keys then by transaction, a retraction just before an
// assertion of the same transaction. Index segments in storage hold full Eavt keys.
//
// A Datom is a plain value: copies share the value's text or bytes. Thread-safe as a const object.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/decode_error.hpp"
#include "core/index.hpp"
#include "core/value.hpp"

namespace velsar::core {

struct Datom {
  EntityId e = 0;   // the entity
  EntityId a = 0;   // the attribute's entity id
  Value v;          // the value
  EntityId tx = 0;  // the transaction entity id (tx_entity_id(t)), not the transaction number
  bool added = true;

  // Appends the full key of this datom in `index` order to `out`.
  // REQUIRES: tx < 2^63 (true of every transaction entity id); a larger tx loses its top bit.
  void append_key(Index index, std::string& out) const;
  // The full key as a new string.
  std::string key(Index index) const;
  // Appends the short key: the three components in `index` order, without the tx suffix.
  void append_short_key(Index index, std::string& out) const;

  // The datom that a full key of `index` describes. Exactly eight bytes must follow the three
  // components: fewer (a short key among them) give Truncated, more give TrailingBytes. Never
  // reads past the end of `key`; the result does not refer to `key`.
  static std::expected<Datom, DecodeError> from_key(Index index, std::string_view key);

  friend bool operator==(const Datom&, const Datom&) = default;
};

// Appends the short key of the fact (e, a, v) in `index` order: the same bytes as
// Datom::append_short_key, without building a Datom.
void append_short_key(Index index, EntityId e, EntityId a, const Value& v, std::string& out);

// The transaction suffix of a full key: tx * 2 + (added ? 1 : 0), wrapping at 2^64.
constexpr std::uint64_t tx_suffix(EntityId tx, bool added) {
  return (tx << 1) | (added ? 1u : 0u);
}

// Datom { e: EntityId(1), a: EntityId(10), v: Long(5), tx: EntityId(7), added: true }
std::string debug(const Datom& d);

}  // namespace velsar::core
