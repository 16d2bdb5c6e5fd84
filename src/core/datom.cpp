/*
 * Converts between a datom's fields and its index keys. Writing and reading both take the
 * component order from key_parts(index), writing through append_key_prefix, so the two directions
 * agree. The transaction suffix goes on last. Reading moves one cursor, pos, through the key,
 * since a component after the value has no fixed offset from the front.
 */
#include "core/datom.hpp"

#include "core/datom_key.hpp"
#include "core/format.hpp"
#include "core/sortable.hpp"

namespace velsar::core {

void append_short_key(Index index, EntityId e, EntityId a, const Value& v, std::string& out) {
  append_key_prefix(index, &e, &a, &v, out);
}

void Datom::append_short_key(Index index, std::string& out) const {
  core::append_short_key(index, e, a, v, out);
}

void Datom::append_key(Index index, std::string& out) const {
  core::append_short_key(index, e, a, v, out);
  encode_into(tx_suffix(tx, added), out);
}

std::string Datom::key(Index index) const {
  std::string out;
  append_key(index, out);
  return out;
}

std::expected<Datom, DecodeError> Datom::from_key(Index index, std::string_view key) {
  Datom d;
  std::size_t pos = 0;  // invariant: pos <= key.size()
  auto take_u64 = [&](EntityId& dst) -> bool {
    // Relies on pos <= key.size(): otherwise the unsigned difference would wrap and the read could
    // run past the end.
    if (key.size() - pos < kKeyIdBytes) return false;
    dst = read_u64_be(key.data() + pos);
    pos += kKeyIdBytes;
    return true;
  };
  auto take_value = [&]() -> std::expected<void, DecodeError> {
    // The decoder gets the whole rest of the key, as only r->used tells where the value ends; in
    // Avet and Vaet order ids still follow it.
    auto r = decode_value(key.substr(pos));
    if (!r) return std::unexpected(r.error());
    d.v = std::move(r->value);
    pos += r->used;  // used <= key.size() - pos
    return {};
  };

  for (KeyPart part : key_parts(index)) {
    switch (part) {
      case KeyPart::Entity:
        if (!take_u64(d.e)) return std::unexpected(DecodeError::truncated());
        break;
      case KeyPart::Attribute:
        if (!take_u64(d.a)) return std::unexpected(DecodeError::truncated());
        break;
      case KeyPart::Value:
        if (auto r = take_value(); !r) return std::unexpected(r.error());
        break;
    }
  }

  const std::size_t left = key.size() - pos;
  if (left < kTxSuffixBytes) return std::unexpected(DecodeError::truncated());
  if (left > kTxSuffixBytes) return std::unexpected(DecodeError::trailing_bytes());
  // Undoes tx_suffix: 15 splits into tx 7 and added true, 14 into tx 7 and added false.
  std::uint64_t s = read_u64_be(key.data() + pos);
  d.tx = s >> 1;
  d.added = (s & 1) != 0;
  return d;
}

std::string debug(const Datom& d) {
  return DebugStruct("Datom")
      .field("e", debug_entity_id(d.e))
      .field("a", debug_entity_id(d.a))
      .field("v", debug(d.v))
      .field("tx", debug_entity_id(d.tx))
      .field("added", d.added)
      .finish();
}

}  // namespace velsar::core
