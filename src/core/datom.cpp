#include "core/datom.hpp"

#include "core/sortable.hpp"

namespace velsar::core {

void append_short_key(Index index, EntityId e, EntityId a, const Value& v, std::string& out) {
  switch (index) {
    case Index::Eavt:
      encode_into(e, out);
      encode_into(a, out);
      encode_into(v, out);
      return;
    case Index::Aevt:
      encode_into(a, out);
      encode_into(e, out);
      encode_into(v, out);
      return;
    case Index::Avet:
      encode_into(a, out);
      encode_into(v, out);
      encode_into(e, out);
      return;
    case Index::Vaet:
      encode_into(v, out);
      encode_into(a, out);
      encode_into(e, out);
      return;
  }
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
    if (key.size() - pos < 8) return false;
    dst = read_u64_be(key.data() + pos);
    pos += 8;
    return true;
  };
  auto take_value = [&]() -> std::expected<void, DecodeError> {
    auto r = decode_value(key.substr(pos));
    if (!r) return std::unexpected(r.error());
    d.v = std::move(r->value);
    pos += r->used;  // used <= key.size() - pos
    return {};
  };

  switch (index) {
    case Index::Eavt:
    case Index::Aevt: {
      if (key.size() < 16) return std::unexpected(DecodeError::truncated());
      EntityId first = 0, second = 0;
      take_u64(first);
      take_u64(second);
      d.e = index == Index::Eavt ? first : second;
      d.a = index == Index::Eavt ? second : first;
      if (auto r = take_value(); !r) return std::unexpected(r.error());
      break;
    }
    case Index::Avet:
      if (!take_u64(d.a)) return std::unexpected(DecodeError::truncated());
      if (auto r = take_value(); !r) return std::unexpected(r.error());
      if (!take_u64(d.e)) return std::unexpected(DecodeError::truncated());
      break;
    case Index::Vaet:
      if (auto r = take_value(); !r) return std::unexpected(r.error());
      if (key.size() - pos < 16) return std::unexpected(DecodeError::truncated());
      take_u64(d.a);
      take_u64(d.e);
      break;
  }

  const std::size_t left = key.size() - pos;
  if (left < 8) return std::unexpected(DecodeError::truncated());
  if (left > 8) return std::unexpected(DecodeError::trailing_bytes());
  std::uint64_t s = read_u64_be(key.data() + pos);
  d.tx = s >> 1;
  d.added = (s & 1) != 0;
  return d;
}

std::string debug(const Datom& d) {
  std::string out = "Datom { e: ";
  out += debug_entity_id(d.e);
  out += ", a: ";
  out += debug_entity_id(d.a);
  out += ", v: ";
  out += debug(d.v);
  out += ", tx: ";
  out += debug_entity_id(d.tx);
  out += d.added ? ", added: true }" : ", added: false }";
  return out;
}

}  // namespace velsar::core
